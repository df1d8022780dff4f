// Font set-up: Debian's Noto files as the font families of every view, with the Devanagari and
// Bengali table texts shaped ahead of time. The toolkit draws one glyph per code point and cannot
// shape, so HarfBuzz shapes each fixed text once, FreeType renders each resulting glyph, and the
// glyph goes into the atlas under a private-use code point of its own; shaped() hands the views the
// text spelt in those code points.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <imgui.h>

#include "foundation/i18n.hpp"
#include "gui/look.hpp"
#include "gui/shaping.hpp"
#include "util/utf8.hpp"

namespace gui {
namespace {

constexpr char32_t FIRST_PRIVATE = 0xE000, LAST_PRIVATE = 0xF8FF;

// The sizes the views draw each family at; font() answers any other size with the nearest.
constexpr float PROPORTIONAL_SIZES[] = {12, 13, 14, 16};
constexpr float SEMIBOLD_SIZES[] = {11, 11.5f, 12, 12.5f, 13, 13.5f, 14, 15};
constexpr float BOLD_SIZES[] = {11, 12, 12.5f, 13, 14, 14.5f, 15, 15.5f, 16, 17, 18, 20, 46};

std::span<const float> sizes_of(Family f) {
    switch (f) {
    case Family::Proportional:
        return PROPORTIONAL_SIZES;
    case Family::Semibold:
        return SEMIBOLD_SIZES;
    case Family::Bold:
        return BOLD_SIZES;
    }
    return {};
}

bool is_indic(char32_t cp) {
    return (cp >= 0x0900 && cp <= 0x09FF) || cp == 0x200C || cp == 0x200D;
}
bool is_bengali(char32_t cp) {
    return cp >= 0x0980 && cp <= 0x09FF;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::vector<unsigned char> read_file(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct HbFace {
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_font_t* font = nullptr;
    ~HbFace() {
        hb_font_destroy(font);
        hb_face_destroy(face);
        hb_blob_destroy(blob);
    }
};

struct FtLib {
    FT_Library lib = nullptr;
    FtLib() {
        if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    }
    ~FtLib() {
        if (lib) FT_Done_FreeType(lib);
    }
};

struct FtFace {
    FT_Face face = nullptr;
    ~FtFace() {
        if (face) FT_Done_Face(face);
    }
};

// One script font: its bytes (kept for the atlas, which reads them at build time), its shaper and
// its rasteriser.
struct IndicFont {
    std::vector<unsigned char> bytes;
    HbFace hb;
    FtFace ft;
    bool ok() const { return hb.font && ft.face; }
};

using GlyphKey = std::tuple<int, std::uint32_t, std::int32_t, std::int32_t, std::int32_t>;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct State {
    std::vector<std::vector<unsigned char>> files; // font data the atlas points into
    std::map<std::pair<Family, float>, ImFont*> fonts;
    std::vector<std::string> keys[3];
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>
        shaped; // text -> private-use spelling
    std::vector<ImWchar> ranges;
    std::vector<ShapedGlyph> glyphs; // index = code point - FIRST_PRIVATE
    ImFont* fallback = nullptr;
};

State& state() {
    static State s;
    return s;
}

// The code points the atlas needs: the basic Latin ranges, punctuation the views print, every
// character of every table, and the two Indic blocks for unshaped text typed by peers.
std::vector<ImWchar> glyph_ranges(ImFontAtlas& atlas) {
    ImFontGlyphRangesBuilder b;
    b.AddRanges(atlas.GetGlyphRangesDefault());
    static const ImWchar extra[] = {0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190, 0x2193, 0x2713, 0x2713,
                                    0x0900, 0x09FF, 0x25CC, 0x25CC, 0};
    b.AddRanges(extra);
    for (const auto& lang : i18n::LANGUAGES)
        for (std::size_t s = 0; s < i18n::SLOT_COUNT; ++s)
            b.AddText(i18n::text(*lang.table, static_cast<i18n::TextSlot>(s)));
    ImVector<ImWchar> out;
    b.BuildRanges(&out);
    return {out.begin(), out.end()};
}

bool open_indic(IndicFont& f, FT_Library lib, const std::string& path) {
    f.bytes = read_file(path);
    if (f.bytes.empty() || !lib) return false;
    f.hb.blob =
        hb_blob_create(reinterpret_cast<const char*>(f.bytes.data()), static_cast<unsigned>(f.bytes.size()),
                       HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    f.hb.face = hb_face_create(f.hb.blob, 0);
    f.hb.font = hb_font_create(f.hb.face);
    if (FT_New_Memory_Face(lib, f.bytes.data(), static_cast<FT_Long>(f.bytes.size()), 0, &f.ft.face) != 0) {
        f.ft.face = nullptr;
        return false;
    }
    return true;
}

// Pixels per font unit at a toolkit size: the toolkit sizes a font by ascender minus descender.
float px_per_unit(FT_Face face, float size) {
    return size / static_cast<float>(face->ascender - face->descender);
}

struct Pending {
    int rect;
    ImFont* font;
    ImWchar cp;
    int w, h;
    std::vector<unsigned char> alpha;
};

} // namespace

FontFiles default_font_files() {
    const std::string core = "/usr/share/fonts/truetype/noto/";
    return {core + "NotoSans-Regular.ttf",
            "",
            core + "NotoSans-Bold.ttf",
            "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
            core + "NotoSansDevanagari-Regular.ttf",
            core + "NotoSansBengali-Regular.ttf"};
}

void setup_fonts(ImFontAtlas& atlas, const FontFiles& files) {
    State& st = state();
    st = State{};
    atlas.Clear();

    FtLib ft;
    IndicFont indic[2];
    bool deva = open_indic(indic[0], ft.lib, files.devanagari);
    bool beng = open_indic(indic[1], ft.lib, files.bengali);

    // Shape every Hindi and Bengali fixed text; each distinct positioned glyph gets one code point.
    std::map<GlyphKey, char32_t> codes;
    hb_buffer_t* buf = hb_buffer_create();
    for (const i18n::StringTable* table : {&i18n::HI, &i18n::BN}) {
        const char* lang = table == &i18n::HI ? "hi" : "bn";
        for (std::size_t s = 0; s < i18n::SLOT_COUNT; ++s) {
            std::string_view text = i18n::text(*table, static_cast<i18n::TextSlot>(s));
            if (st.shaped.contains(text)) continue;
            std::string out;
            bool complete = true;
            for (std::size_t i = 0; i < text.size();) {
                char32_t cp = 0;
                std::size_t n = util::utf8_decode_at(text, i, cp);
                if (n == 0) {
                    complete = false;
                    break;
                }
                if (!is_indic(cp)) {
                    out.append(text.substr(i, n));
                    i += n;
                    continue;
                }
                std::size_t j = i;
                bool bengali = false;
                while (j < text.size()) {
                    char32_t c = 0;
                    std::size_t m = util::utf8_decode_at(text, j, c);
                    if (m == 0 || !is_indic(c)) break;
                    bengali = bengali || is_bengali(c);
                    j += m;
                }
                int file = bengali ? 1 : 0;
                if (!(bengali ? beng : deva)) {
                    out.append(text.substr(i, j - i));
                    i = j;
                    continue;
                }
                hb_buffer_clear_contents(buf);
                hb_buffer_add_utf8(buf, text.data() + i, static_cast<int>(j - i), 0, static_cast<int>(j - i));
                hb_buffer_set_language(buf, hb_language_from_string(lang, -1));
                hb_buffer_guess_segment_properties(buf);
                hb_shape(indic[file].hb.font, buf, nullptr, 0);
                unsigned count = 0;
                const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
                const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
                for (unsigned g = 0; g < count; ++g) {
                    GlyphKey key{file, info[g].codepoint, pos[g].x_advance, pos[g].x_offset, pos[g].y_offset};
                    auto [it, added] =
                        codes.try_emplace(key, FIRST_PRIVATE + static_cast<char32_t>(st.glyphs.size()));
                    if (added) {
                        if (it->second > LAST_PRIVATE) {
                            complete = false;
                            break;
                        }
                        st.glyphs.push_back({static_cast<IndicFile>(file), info[g].codepoint,
                                             pos[g].x_advance, pos[g].x_offset, pos[g].y_offset});
                    }
                    append_utf8(out, it->second);
                }
                i = j;
            }
            if (complete) st.shaped.emplace(std::string(text), std::move(out));
        }
    }
    hb_buffer_destroy(buf);
    if (st.glyphs.size() > LAST_PRIVATE - FIRST_PRIVATE + 1)
        st.glyphs.resize(LAST_PRIVATE - FIRST_PRIVATE + 1);

    // The atlas keeps pointers into these bytes until it is built; State owns them for the run.
    auto load = [&](const std::string& path) -> const std::vector<unsigned char>* {
        auto bytes = read_file(path);
        if (bytes.empty()) return nullptr;
        st.files.push_back(std::move(bytes));
        return &st.files.back();
    };
    st.files.reserve(8);
    const auto* ui = load(files.ui);
    const auto* uisb = load(files.uisb);
    const auto* uib = load(files.uib);
    const auto* cjk = load(files.cjk);
    bool have_indic = deva || beng;

    std::vector<std::string> base;
    if (ui) base.push_back("ui");
    base.push_back("default");
    st.keys[0] = base;
    st.keys[1] = uisb ? std::vector<std::string>{"uisb"} : base;
    st.keys[2] = uib ? std::vector<std::string>{"uib"} : base;
    for (auto& k : st.keys) {
        if (cjk) k.push_back("cjk");
        if (have_indic) k.push_back("indic");
    }

    st.ranges = glyph_ranges(atlas);
    auto add_file = [&](const std::vector<unsigned char>& bytes, float size, bool merge, int face_no,
                        int oversample) {
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;
        cfg.MergeMode = merge;
        cfg.FontNo = face_no;
        cfg.OversampleH = oversample;
        cfg.OversampleV = 1;
        return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                          static_cast<int>(bytes.size()), size, &cfg, st.ranges.data());
    };

    std::vector<Pending> pending;
    for (Family fam : {Family::Proportional, Family::Semibold, Family::Bold}) {
        for (float size : sizes_of(fam)) {
            ImFont* dst = nullptr;
            for (const std::string& key : st.keys[static_cast<int>(fam)]) {
                bool merge = dst != nullptr;
                ImFont* f = nullptr;
                if (key == "default") {
                    ImFontConfig cfg;
                    cfg.MergeMode = merge;
                    cfg.SizePixels = size;
                    f = atlas.AddFontDefault(&cfg);
                } else if (key == "cjk") {
                    // Face 2 of the collection is Simplified Chinese; face 0 would draw Japanese forms.
                    f = add_file(*cjk, size, merge, 2, 1);
                } else if (key == "indic") {
                    for (int k = 0; k < 2; ++k)
                        if (!indic[k].bytes.empty() && indic[k].ok())
                            f = add_file(indic[k].bytes, size, merge, 0, 1);
                } else {
                    f = add_file(key == "ui" ? *ui : key == "uisb" ? *uisb : *uib, size, merge, 0, 2);
                }
                if (!dst) dst = f;
            }
            st.fonts[{fam, size}] = dst;

            for (std::size_t g = 0; g < st.glyphs.size(); ++g) {
                const ShapedGlyph& sg = st.glyphs[g];
                FT_Face face = indic[static_cast<int>(sg.file)].ft.face;
                float scale = px_per_unit(face, size);
                FT_Set_Char_Size(
                    face, 0, static_cast<FT_F26Dot6>(std::lround(face->units_per_EM * scale * 64)), 72, 72);
                Pending p{0, dst, static_cast<ImWchar>(FIRST_PRIVATE + g), 1, 1, {0}};
                float left = 0, top = 0;
                if (FT_Load_Glyph(face, sg.glyph, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) == 0) {
                    const FT_Bitmap& bm = face->glyph->bitmap;
                    if (bm.width > 0 && bm.rows > 0) {
                        p.w = static_cast<int>(bm.width);
                        p.h = static_cast<int>(bm.rows);
                        p.alpha.resize(static_cast<std::size_t>(p.w) * p.h);
                        for (int y = 0; y < p.h; ++y)
                            std::copy_n(bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch, p.w,
                                        p.alpha.begin() + static_cast<std::ptrdiff_t>(y) * p.w);
                        left = static_cast<float>(face->glyph->bitmap_left);
                        top = static_cast<float>(face->glyph->bitmap_top);
                    }
                }
                // Offsets are from the baseline here; the build puts the baseline at the font's ascent.
                ImVec2 offset(sg.x_offset * scale + left, -top - sg.y_offset * scale);
                p.rect = atlas.AddCustomRectFontGlyph(dst, p.cp, p.w, p.h, sg.x_advance * scale, offset);
                pending.push_back(std::move(p));
            }
        }
    }

    atlas.Build();
    unsigned char* pixels = nullptr;
    int tex_w = 0, tex_h = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &tex_w, &tex_h);
    for (const Pending& p : pending) {
        const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(p.rect);
        if (!r->IsPacked()) continue;
        for (int y = 0; y < p.h; ++y)
            std::copy_n(p.alpha.begin() + static_cast<std::ptrdiff_t>(y) * p.w, p.w,
                        pixels + static_cast<std::ptrdiff_t>(r->Y + y) * tex_w + r->X);
        auto* glyph = const_cast<ImFontGlyph*>(p.font->FindGlyphNoFallback(p.cp));
        if (!glyph) continue;
        float baseline = std::floor(p.font->Ascent + 0.5f);
        glyph->Y0 += baseline;
        glyph->Y1 += baseline;
    }
    // A later rebuild of the atlas reads the font data again.
    for (auto& f : indic)
        if (!f.bytes.empty()) st.files.push_back(std::move(f.bytes));
    st.fallback = atlas.Fonts.empty() ? nullptr : atlas.Fonts[0];
}

ImFont* font(Family family, float size) {
    State& st = state();
    ImFont* best = nullptr;
    float best_d = 0;
    for (auto& [key, f] : st.fonts) {
        if (key.first != family || !f) continue;
        float d = std::fabs(key.second - size);
        if (!best || d < best_d) {
            best = f;
            best_d = d;
        }
    }
    if (best) return best;
    if (st.fallback) return st.fallback;
    return ImGui::GetCurrentContext() ? ImGui::GetFont() : nullptr;
}

std::vector<std::string> family_keys(Family family) {
    return state().keys[static_cast<int>(family)];
}

std::string_view shaped(std::string_view table_text) {
    const auto& m = state().shaped;
    auto it = m.find(table_text);
    return it == m.end() ? table_text : std::string_view(it->second);
}

std::optional<ShapedGlyph> shaped_glyph(char32_t code_point) {
    const auto& g = state().glyphs;
    if (code_point < FIRST_PRIVATE || code_point - FIRST_PRIVATE >= g.size()) return std::nullopt;
    return g[code_point - FIRST_PRIVATE];
}

} // namespace gui
