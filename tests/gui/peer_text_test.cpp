// Texts from outside laid out as their readers read them: direction by the bidirectional algorithm,
// Devanagari, Bengali and Arabic shaped, lines broken in reading order and each then turned into drawing
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <hb.h>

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
        gui::ShapeFile file;
    };
    const Case cases[] = {{"नमस्ते", gui::ShapeFile::Devanagari}, {"ক্ষমা", gui::ShapeFile::Bengali}};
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

// The cursor before each character, as a boundary between the line's clusters in drawing order (0 is
// the line's left end). Where the characters either side run in different directions it stands by the
// one that runs as the paragraph does.
TEST(PeerText, CaretStandsWhereTheReaderExpectsIt) {
    testgui::Context ctx;
    struct Case {
        const char* text;
        std::size_t index, boundary;
    };
    const Case cases[] = {
        {"שלום", 0, 4},       // before the first letter: at the right
        {"שלום", 4, 0},       // after the last: at the left
        {"שלום", 1, 3},       //
        {"ab", 0, 0},         //
        {"ab", 2, 2},         //
        {"שלום 123", 8, 0},   // after the digits that end the line: at its end, the space left alone
        {"שלום 123", 5, 3},   // after the space: at the words' side of it
        {"שלום 123", 6, 1},   // between the digits, in their own order
        {"שלום 123", 0, 8},   //
        {"123 שלום", 0, 8},   // a right-to-left line that starts with digits starts at the right
        {"say שלום", 8, 8},   // a left-to-right line that ends in Hebrew ends at the right
        {"say שלום", 4, 4},   //
        {"say שלום x", 8, 8}, // after the Hebrew word: where the line goes on
    };
    for (const Case& c : cases) {
        const gui::PeerLine& l = gui::lay_out(bubble(), 13.5f, c.text).lines[0];
        const float want = c.boundary < l.clusters.size() ? l.clusters[c.boundary].x0 : l.width;
        EXPECT_FLOAT_EQ(gui::caret_x(l, c.index), want) << c.text << " before " << c.index;
    }
}

// A peer's Arabic is drawn as its readers write it: the word takes HarfBuzz's glyphs for it from the
// right, each letter in its joining form rather than its own, and an alef stands as high as a capital
// of the line's Latin.
TEST(PeerText, ArabicIsJoinedAtTheLinesSize) {
    testgui::reset_default_fonts();
    testgui::Context ctx;
    const std::string word = "محمد";
    hb_blob_t* blob = hb_blob_create_from_file(gui::default_font_files().arabic.c_str());
    hb_face_t* face = hb_face_create(blob, 0);
    hb_font_t* hb = hb_font_create(face);
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, word.data(), static_cast<int>(word.size()), 0, -1);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(hb, buf, nullptr, 0);
    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    std::vector<std::uint32_t> joined, own;
    for (unsigned g = 0; g < n; ++g)
        joined.push_back(info[g].codepoint);
    for (char32_t cp : cps_of(word)) {
        hb_codepoint_t g = 0;
        hb_font_get_nominal_glyph(hb, cp, &g);
        own.insert(own.begin(), g);
    }
    hb_buffer_destroy(buf);
    hb_font_destroy(hb);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
    ASSERT_EQ(joined.size(), own.size());
    ASSERT_NE(joined, own);

    const auto glyphs_of = [](std::string_view spelt) {
        std::vector<std::uint32_t> out;
        for (char32_t cp : cps_of(spelt)) {
            const auto rec = gui::shaped_glyph(cp);
            if (!rec) return std::vector<std::uint32_t>{};
            EXPECT_EQ(rec->file, gui::ShapeFile::Arabic);
            out.push_back(rec->glyph);
        }
        return out;
    };
    const gui::PeerLine& alone = gui::lay_out(bubble(), 13.5f, word).lines[0];
    EXPECT_TRUE(alone.rtl);
    EXPECT_EQ(glyphs_of(alone.text), joined);
    // In a Latin line the word keeps its own order.
    const std::string spelt = alone.text;
    EXPECT_EQ(gui::lay_out(bubble(), 13.5f, "say " + word + " now").lines[0].text, "say " + spelt + " now");

    // Lam and alef make one ligature: one cluster for the two characters, the cursor at its edges.
    const gui::PeerLine& lam_alef = gui::lay_out(bubble(), 13.5f, "لا").lines[0];
    ASSERT_EQ(lam_alef.clusters.size(), 1u);
    EXPECT_EQ(lam_alef.clusters[0].first, 0u);
    EXPECT_EQ(lam_alef.clusters[0].last, 2u);
    EXPECT_EQ(cps_of(lam_alef.text).size(), 1u);
    EXPECT_FLOAT_EQ(gui::caret_x(lam_alef, 2), 0);

    const std::string alef = gui::lay_out(gui::font(Family::Bold, 46), 46, "ا").lines[0].text;
    gui::refresh_fonts(testgui::default_atlas());
    ImFont* big = gui::font(Family::Bold, 46);
    const std::u32string alef_cps = cps_of(alef);
    ASSERT_EQ(alef_cps.size(), 1u);
    const ImFontGlyph* a = big->FindGlyphNoFallback(static_cast<ImWchar>(alef_cps[0]));
    const ImFontGlyph* cap = big->FindGlyphNoFallback(U'H');
    ASSERT_TRUE(a && cap);
    EXPECT_NEAR((a->Y1 - a->Y0) / (cap->Y1 - cap->Y0), 1.0f, 0.08f);
    EXPECT_NEAR(a->Y1, cap->Y1, 1.5f); // on the same baseline
    testgui::reset_default_fonts();
}
