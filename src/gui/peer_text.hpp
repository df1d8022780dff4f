#pragma once
// Texts from outside the program (chat lines, device names, file names) laid out for the toolkit, which
// draws one glyph per code point from left to right: each paragraph gets its direction and levels from
// the bidirectional algorithm, Devanagari, Bengali and Arabic runs are shaped into the atlas's
// private-use glyphs, lines are broken in reading order and each line is then put in the order it is seen.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace gui {

// One cluster of a line as drawn: the characters it stands for (code point indices into the whole
// text, last exclusive) and where it lies from the line's left edge.
struct PeerCluster {
    std::size_t first = 0, last = 0;
    float x0 = 0, x1 = 0;
    bool rtl = false;
};

struct PeerLine {
    std::string text; // in drawing order, shaped runs as private-use code points
    float width = 0;
    bool rtl = false; // of a right-to-left paragraph: drawn against the right edge
    std::vector<PeerCluster> clusters;
};

struct PeerText {
    std::vector<PeerLine> lines;
    ImVec2 size; // the widest line and the lines' height
};

// Lays `text` out in `font` at `size` points, broken at spaces (or anywhere, for a longer word) to lines
// no wider than `wrap` when it is above 0. Characters beyond the Basic Multilingual Plane, which the
// atlas cannot hold, become U+FFFD; everything else of the line stays. Cached per text until the atlas
// changes; asks for the glyphs it needs.
const PeerText& lay_out(ImFont* font, float size, std::string_view text, float wrap = 0);

// Whether laying `text` out changes anything: it has right-to-left or Devanagari/Bengali characters.
bool needs_layout(std::string_view text);

// Draws the lines from `pos` down; a right-to-left paragraph's lines end at pos.x + `width` (the text's
// own width when 0).
void draw_peer_text(ImDrawList* p, ImFont* font, float size, ImVec2 pos, ImU32 colour, const PeerText& t,
                    float width = 0);

// The whole text on one line (paragraphs joined by a space), as drawn: for titles, chips and names.
const std::string& peer_line(ImFont* font, float size, std::string_view text);

// Where the text cursor before the code point `index` stands on a one-line layout, from its left edge:
// at the trailing edge of the character before it when that one runs in the paragraph's direction,
// else at the leading edge of the character after it (the line's end when there is none).
float caret_x(const PeerLine& line, std::size_t index);

} // namespace gui
