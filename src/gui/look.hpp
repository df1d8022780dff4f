#pragma once
// The look every view shares: the palette in force, the theme switch and the font families. Views read
// colours as palette entries (gui::pal(N)) and pick fonts by family and size (gui::font).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/i18n.hpp"

struct ImDrawList;
struct ImFont;
struct ImFontAtlas;
struct ImVec2;

namespace gui {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

struct Palette {
    std::array<Rgba, 24> c;
    bool operator==(const Palette&) const = default;
};

extern const Palette LIGHT;
extern const Palette DARK;
inline constexpr Rgba ACCENT_FILL{43, 191, 134, 255};
inline constexpr Rgba ACCENT_TEXT{26, 169, 127, 255};

// The palette in force on this thread (the GUI thread); light until apply_theme says otherwise.
Palette& CURRENT_PAL();
// Entry N of the palette in force, as the toolkit's packed colour.
std::uint32_t pal(int n);
std::uint32_t packed(Rgba c);

// Whether the desktop asks for dark windows ("system" theme); injectable for tests.
using DarkQuery = std::function<bool()>;

// "dark" -> dark, "system" -> what the query says, anything else -> light; swaps the palette and
// patches the current ImGui context's style to match. Returns whether dark was chosen.
bool apply_theme(std::string_view name, const DarkQuery& system_is_dark);

// The theme's text cursor, a 2-pixel stroke of ACCENT_TEXT: the toolkit's style has no setting for
// its own (1 pixel in the text colour), so it is drawn over that one in the field's draw list. Runs
// `field` (one text-field call of the toolkit) and then draws the cursor of that field while it has
// the keyboard and the toolkit shows its cursor.
int text_cursor_mark();
void draw_text_cursor(int mark);
// The same stroke for a field whose text is drawn over the toolkit's: the cursor at column `x` of a
// line from `top`, `size` high, clipped to the field's rectangle. It also tells the input method the
// place, as the toolkit does for its own cursor.
void draw_text_cursor_at(ImDrawList* p, const ImVec2& clip_min, const ImVec2& clip_max, float x, float top,
                         float size);
template <class F> auto with_text_cursor(F&& field) {
    const int mark = text_cursor_mark();
    auto result = field();
    draw_text_cursor(mark);
    return result;
}

enum class Family { Proportional, Semibold, Bold };

// The font files of each key; the defaults are Debian's Noto files ("indic" is two files, one per
// script). `arabic` is no family's: a peer's Arabic is shaped with it. An empty path counts as a
// missing file.
struct FontFiles {
    std::string ui, uisb, uib, cjk, devanagari, bengali, arabic;
};
FontFiles default_font_files();

// Loads the font files into `atlas` (with the fallbacks for Chinese, Devanagari and Bengali) at the
// sizes the views use, and builds the atlas. Fails soft: a missing file leaves the toolkit's default.
void setup_fonts(ImFontAtlas& atlas, const FontFiles& files = default_font_files());
// The loaded font nearest to `size` points of that family (never null once setup_fonts ran).
ImFont* font(Family family, float size);
// The keys of a family's font list after set-up, in order ("ui", "default" for the toolkit's own
// font, "uisb", "uib", "cjk", "indic").
std::vector<std::string> family_keys(Family family);

// The current language's table text as the toolkit should draw it: its Devanagari and Bengali runs
// replaced by their shaped glyphs (private-use code points baked into the atlas by setup_fonts). A
// table text reaches a view's drawing only this way: i18n::Text does not turn into characters.
const char* tr(i18n::TextSlot slot);
// The same for a given table's text.
const char* shaped(i18n::Text table_text);
// A fixed text that is no table's (a language's own name) as set-up shaped it; any other text comes
// back unchanged.
std::string_view shaped(std::string_view fixed_text);

// Asks that `text` can be drawn in `font` (one of font()'s): the characters of the Basic Multilingual
// Plane that the atlas lacks and an installed Noto font has are added at the next refresh_fonts.
// Cheap for characters it has seen before; until the rebuild they draw as the fallback glyph.
void want_glyphs(const ImFont* font, std::string_view text);
// The same in every font, for a text that many views draw (a device's alias).
void want_glyphs(std::string_view text);
// Between frames (never inside one): rebuilds the atlas that setup_fonts built when texts asked for
// characters it lacks. True when it did: every font pointer changed and the renderer must upload the
// atlas again.
bool refresh_fonts(ImFontAtlas& atlas);
// Inside a frame, once the renderer has uploaded the atlas: drops the atlas's RGBA copy of its pixels,
// which the renderer made for the upload and nothing reads again; a later upload makes it anew from
// the one-byte pixels the atlas keeps.
void release_font_pixels(ImFontAtlas& atlas);
// Grows with every build of the atlas: text measured before a change may measure differently after it.
std::uint64_t fonts_generation();

} // namespace gui
