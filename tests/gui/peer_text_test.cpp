// Texts from outside laid out as their readers read them: direction by the bidirectional algorithm,
// Devanagari and Bengali shaped, lines broken in reading order and each then turned into drawing order.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "gui/look.hpp"
#include "gui/peer_text.hpp"
#include "gui/shaping.hpp"
#include "headless.hpp"
#include "util/utf8.hpp"

namespace peer_text_test {

using gui::Family;

std::u32string cps_of(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = util::utf8_decode_at(s, i, cp);
        out += n == 0 ? U'\uFFFD' : cp;
        i += n == 0 ? 1 : n;
    }
    return out;
}

bool all_private(std::string_view s) {
    for (char32_t cp : cps_of(s))
        if (cp < 0xE000 || cp > 0xF8FF) return false;
    return !s.empty();
}

ImFont* bubble() {
    return gui::font(Family::Semibold, 13.5f);
}

} // namespace peer_text_test

using namespace peer_text_test;

TEST(PeerText, LinesAreInDrawingOrder) {
    testgui::Context ctx;
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> lines; // left to right
        bool rtl;
    };
    const Case cases[] = {
        {"Latin stays", "hello there", {"hello there"}, false},
        {"Hebrew reads from the right", "שלום", {"םולש"}, true},
        {"a Hebrew word in an English line", "say שלום now", {"say םולש now"}, false},
        {"an English word in a Hebrew line", "שלום abc!", {"!abc םולש"}, true},
        {"digits keep their order", "שלום 123", {"123 םולש"}, true},
        {"brackets are mirrored", "(שלום)", {"(םולש)"}, true},
        {"direction marks draw nothing", "\u200Fabc", {"abc"}, true},
        {"each paragraph has its own direction", "שלום\nhi", {"םולש", "hi"}, true},
        {"beyond the BMP: the rest of the line stays", "a\U0001F600b", {"a\uFFFDb"}, false},
    };
    for (const Case& c : cases) {
        const gui::PeerText& t = gui::lay_out(bubble(), 13.5f, c.text);
        std::vector<std::string> got;
        for (const gui::PeerLine& l : t.lines)
            got.push_back(l.text);
        EXPECT_EQ(got, c.lines) << c.what;
        ASSERT_FALSE(t.lines.empty());
        EXPECT_EQ(t.lines.front().rtl, c.rtl) << c.what;
        EXPECT_EQ(gui::needs_layout(c.text), c.text != "hello there") << c.what;
    }
}

// Lines break where the reader's line ends: the first line holds the first words read, whatever the
// direction, and is then drawn from the right.
TEST(PeerText, WrapsInReadingOrder) {
    testgui::Context ctx;
    const auto widest = [](std::initializer_list<const char*> words) {
        float w = 0;
        for (const char* word : words)
            w = std::max(w, gui::lay_out(bubble(), 13.5f, word).size.x);
        return w + 2;
    };
    const gui::PeerText& t = gui::lay_out(bubble(), 13.5f, "שלום עולם טוב", widest({"שלום", "עולם", "טוב"}));
    ASSERT_EQ(t.lines.size(), 3u);
    EXPECT_EQ(t.lines[0].text, "םולש");
    EXPECT_EQ(t.lines[1].text, "םלוע");
    EXPECT_EQ(t.lines[2].text, "בוט");
    EXPECT_FLOAT_EQ(t.size.y, 3 * 13.5f);
    const gui::PeerText& latin = gui::lay_out(bubble(), 13.5f, "one two", widest({"one", "two"}));
    ASSERT_EQ(latin.lines.size(), 2u);
    EXPECT_EQ(latin.lines[0].text, "one");
    EXPECT_EQ(latin.lines[1].text, "two");
}

// A peer's Hindi and Bengali get HarfBuzz's glyphs, as the program's own texts do: conjuncts take fewer
// glyphs than characters, and each glyph is one the atlas bakes at the next rebuild.
TEST(PeerText, IndicRunsAreShaped) {
    testgui::reset_default_fonts();
    testgui::Context ctx;
    struct Case {
        std::string text;
        gui::IndicFile file;
    };
    const Case cases[] = {{"नमस्ते", gui::IndicFile::Devanagari}, {"ক্ষমা", gui::IndicFile::Bengali}};
    for (const Case& c : cases) {
        const gui::PeerText& t = gui::lay_out(bubble(), 13.5f, c.text);
        ASSERT_EQ(t.lines.size(), 1u);
        const std::string spelt = t.lines[0].text;
        EXPECT_TRUE(all_private(spelt)) << c.text;
        const std::u32string glyphs = cps_of(spelt);
        EXPECT_LT(glyphs.size(), cps_of(c.text).size()) << c.text;
        for (char32_t g : glyphs) {
            auto rec = gui::shaped_glyph(g);
            ASSERT_TRUE(rec) << c.text;
            EXPECT_EQ(rec->file, c.file) << c.text;
        }
        // The same word shaped again takes the same code points.
        EXPECT_EQ(gui::lay_out(bubble(), 13.5f, c.text + " ").lines[0].text, spelt);
    }
    // Glyphs the table texts do not have are baked now; the others were there already.
    gui::refresh_fonts(testgui::default_atlas());
    const std::string spelt = gui::lay_out(bubble(), 13.5f, "नमस्ते").lines[0].text;
    for (char32_t g : cps_of(spelt))
        EXPECT_NE(bubble()->FindGlyphNoFallback(static_cast<ImWchar>(g)), nullptr);
    // Mixed with a right-to-left word, the Hindi word keeps its own order.
    const gui::PeerText& mixed = gui::lay_out(bubble(), 13.5f, "שלום नमस्ते");
    EXPECT_EQ(mixed.lines[0].text, spelt + " םולש");
    testgui::reset_default_fonts();
}

TEST(PeerText, CaretStandsWhereTheReaderExpectsIt) {
    testgui::Context ctx;
    const gui::PeerLine& he = gui::lay_out(bubble(), 13.5f, "שלום").lines[0];
    EXPECT_FLOAT_EQ(gui::caret_x(he, 0), he.width); // before the first letter: at the right
    EXPECT_FLOAT_EQ(gui::caret_x(he, 4), 0);        // after the last: at the left
    EXPECT_GT(gui::caret_x(he, 1), gui::caret_x(he, 2));
    const gui::PeerLine& en = gui::lay_out(bubble(), 13.5f, "ab").lines[0];
    EXPECT_FLOAT_EQ(gui::caret_x(en, 0), 0);
    EXPECT_FLOAT_EQ(gui::caret_x(en, 2), en.width);
}
