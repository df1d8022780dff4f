#pragma once
// What setup_fonts baked for the shaped table texts: one record per private-use code point.

#include <cstdint>
#include <optional>

namespace gui {

enum class IndicFile { Devanagari, Bengali };

// A glyph of the shaping result in font units of its file (HarfBuzz's unscaled positions, y up).
struct ShapedGlyph {
    IndicFile file = IndicFile::Devanagari;
    std::uint32_t glyph = 0;
    std::int32_t x_advance = 0, x_offset = 0, y_offset = 0;
    bool operator==(const ShapedGlyph&) const = default;
};

// The record behind a private-use code point that shaped() returned; nothing for any other.
std::optional<ShapedGlyph> shaped_glyph(char32_t code_point);

} // namespace gui
