#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <hb.h>

#include "foundation/i18n.hpp"
#include "gui/look.hpp"
#include "gui/settings_rules.hpp"
#include "gui/shaping.hpp"
#include "headless.hpp"
#include "util/utf8.hpp"

namespace {

using gui::Family;
using Keys = std::vector<std::string>;

std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = util::utf8_decode_at(s, i, cp);
        if (n == 0) return {};
        out += cp;
        i += n;
    }
    return out;
}

TEST(FontFamilies, KeysFollowTheFilesPresent) {
    const gui::FontFiles all = gui::default_font_files();
    struct Case {
        const char* what;
        gui::FontFiles files;
        Keys proportional, semibold, bold;
    };
    gui::FontFiles no_ui = all, with_sb = all, no_cjk = all, no_indic = all;
    no_ui.ui = "/nonexistent/NotoSans-Regular.ttf";
    with_sb.uisb = all.uib; // any readable face stands in for a semibold file
    no_cjk.cjk = "";
    no_indic.devanagari = no_indic.bengali = "";
    const Case cases[] = {
        {"Debian's files",
         all,
         {"ui", "default", "cjk", "indic"},
         {"ui", "default", "cjk", "indic"},
         {"uib", "cjk", "indic"}},
        {"no ui", no_ui, {"default", "cjk", "indic"}, {"default", "cjk", "indic"}, {"uib", "cjk", "indic"}},
        {"a semibold file",
         with_sb,
         {"ui", "default", "cjk", "indic"},
         {"uisb", "cjk", "indic"},
         {"uib", "cjk", "indic"}},
        {"no cjk", no_cjk, {"ui", "default", "indic"}, {"ui", "default", "indic"}, {"uib", "indic"}},
        {"no indic", no_indic, {"ui", "default", "cjk"}, {"ui", "default", "cjk"}, {"uib", "cjk"}},
    };
    for (const auto& c : cases) {
        ImFontAtlas atlas;
        gui::setup_fonts(atlas, c.files);
        EXPECT_EQ(gui::family_keys(Family::Proportional), c.proportional) << c.what;
        EXPECT_EQ(gui::family_keys(Family::Semibold), c.semibold) << c.what;
        EXPECT_EQ(gui::family_keys(Family::Bold), c.bold) << c.what;
        for (Family f : {Family::Proportional, Family::Semibold, Family::Bold})
            EXPECT_NE(gui::font(f, 14), nullptr) << c.what;
    }
    testgui::reset_default_fonts();
}

TEST(FontFamilies, NearestBakedSizeAnswers) {
    testgui::default_atlas();
    struct Case {
        Family f;
        float asked, baked;
    };
    const Case cases[] = {{Family::Bold, 46.4f, 46},       {Family::Bold, 30, 20},
                          {Family::Semibold, 12.2f, 12},   {Family::Semibold, 13.6f, 13.5f},
                          {Family::Proportional, 100, 16}, {Family::Proportional, 1, 12}};
    for (const auto& c : cases) {
        ImFont* f = gui::font(c.f, c.asked);
        ASSERT_NE(f, nullptr);
        EXPECT_FLOAT_EQ(f->FontSize, c.baked) << c.asked;
    }
}

// Every code point of every Chinese text (and, unshaped, of every Hindi and Bengali text) has a glyph
// of its own in each family: none is drawn as the fallback '?'.
TEST(FontFamilies, TableTextsHaveNoMissingGlyphs) {
    testgui::default_atlas();
    for (const i18n::StringTable* table : {&i18n::ZH, &i18n::HI, &i18n::BN})
        for (Family fam : {Family::Proportional, Family::Semibold, Family::Bold}) {
            ImFont* f = gui::font(fam, 14);
            for (std::size_t s = 0; s < i18n::SLOT_COUNT; ++s) {
                std::string_view text = i18n::text(*table, static_cast<i18n::TextSlot>(s)).utf8();
                for (char32_t cp : code_points(text))
                    EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr)
                        << i18n::slot_name(static_cast<i18n::TextSlot>(s)) << " U+" << std::hex
                        << static_cast<unsigned>(cp);
            }
        }
}

struct HbFont {
    hb_blob_t* blob;
    hb_face_t* face;
    hb_font_t* font;
    explicit HbFont(const std::string& path)
        : blob(hb_blob_create_from_file(path.c_str())), face(hb_face_create(blob, 0)),
          font(hb_font_create(face)) {}
    ~HbFont() {
        hb_font_destroy(font);
        hb_face_destroy(face);
        hb_blob_destroy(blob);
    }
};

// The sum of the atlas's alpha under a glyph.
long ink(const ImFontGlyph& g) {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    testgui::default_atlas().GetTexDataAsAlpha8(&px, &w, &h);
    long sum = 0;
    for (int y = static_cast<int>(g.V0 * h); y < static_cast<int>(g.V1 * h); ++y)
        for (int x = static_cast<int>(g.U0 * w); x < static_cast<int>(g.U1 * w); ++x)
            sum += px[y * w + x];
    return sum;
}

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out(1);
    for (char c : s)
        if (c == ' ')
            out.emplace_back();
        else
            out.back() += c;
    return out;
}

bool all_indic(std::string_view w) {
    auto cps = code_points(w);
    for (char32_t cp : cps)
        if (cp < 0x0900 || cp > 0x09FF) return false;
    return !cps.empty();
}

// HarfBuzz's own shaping of each word, straight from the font file, is what the atlas holds for the
// shaped text; and the conjuncts make it differ from drawing one glyph per code point.
TEST(Shaping, TableTextsCarryHarfBuzzGlyphs) {
    testgui::default_atlas();
    const gui::FontFiles files = gui::default_font_files();
    struct Case {
        const i18n::StringTable* table;
        i18n::TextSlot slot;
        const char* lang;
        gui::ShapeFile file;
    };
    const Case cases[] = {
        {&i18n::HI, i18n::TextSlot::settings_title, "hi", gui::ShapeFile::Devanagari},
        {&i18n::HI, i18n::TextSlot::controlled_by, "hi", gui::ShapeFile::Devanagari},
        {&i18n::BN, i18n::TextSlot::settings_title, "bn", gui::ShapeFile::Bengali},
        {&i18n::BN, i18n::TextSlot::controlled_by, "bn", gui::ShapeFile::Bengali},
    };
    ImFont* drawn = gui::font(Family::Proportional, 14);
    for (const auto& c : cases) {
        std::string_view text = i18n::text(*c.table, c.slot).utf8();
        std::string_view spelt = gui::shaped(i18n::text(*c.table, c.slot));
        ASSERT_NE(spelt, text) << text;
        HbFont hb(c.file == gui::ShapeFile::Devanagari ? files.devanagari : files.bengali);
        auto plain = words(text), shaped = words(spelt);
        ASSERT_EQ(plain.size(), shaped.size()) << text;
        bool differs = false;
        float scale = 0;
        for (std::size_t w = 0; w < plain.size(); ++w) {
            if (!all_indic(plain[w])) {
                EXPECT_EQ(shaped[w], plain[w]);
                continue;
            }
            std::unique_ptr<hb_buffer_t, decltype(&hb_buffer_destroy)> owned(hb_buffer_create(),
                                                                             hb_buffer_destroy);
            hb_buffer_t* buf = owned.get();
            hb_buffer_add_utf8(buf, plain[w].data(), static_cast<int>(plain[w].size()), 0, -1);
            hb_buffer_set_language(buf, hb_language_from_string(c.lang, -1));
            hb_buffer_guess_segment_properties(buf);
            hb_shape(hb.font, buf, nullptr, 0);
            unsigned n = 0;
            const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
            std::u32string ours = code_points(shaped[w]);
            ASSERT_EQ(ours.size(), n) << plain[w];
            std::vector<std::uint32_t> nominal;
            for (char32_t cp : code_points(plain[w])) {
                hb_codepoint_t g = 0;
                hb_font_get_nominal_glyph(hb.font, cp, &g);
                nominal.push_back(g);
            }
            std::vector<std::uint32_t> gids;
            for (unsigned g = 0; g < n; ++g) {
                auto rec = gui::shaped_glyph(ours[g]);
                ASSERT_TRUE(rec) << plain[w];
                gui::ShapedGlyph want{c.file, info[g].codepoint, pos[g].x_advance, pos[g].x_offset,
                                      pos[g].y_offset};
                EXPECT_EQ(*rec, want) << plain[w] << " glyph " << g;
                gids.push_back(info[g].codepoint);
                // Baked into the atlas with HarfBuzz's advance under one scale for the whole file, and
                // with pixels where the glyph has ink.
                const ImFontGlyph* glyph = drawn->FindGlyphNoFallback(static_cast<ImWchar>(ours[g]));
                ASSERT_NE(glyph, nullptr);
                if (pos[g].x_advance != 0) {
                    float ratio = glyph->AdvanceX / static_cast<float>(pos[g].x_advance);
                    if (scale == 0) scale = ratio;
                    EXPECT_NEAR(ratio, scale, scale * 1e-4f) << plain[w] << " glyph " << g;
                }
                if (glyph->X1 - glyph->X0 > 1) {
                    EXPECT_GT(ink(*glyph), 0) << plain[w] << " glyph " << g;
                }
            }
            differs = differs || gids != nominal;
        }
        EXPECT_TRUE(differs) << text;
    }
}

TEST(Shaping, OtherTextsPassUnchanged) {
    testgui::default_atlas();
    for (std::string_view t : {std::string_view(i18n::text(i18n::ZH, i18n::TextSlot::settings_title).utf8()),
                               std::string_view("Settings"), std::string_view("नमस्ते typed by a peer")})
        EXPECT_EQ(gui::shaped(t), t);
    EXPECT_FALSE(gui::shaped_glyph(U'a'));
}

// A peer's text in any script the installed Noto fonts cover is drawn with glyphs of its own once the
// atlas was rebuilt between frames, in the font that asked for it only; the atlas never holds what
// nobody asked for.
TEST(PeerScripts, AskedCharactersAreAddedByTheRebuildToTheirFontOnly) {
    testgui::reset_default_fonts();
    ImFontAtlas& atlas = testgui::default_atlas();
    struct Case {
        const char* script;
        std::string_view text;
    };
    const Case cases[] = {
        {"Cyrillic", "Привет"},    {"Greek", "Ελληνικά"},      {"Hebrew", "שלום"}, {"Arabic", "مرحبا"},
        {"Chinese", "你好世界龍"}, {"Japanese", "こんにちは"}, {"Korean", "안녕"}, {"Thai", "สวัสดี"},
        {"Devanagari, unshaped", "ऄ ॐ ॡ"},  {"Bengali, unshaped", "ঌ ৺ ৠ"},
    };
    auto missing = [](const ImFont* f, std::string_view text) {
        std::string out;
        for (char32_t cp : code_points(text))
            if (cp != U' ' && !f->FindGlyphNoFallback(static_cast<ImWchar>(cp)))
                out += " U+" + std::to_string(cp);
        return out;
    };
    // At set-up: a few thousand glyphs a font, not the tens of thousands of CJK; "龍" and the Korean
    // and Thai letters are in no fixed text.
    const ImFont* bubble = gui::font(Family::Semibold, 13.5f);
    EXPECT_LT(bubble->Glyphs.Size, 3000);
    for (std::string_view t : {"龍", "안녕", "สวัสดี", "שלום"})
        EXPECT_NE(missing(bubble, t), "") << t << " is in the atlas before anyone drew it";
    // Of the scripts the tables use, no font holds more than their characters: every other glyph of
    // those blocks baked into 25 fonts was most of the time before the first frame.
    std::set<char32_t> table_chars;
    for (const auto& lang : i18n::LANGUAGES)
        for (std::size_t s = 0; s < i18n::SLOT_COUNT; ++s)
            for (char32_t cp : code_points(i18n::text(*lang.table, static_cast<i18n::TextSlot>(s)).utf8()))
                table_chars.insert(cp);
    for (const auto& name : gui::LANGUAGE_NAMES)
        for (char32_t cp : code_points(name.name))
            table_chars.insert(cp);
    for (const ImFont* f : atlas.Fonts) {
        std::string extra;
        for (const ImFontGlyph& g : f->Glyphs) {
            const char32_t cp = g.Codepoint;
            const bool indic_or_cjk = (cp >= 0x0900 && cp <= 0x09FF) || (cp >= 0x3000 && cp <= 0x9FFF);
            if (indic_or_cjk && !table_chars.contains(cp)) extra += " U+" + std::to_string(cp);
        }
        EXPECT_EQ(extra, "") << "font of size " << f->FontSize << " holds glyphs no table text uses";
    }

    for (const Case& c : cases)
        gui::want_glyphs(bubble, c.text);
    ASSERT_TRUE(gui::refresh_fonts(atlas));
    bubble = gui::font(Family::Semibold, 13.5f);
    for (const Case& c : cases) {
        EXPECT_EQ(missing(bubble, c.text), "") << c.script;
        for (char32_t cp : code_points(c.text)) {
            const ImFontGlyph* g =
                cp == U' ' ? nullptr : bubble->FindGlyphNoFallback(static_cast<ImWchar>(cp));
            if (g) {
                EXPECT_GT(ink(*g), 0) << c.script << " U+" << std::hex << static_cast<unsigned>(cp);
            }
        }
    }
    EXPECT_NE(missing(gui::font(Family::Bold, 20), "龍안녕"), "") << "another font got them too";

    // Asking again, or for a character no Noto font has, rebuilds nothing.
    gui::want_glyphs(bubble, "Привет 你好");
    gui::want_glyphs(bubble, "\u0378\uFFF0");
    EXPECT_FALSE(gui::refresh_fonts(atlas));

    // One text for every font: each has it after the rebuild.
    gui::want_glyphs("Ωmega");
    ASSERT_TRUE(gui::refresh_fonts(atlas));
    for (Family f : {Family::Proportional, Family::Semibold, Family::Bold})
        EXPECT_EQ(missing(gui::font(f, 12), "Ω"), "");
    testgui::reset_default_fonts();
}

// Every font of the atlas reads its file where the system keeps it, mapped once: no font holds a copy
// of its own, and no file (the 20 MB CJK collection least of all) is copied to the heap.
TEST(FontFamilies, FontFilesAreMappedNotCopied) {
    testgui::reset_default_fonts();
    ImFontAtlas& atlas = testgui::default_atlas();
    gui::want_glyphs("Привет 你好"); // characters beyond the base set, from the chain's files
    ASSERT_TRUE(gui::refresh_fonts(atlas));
    struct Mapping {
        std::uintptr_t lo, hi;
        std::string path;
    };
    std::vector<Mapping> maps;
    std::ifstream in("/proc/self/maps");
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string range, perms, offset, dev, inode, path;
        f >> range >> perms >> offset >> dev >> inode >> path;
        const auto dash = range.find('-');
        maps.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                        std::stoull(range.substr(dash + 1), nullptr, 16), path});
    }
    std::map<std::string, const void*> first_of;
    int fonts = 0;
    for (const ImFontConfig& cfg : atlas.ConfigData) {
        // The toolkit's own font comes from its code, unpacked into the heap.
        if (!cfg.FontData || std::string_view(cfg.Name).starts_with("ProggyClean")) continue;
        ++fonts;
        const auto at = reinterpret_cast<std::uintptr_t>(cfg.FontData);
        const Mapping* m = nullptr;
        for (const Mapping& x : maps)
            if (at >= x.lo && at < x.hi) m = &x;
        ASSERT_NE(m, nullptr) << cfg.Name;
        EXPECT_TRUE(m->path.starts_with("/usr/share/fonts/")) << cfg.Name << " reads " << m->path;
        auto [it, added] = first_of.emplace(m->path, cfg.FontData);
        EXPECT_EQ(it->second, cfg.FontData) << m->path << " is held twice";
    }
    EXPECT_GT(fonts, 25 * 3);
    EXPECT_GE(first_of.size(), 5u) << "the chain's files";
    testgui::reset_default_fonts();
}

} // namespace
