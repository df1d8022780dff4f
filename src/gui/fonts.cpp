// Font set-up: Debian's Noto files as the font families of every view, with the Devanagari and
// Bengali table texts shaped ahead of time and a peer's Devanagari, Bengali and Arabic as they come. The
// toolkit draws one glyph per code point and cannot shape, so HarfBuzz shapes each fixed text once, FreeType
// renders each resulting glyph, and the glyph goes into the atlas under a private-use code point of its own;
// shaped() hands the views the text spelt in those code points.
//
// The atlas starts with Latin and the characters of the fixed texts. Any other character that a view
// draws (a peer's Cyrillic, Hindi, Hebrew or Chinese) is asked for by want_glyphs and
// added, to the one font it is drawn in, by the rebuild between frames: holding every CJK character
// up front would cost hundreds of megabytes. A character the named files lack comes from whichever
// installed Noto file has it.

#include <algorithm>
#include <bitset>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <imgui.h>

#include "foundation/i18n.hpp"
#include "gui/font_files.hpp"
#include "gui/look.hpp"
#include "gui/settings_rules.hpp"
#include "gui/shaping.hpp"
#include "platform/installed_fonts.hpp"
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

// ---- shaping and coverage -------------------------------------------------------------------------

// One FreeType library for the run; the faces of the state outlive any scope.
FT_Library ft_library() {
    static FT_Library lib = [] {
        FT_Library l = nullptr;
        return FT_Init_FreeType(&l) == 0 ? l : nullptr;
    }();
    return lib;
}

struct FtFace {
    FT_Face face = nullptr;
    FtFace() = default;
    FtFace(FT_Library lib, const Bytes* bytes, int index) {
        if (lib && bytes &&
            FT_New_Memory_Face(lib, bytes->data(), static_cast<FT_Long>(bytes->size()), index, &face) != 0)
            face = nullptr;
    }
    ~FtFace() {
        if (face) FT_Done_Face(face);
    }
    FtFace(const FtFace&) = delete;
    FtFace& operator=(const FtFace&) = delete;
    bool has(char32_t cp) const { return face && FT_Get_Char_Index(face, cp) != 0; }
};

struct HbFont {
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_font_t* font = nullptr;
    explicit HbFont(const Bytes* bytes) {
        if (!bytes) return;
        blob =
            hb_blob_create(reinterpret_cast<const char*>(bytes->data()), static_cast<unsigned>(bytes->size()),
                           HB_MEMORY_MODE_READONLY, nullptr, nullptr);
        face = hb_face_create(blob, 0);
        font = hb_font_create(face);
    }
    ~HbFont() {
        hb_font_destroy(font);
        hb_face_destroy(face);
        hb_blob_destroy(blob);
    }
    HbFont(const HbFont&) = delete;
    HbFont& operator=(const HbFont&) = delete;
};

using GlyphKey = std::tuple<int, std::uint32_t, std::int32_t, std::int32_t, std::int32_t>;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A file of the chain or a fallback: its bytes for the atlas, the face the atlas reads, how finely it
// is sampled across, and a FreeType face to ask which characters it has.
struct Source {
    const Bytes* bytes = nullptr;
    int face_no = 0;
    int oversample = 1;
    std::unique_ptr<FtFace> ft;
    int weight = 0; // of a fallback: 0 regular, 1 bold
};

// One font of the atlas: a family at one size, and the characters asked of it beyond the base set.
struct Slot {
    Family family = Family::Proportional;
    float size = 0;
    ImFont* font = nullptr;
    std::vector<ImWchar> extra, pending; // sorted, and asked since the last build
    std::vector<ImWchar> ranges;         // what the last build gave the atlas
    std::bitset<0x10000> asked;          // the base set and every character already looked at
};

struct State {
    ImFontAtlas* atlas = nullptr;
    std::map<std::string, Source> chain_files; // "ui", "uisb", "uib", "cjk", "deva", "beng", "arab"
    std::vector<std::string> keys[3];
    std::vector<Slot> slots; // in family order, then size order
    std::unordered_map<const ImFont*, std::size_t> by_font;
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> shaped; // text -> spelling
    std::vector<ShapedGlyph> glyphs; // index = code point - FIRST_PRIVATE
    std::vector<ImWchar> base_ranges;
    std::bitset<0x10000> base;
    // Files found for characters the chain lacks, and which of them each character comes from, for
    // the regular (0) and the bold (1) weight; -1: no Noto font has it.
    std::vector<Source> fallbacks;
    std::map<std::string, std::size_t> fallback_by_path;
    std::unordered_map<ImWchar, int> fallback_of[2];
    ImFont* first = nullptr;
    std::uint64_t generation = 0;
    // Kept for the run: a peer's Devanagari, Bengali or Arabic is shaped as it comes, each new
    // positioned glyph taking the next private-use code point; `glyphs_added` asks the next refresh to
    // bake them. One HarfBuzz font per ShapeFile.
    std::map<GlyphKey, char32_t> codes;
    std::unique_ptr<HbFont> hb[3];
    bool glyphs_added = false;
};

State& state() {
    static State s;
    return s;
}

// The code points every font holds from the start: the basic Latin ranges, punctuation the views
// print, and every character of every table and of the languages' own names. The rest of the Indic
// blocks, like any script a peer types, comes when a text asks for it: baked up front into every font
// it cost more than the tables themselves.
std::vector<ImWchar> base_ranges(ImFontAtlas& atlas) {
    ImFontGlyphRangesBuilder b;
    b.AddRanges(atlas.GetGlyphRangesDefault());
    static const ImWchar extra[] = {0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190, 0x2193,
                                    0x2713, 0x2713, 0x25CC, 0x25CC, 0};
    b.AddRanges(extra);
    for (const auto& lang : i18n::LANGUAGES)
        for (std::size_t s = 0; s < i18n::SLOT_COUNT; ++s)
            b.AddText(i18n::text(*lang.table, static_cast<i18n::TextSlot>(s)).utf8());
    for (const auto& name : LANGUAGE_NAMES)
        b.AddText(name.name.data(), name.name.data() + name.name.size());
    ImVector<ImWchar> out;
    b.BuildRanges(&out);
    return {out.begin(), out.end()};
}

// Pixels per font unit at a toolkit size: the toolkit sizes a font by ascender minus descender.
float px_per_unit(FT_Face face, float size) {
    return size / static_cast<float>(face->ascender - face->descender);
}

// Shapes every Hindi and Bengali fixed text (and the two languages' own names); each distinct
// positioned glyph gets one private-use code point.
void shape_fixed_texts(State& st, std::unique_ptr<HbFont> (&fonts)[3]) {
    std::vector<std::pair<std::string_view, const char*>> texts;
    for (const i18n::StringTable* table : {&i18n::HI, &i18n::BN}) {
        const char* lang = table == &i18n::HI ? "hi" : "bn";
        for (std::size_t s = 0; s < i18n::SLOT_COUNT; ++s)
            texts.emplace_back(i18n::text(*table, static_cast<i18n::TextSlot>(s)).utf8(), lang);
    }
    for (const auto& name : LANGUAGE_NAMES)
        if (name.code == "hi" || name.code == "bn")
            texts.emplace_back(name.name, name.code == "hi" ? "hi" : "bn");

    std::map<GlyphKey, char32_t>& codes = st.codes;
    hb_buffer_t* buf = hb_buffer_create();
    for (const auto& [text, lang] : texts) {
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
            const int file = bengali ? 1 : 0;
            if (!fonts[file]->font) {
                out.append(text.substr(i, j - i));
                i = j;
                continue;
            }
            hb_buffer_clear_contents(buf);
            hb_buffer_add_utf8(buf, text.data() + i, static_cast<int>(j - i), 0, static_cast<int>(j - i));
            hb_buffer_set_language(buf, hb_language_from_string(lang, -1));
            hb_buffer_guess_segment_properties(buf);
            hb_shape(fonts[file]->font, buf, nullptr, 0);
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
                    st.glyphs.push_back({static_cast<ShapeFile>(file), info[g].codepoint, pos[g].x_advance,
                                         pos[g].x_offset, pos[g].y_offset});
                }
                append_utf8(out, it->second);
            }
            i = j;
        }
        if (complete) st.shaped.emplace(std::string(text), std::move(out));
    }
    hb_buffer_destroy(buf);
    if (st.glyphs.size() > LAST_PRIVATE - FIRST_PRIVATE + 1)
        st.glyphs.resize(LAST_PRIVATE - FIRST_PRIVATE + 1);
}

const Source* chain_source(const State& st, const std::string& key) {
    auto it = st.chain_files.find(key);
    return it == st.chain_files.end() || !it->second.bytes ? nullptr : &it->second;
}

// Whether a file the family names has the character.
bool chain_has(const State& st, Family family, char32_t cp) {
    for (const std::string& key : st.keys[static_cast<int>(family)]) {
        if (key == "default") continue; // the toolkit's own font holds Latin only, which is in the base
        const bool indic = key == "indic";
        const std::string files[2] = {indic ? "deva" : key, indic ? "beng" : ""};
        for (const std::string& file : files)
            if (const Source* s = chain_source(st, file); s && s->ft && s->ft->has(cp)) return true;
    }
    return false;
}

int weight_of(Family family) {
    return family == Family::Bold ? 1 : 0;
}

// The fallback file that draws the character in the family's weight, found once; -1 for none.
int fallback_for(State& st, Family family, char32_t cp) {
    const int w = weight_of(family);
    const auto cp16 = static_cast<ImWchar>(cp);
    if (auto it = st.fallback_of[w].find(cp16); it != st.fallback_of[w].end()) return it->second;
    int found = -1;
    // A file found for a neighbour usually has the character too; asking fontconfig costs more.
    for (std::size_t i = 0; i < st.fallbacks.size() && found < 0; ++i)
        if (st.fallbacks[i].weight == w && st.fallbacks[i].bytes && st.fallbacks[i].ft->has(cp))
            found = static_cast<int>(i);
    if (found >= 0) {
        st.fallback_of[w][cp16] = found;
        return found;
    }
    if (auto face = platform::fonts::noto_face_with(cp, w == 1)) {
        const std::string key = face->path + "#" + std::to_string(face->index);
        auto at = st.fallback_by_path.find(key);
        if (at == st.fallback_by_path.end()) {
            Source s;
            s.bytes = font_file(face->path);
            s.face_no = face->index;
            s.weight = w;
            s.ft = std::make_unique<FtFace>(ft_library(), s.bytes, face->index);
            // Only a scalable face the atlas can read counts; a failed one is remembered as none.
            if (!s.bytes || !s.ft->face || !(s.ft->face->face_flags & FT_FACE_FLAG_SCALABLE))
                s.bytes = nullptr;
            st.fallbacks.push_back(std::move(s));
            at = st.fallback_by_path.emplace(key, st.fallbacks.size() - 1).first;
        }
        const Source& s = st.fallbacks[at->second];
        if (s.bytes && s.ft->has(cp)) found = static_cast<int>(at->second);
    }
    st.fallback_of[w][cp16] = found;
    return found;
}

struct Pending {
    int rect;
    ImFont* font;
    ImWchar cp;
    int w, h;
    std::vector<unsigned char> alpha;
};

ImFont* add_source(ImFontAtlas& atlas, const Source& src, float size, bool merge, const ImWchar* ranges) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = true; // the bytes are shared; see FileCache
    cfg.MergeMode = merge;
    cfg.FontNo = src.face_no;
    cfg.OversampleH = src.oversample;
    cfg.OversampleV = 1;
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(src.bytes->data()),
                                      static_cast<int>(src.bytes->size()), size, &cfg, ranges);
}

constexpr const char* SHAPE_KEYS[] = {"deva", "beng", "arab"}; // by ShapeFile

// Pixels per font unit of a shaped file's glyphs at a slot's size. Devanagari and Bengali are sized as
// the toolkit sizes any font. An Arabic file's ascender and descender leave room for stacked marks far
// beyond its letters, which that sizing would draw at two thirds of the line's Latin: its em is made
// the em of the family's own file instead.
float shaped_scale(const State& st, Family family, ShapeFile file, FT_Face face, float size) {
    const std::vector<std::string>& keys = st.keys[static_cast<int>(family)];
    const Source* latin = keys.empty() ? nullptr : chain_source(st, keys.front());
    if (file != ShapeFile::Arabic || !latin || !latin->ft || !latin->ft->face) return px_per_unit(face, size);
    const FT_Face ui = latin->ft->face;
    return px_per_unit(ui, size) * static_cast<float>(ui->units_per_EM) /
           static_cast<float>(face->units_per_EM);
}

// Renders the shaped glyphs at the slot's size into rectangles of the atlas, to be copied in after
// the build.
void add_shaped_glyphs(State& st, ImFontAtlas& atlas, const Slot& slot, std::vector<Pending>& out) {
    ImFont* dst = slot.font;
    for (std::size_t g = 0; g < st.glyphs.size(); ++g) {
        const ShapedGlyph& sg = st.glyphs[g];
        const Source* src = chain_source(st, SHAPE_KEYS[static_cast<int>(sg.file)]);
        if (!src || !src->ft || !src->ft->face) continue;
        FT_Face face = src->ft->face;
        const float scale = shaped_scale(st, slot.family, sg.file, face, slot.size);
        FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(face->units_per_EM * scale * 64)), 72,
                         72);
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
        out.push_back(std::move(p));
    }
}

// Builds the atlas from the state: every slot with its chain, the fallbacks its extra characters
// need, and the shaped glyphs.
void build(State& st, ImFontAtlas& atlas) {
    ++st.generation;
    atlas.Clear();
    std::vector<Pending> pending;
    for (Slot& s : st.slots) {
        ImFontGlyphRangesBuilder b;
        b.AddRanges(st.base_ranges.data());
        std::vector<int> extra_files;
        for (ImWchar cp : s.extra) {
            b.AddChar(cp);
            if (!chain_has(st, s.family, cp))
                if (int f = fallback_for(st, s.family, cp);
                    f >= 0 && std::find(extra_files.begin(), extra_files.end(), f) == extra_files.end())
                    extra_files.push_back(f);
        }
        ImVector<ImWchar> ranges;
        b.BuildRanges(&ranges);
        s.ranges.assign(ranges.begin(), ranges.end());

        ImFont* dst = nullptr;
        for (const std::string& key : st.keys[static_cast<int>(s.family)]) {
            const bool merge = dst != nullptr;
            ImFont* f = nullptr;
            if (key == "default") {
                ImFontConfig cfg;
                cfg.MergeMode = merge;
                cfg.SizePixels = s.size;
                f = atlas.AddFontDefault(&cfg);
            } else if (key == "indic") {
                for (const char* file : {"deva", "beng"})
                    if (const Source* src = chain_source(st, file); src && src->ft && src->ft->face)
                        f = add_source(atlas, *src, s.size, merge || f, s.ranges.data());
            } else if (const Source* src = chain_source(st, key)) {
                f = add_source(atlas, *src, s.size, merge, s.ranges.data());
            }
            if (!dst) dst = f;
        }
        for (int file : extra_files)
            add_source(atlas, st.fallbacks[static_cast<std::size_t>(file)], s.size, true, s.ranges.data());
        s.font = dst;
        add_shaped_glyphs(st, atlas, s, pending);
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
    st.by_font.clear();
    for (std::size_t i = 0; i < st.slots.size(); ++i)
        if (st.slots[i].font) st.by_font[st.slots[i].font] = i;
    st.first = atlas.Fonts.empty() ? nullptr : atlas.Fonts[0];
}

} // namespace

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

FontFiles default_font_files() {
    const std::string core = "/usr/share/fonts/truetype/noto/";
    return {core + "NotoSans-Regular.ttf",
            "",
            core + "NotoSans-Bold.ttf",
            "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
            core + "NotoSansDevanagari-Regular.ttf",
            core + "NotoSansBengali-Regular.ttf",
            core + "NotoSansArabic-Regular.ttf"};
}

void setup_fonts(ImFontAtlas& atlas, const FontFiles& paths) {
    static std::once_flag hook;
    std::call_once(hook, [] { ImGui::SetAllocatorFunctions(toolkit_alloc, toolkit_free, nullptr); });

    State& st = state();
    st = State{};
    st.atlas = &atlas;

    struct File {
        const char* key;
        const std::string* path;
        int face_no, oversample;
    };
    // Face 2 of the CJK collection is Simplified Chinese; face 0 would draw Japanese forms.
    const File table[] = {{"ui", &paths.ui, 0, 2},           {"uisb", &paths.uisb, 0, 2},
                          {"uib", &paths.uib, 0, 2},         {"cjk", &paths.cjk, 2, 1},
                          {"deva", &paths.devanagari, 0, 1}, {"beng", &paths.bengali, 0, 1},
                          {"arab", &paths.arabic, 0, 1}};
    for (const File& f : table) {
        Source s;
        s.bytes = font_file(*f.path);
        s.face_no = f.face_no;
        s.oversample = f.oversample;
        if (s.bytes) s.ft = std::make_unique<FtFace>(ft_library(), s.bytes, f.face_no);
        st.chain_files.emplace(f.key, std::move(s));
    }
    auto loaded = [&](const char* key) { return chain_source(st, key) != nullptr; };
    bool shapes[3] = {};
    for (int f = 0; f < 3; ++f) {
        Source& src = st.chain_files[SHAPE_KEYS[f]];
        shapes[f] = src.bytes && src.ft->face;
        if (!shapes[f]) src.bytes = nullptr;
        st.hb[f] = std::make_unique<HbFont>(src.bytes);
    }
    const bool deva = shapes[0], beng = shapes[1];
    shape_fixed_texts(st, st.hb);

    std::vector<std::string> base;
    if (loaded("ui")) base.push_back("ui");
    base.push_back("default");
    st.keys[0] = base;
    st.keys[1] = loaded("uisb") ? std::vector<std::string>{"uisb"} : base;
    st.keys[2] = loaded("uib") ? std::vector<std::string>{"uib"} : base;
    for (auto& k : st.keys) {
        if (loaded("cjk")) k.push_back("cjk");
        if (deva || beng) k.push_back("indic");
    }

    st.base_ranges = base_ranges(atlas);
    for (std::size_t i = 0; i + 1 < st.base_ranges.size() && st.base_ranges[i]; i += 2)
        for (unsigned cp = st.base_ranges[i]; cp <= st.base_ranges[i + 1]; ++cp)
            st.base.set(cp);
    for (Family fam : {Family::Proportional, Family::Semibold, Family::Bold})
        for (float size : sizes_of(fam)) {
            Slot s;
            s.family = fam;
            s.size = size;
            s.asked = st.base;
            st.slots.push_back(std::move(s));
        }
    build(st, atlas);
}

namespace {

void want_in(State& st, Slot& s, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = util::utf8_decode_at(text, i, cp);
        i += n == 0 ? 1 : n;
        // The toolkit's characters are 16 bits wide: nothing beyond the BMP can be drawn.
        if (n == 0 || cp > 0xFFFF || s.asked.test(cp)) continue;
        s.asked.set(cp);
        if (chain_has(st, s.family, cp) || fallback_for(st, s.family, cp) >= 0)
            s.pending.push_back(static_cast<ImWchar>(cp));
    }
}

} // namespace

void want_glyphs(const ImFont* f, std::string_view text) {
    State& st = state();
    if (const auto at = st.by_font.find(f); at != st.by_font.end()) want_in(st, st.slots[at->second], text);
}

void want_glyphs(std::string_view text) {
    State& st = state();
    for (Slot& s : st.slots)
        want_in(st, s, text);
}

bool refresh_fonts(ImFontAtlas& atlas) {
    State& st = state();
    if (st.atlas != &atlas) return false;
    bool any = st.glyphs_added;
    st.glyphs_added = false;
    for (Slot& s : st.slots) {
        if (s.pending.empty()) continue;
        any = true;
        s.extra.insert(s.extra.end(), s.pending.begin(), s.pending.end());
        std::sort(s.extra.begin(), s.extra.end());
        s.extra.erase(std::unique(s.extra.begin(), s.extra.end()), s.extra.end());
        s.pending.clear();
    }
    if (any) build(st, atlas);
    return any;
}

void release_font_pixels(ImFontAtlas& atlas) {
    if (!atlas.TexPixelsRGBA32 || !atlas.TexPixelsAlpha8) return;
    IM_FREE(atlas.TexPixelsRGBA32);
    atlas.TexPixelsRGBA32 = nullptr;
}

std::uint64_t fonts_generation() {
    return state().generation;
}

ImFont* font(Family family, float size) {
    State& st = state();
    ImFont* best = nullptr;
    float best_d = 0;
    for (const Slot& s : st.slots) {
        if (s.family != family || !s.font) continue;
        const float d = std::fabs(s.size - size);
        if (!best || d < best_d) {
            best = s.font;
            best_d = d;
        }
    }
    if (best) return best;
    if (st.first) return st.first;
    return ImGui::GetCurrentContext() ? ImGui::GetFont() : nullptr;
}

std::vector<std::string> family_keys(Family family) {
    return state().keys[static_cast<int>(family)];
}

std::string_view shaped(std::string_view fixed_text) {
    const auto& m = state().shaped;
    auto it = m.find(fixed_text);
    return it == m.end() ? fixed_text : std::string_view(it->second);
}

const char* shaped(i18n::Text table_text) {
    const auto& m = state().shaped;
    auto it = m.find(std::string_view(table_text.utf8()));
    return it == m.end() ? table_text.utf8() : it->second.c_str();
}

const char* tr(i18n::TextSlot slot) {
    return shaped(i18n::text(slot));
}

std::vector<ShapedCluster> shape_run(std::u32string_view run, ShapeFile file, bool rtl) {
    State& st = state();
    const int f = static_cast<int>(file);
    std::vector<ShapedCluster> out;
    if (run.empty() || !st.hb[f] || !st.hb[f]->font) return out;
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf32(buf, reinterpret_cast<const std::uint32_t*>(run.data()), static_cast<int>(run.size()),
                        0, static_cast<int>(run.size()));
    static constexpr const char* LANGS[] = {"hi", "bn", "ar"};
    hb_buffer_set_language(buf, hb_language_from_string(LANGS[f], -1));
    hb_buffer_set_direction(buf, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(st.hb[f]->font, buf, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
    for (unsigned g = 0; g < count; ++g) {
        GlyphKey key{f, info[g].codepoint, pos[g].x_advance, pos[g].x_offset, pos[g].y_offset};
        auto it = st.codes.find(key);
        if (it == st.codes.end()) {
            const auto next = FIRST_PRIVATE + static_cast<char32_t>(st.glyphs.size());
            if (next > LAST_PRIVATE) { // the private-use area is spent: this run is drawn as it is
                out.clear();
                break;
            }
            it = st.codes.emplace(key, next).first;
            st.glyphs.push_back(
                {file, info[g].codepoint, pos[g].x_advance, pos[g].x_offset, pos[g].y_offset});
            st.glyphs_added = true;
        }
        if (out.empty() || out.back().cluster != info[g].cluster) out.push_back({info[g].cluster, {}});
        out.back().glyphs.push_back(it->second);
    }
    hb_buffer_destroy(buf);
    // A right-to-left run comes out in drawing order: its clusters are put back in reading order.
    if (rtl) std::reverse(out.begin(), out.end());
    return out;
}

std::optional<ShapedGlyph> shaped_glyph(char32_t code_point) {
    const auto& g = state().glyphs;
    if (code_point < FIRST_PRIVATE || code_point - FIRST_PRIVATE >= g.size()) return std::nullopt;
    return g[code_point - FIRST_PRIVATE];
}

} // namespace gui
