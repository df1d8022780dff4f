#pragma once
// What setup_fonts baked for the shaped table texts: one record per private-use code point.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gui {

// The files peer texts are shaped with, beside the toolkit's own fonts.
enum class ShapeFile { Devanagari, Bengali, Arabic };

// A glyph of the shaping result in font units of its file (HarfBuzz's unscaled positions, y up).
struct ShapedGlyph {
    ShapeFile file = ShapeFile::Devanagari;
    std::uint32_t glyph = 0;
    std::int32_t x_advance = 0, x_offset = 0, y_offset = 0;
    bool operator==(const ShapedGlyph&) const = default;
};

// The record behind a private-use code point that shaped() returned; nothing for any other.
std::optional<ShapedGlyph> shaped_glyph(char32_t code_point);

// Appends one code point in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// One cluster of a shaped run: its first character's index in the run and its glyphs, as private-use
// code points in drawing order.
struct ShapedCluster {
    std::size_t cluster = 0;
    std::u32string glyphs;
    bool operator==(const ShapedCluster&) const = default;
};

// A Devanagari, Bengali or Arabic run of a text that is no table's, shaped with that script's file in
// the run's direction. The clusters come in reading order, each cluster's glyphs from left to right.
// Glyphs not yet in the atlas are baked at the next refresh_fonts. Empty when the file is missing or
// the private-use code points are spent: the run is then drawn as it is.
std::vector<ShapedCluster> shape_run(std::u32string_view run, ShapeFile file, bool rtl = false);

} // namespace gui
