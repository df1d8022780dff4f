#include "gui/peer_text.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <fribidi.h>
#include <hb.h>

#include "gui/look.hpp"
#include "gui/shaping.hpp"
#include "util/utf8.hpp"

namespace gui {
namespace {

bool devanagari(char32_t c) {
    return c >= 0x0900 && c <= 0x097F;
}
bool bengali(char32_t c) {
    return c >= 0x0980 && c <= 0x09FF;
}
// The Arabic blocks, presentation forms included: a pasted presentation form joins its neighbours too.
bool arabic(char32_t c) {
    return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0x08A0 && c <= 0x08FF) ||
           (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}
std::optional<ShapeFile> shaped_script(char32_t c) {
    if (devanagari(c)) return ShapeFile::Devanagari;
    if (bengali(c)) return ShapeFile::Bengali;
    if (arabic(c)) return ShapeFile::Arabic;
    return std::nullopt;
}
// Joiners go with the run they stand in, and so do the dandas, which Bengali writes with Devanagari's.
bool joins_run(char32_t c, ShapeFile f) {
    return c == 0x200C || c == 0x200D || (f != ShapeFile::Arabic && (c == 0x0964 || c == 0x0965));
}

bool mark(char32_t c) {
    const auto cat = hb_unicode_general_category(hb_unicode_funcs_get_default(), c);
    return cat == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
           cat == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK;
}

// Direction marks and embeddings steer the algorithm but have no glyph.
bool invisible(char32_t c) {
    return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = util::utf8_decode_at(text, i, cp);
        i += n == 0 ? 1 : n;
        // The toolkit's characters are 16 bits wide.
        out += n == 0 || cp > 0xFFFF ? U'\uFFFD' : cp == U'\t' ? U' ' : cp;
    }
    return out;
}

struct Unit {
    std::size_t first = 0, last = 0;
    std::u32string glyphs;
    FriBidiLevel level = 0;
    bool space = false;
    float w = 0;
};

float advance(ImFont* font, float scale, const std::u32string& glyphs) {
    float w = 0;
    for (char32_t g : glyphs)
        w += font->GetCharAdvance(static_cast<ImWchar>(g)) * scale;
    return w;
}

// The paragraph's clusters in reading order, with their levels; `rtl` is the paragraph's direction.
std::vector<Unit> units_of(std::u32string_view par, std::size_t offset, ImFont* font, float scale,
                           bool& rtl) {
    const auto n = static_cast<FriBidiStrIndex>(par.size());
    std::vector<FriBidiCharType> types(par.size());
    std::vector<FriBidiBracketType> brackets(par.size());
    std::vector<FriBidiLevel> levels(par.size());
    const auto* chars = reinterpret_cast<const FriBidiChar*>(par.data());
    fribidi_get_bidi_types(chars, n, types.data());
    fribidi_get_bracket_types(chars, n, types.data(), brackets.data());
    FriBidiParType base = FRIBIDI_PAR_ON;
    if (n > 0 &&
        fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &base, levels.data()) == 0)
        std::fill(levels.begin(), levels.end(), FriBidiLevel{0});
    rtl = FRIBIDI_IS_RTL(base);

    std::vector<Unit> units;
    for (std::size_t i = 0; i < par.size();) {
        const char32_t c = par[i];
        if (const auto script = shaped_script(c)) {
            std::size_t j = i + 1;
            while (j < par.size() && levels[j] == levels[i] &&
                   (shaped_script(par[j]) == script || joins_run(par[j], *script)))
                ++j;
            const auto shaped = shape_run(par.substr(i, j - i), *script, FRIBIDI_LEVEL_IS_RTL(levels[i]));
            for (std::size_t k = 0; k < shaped.size(); ++k) {
                Unit u;
                u.first = offset + i + shaped[k].cluster;
                u.last = offset + i + (k + 1 < shaped.size() ? shaped[k + 1].cluster : j - i);
                u.glyphs = shaped[k].glyphs;
                u.level = levels[i];
                units.push_back(std::move(u));
            }
            if (!shaped.empty()) {
                i = j;
                continue;
            }
        }
        // One character with the marks on it; a right-to-left one in its mirrored form.
        Unit u;
        u.first = offset + i;
        u.level = levels[i];
        u.space = c == U' ';
        FriBidiChar m = c;
        if (FRIBIDI_LEVEL_IS_RTL(u.level)) fribidi_get_mirror_char(c, &m);
        if (!invisible(c)) u.glyphs += static_cast<char32_t>(m);
        std::size_t j = i + 1;
        while (j < par.size() && mark(par[j]))
            u.glyphs += par[j++];
        u.last = offset + j;
        i = j;
        units.push_back(std::move(u));
    }
    for (Unit& u : units)
        u.w = advance(font, scale, u.glyphs);
    return units;
}

// [first, last) unit ranges of the lines, broken after spaces where the width runs out.
std::vector<std::pair<std::size_t, std::size_t>> break_lines(const std::vector<Unit>& units, float wrap) {
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    std::size_t start = 0;
    do {
        float w = 0;
        std::size_t k = start;
        std::optional<std::size_t> space;
        for (; k < units.size(); ++k) {
            if (units[k].space) space = k;
            if (wrap > 0 && !units[k].space && k > start && w + units[k].w > wrap) break;
            w += units[k].w;
        }
        std::size_t end = k, next = k;
        if (k < units.size() && space && *space > start) {
            end = *space;
            next = *space + 1;
        }
        while (end > start && units[end - 1].space)
            --end;
        lines.emplace_back(start, end);
        start = next;
        while (start < units.size() && units[start].space)
            ++start;
    } while (start < units.size());
    return lines;
}

PeerLine visual_line(const std::vector<Unit>& units, std::size_t first, std::size_t last, bool rtl) {
    std::vector<std::size_t> order(last - first);
    FriBidiLevel top = 0, low_odd = 255;
    for (std::size_t k = first; k < last; ++k) {
        order[k - first] = k;
        top = std::max(top, units[k].level);
        if (units[k].level % 2 == 1) low_odd = std::min(low_odd, units[k].level);
    }
    // From the highest level down to the lowest odd one, every run at that level or above turns round.
    for (int lev = top; lev >= low_odd && lev > 0; --lev)
        for (std::size_t a = 0; a < order.size();) {
            if (units[order[a]].level < lev) {
                ++a;
                continue;
            }
            std::size_t b = a;
            while (b < order.size() && units[order[b]].level >= lev)
                ++b;
            std::reverse(order.begin() + static_cast<std::ptrdiff_t>(a),
                         order.begin() + static_cast<std::ptrdiff_t>(b));
            a = b;
        }
    PeerLine line;
    line.rtl = rtl;
    for (std::size_t k : order) {
        const Unit& u = units[k];
        for (char32_t g : u.glyphs)
            append_utf8(line.text, g);
        line.clusters.push_back({u.first, u.last, line.width, line.width + u.w, u.level % 2 == 1});
        line.width += u.w;
    }
    return line;
}

PeerText compute(ImFont* font, float size, std::string_view text, float wrap) {
    PeerText out;
    const float scale = font && font->FontSize > 0 ? size / font->FontSize : 1;
    const std::u32string cps = code_points(text);
    std::size_t start = 0;
    while (true) {
        std::size_t end = cps.find(U'\n', start);
        const std::size_t stop = end == std::u32string::npos ? cps.size() : end;
        std::size_t par_end = stop;
        if (par_end > start && cps[par_end - 1] == U'\r') --par_end;
        bool rtl = false;
        const std::vector<Unit> units =
            font ? units_of(std::u32string_view(cps).substr(start, par_end - start), start, font, scale, rtl)
                 : std::vector<Unit>{};
        for (auto [a, b] : break_lines(units, wrap)) {
            out.lines.push_back(visual_line(units, a, b, rtl));
            out.size.x = std::max(out.size.x, out.lines.back().width);
        }
        if (end == std::u32string::npos) break;
        start = end + 1;
    }
    out.size.y = size * static_cast<float>(out.lines.size());
    for (const PeerLine& l : out.lines)
        want_glyphs(font, l.text);
    return out;
}

using Key = std::tuple<const ImFont*, float, float, std::string>;
struct KeyHash {
    std::size_t operator()(const Key& k) const {
        return std::hash<std::string>{}(std::get<3>(k)) ^ std::hash<const void*>{}(std::get<0>(k)) ^
               std::hash<float>{}(std::get<1>(k) * 31 + std::get<2>(k));
    }
};

struct Cache {
    std::uint64_t fonts = ~std::uint64_t{0};
    std::unordered_map<Key, PeerText, KeyHash> texts;
    std::unordered_map<Key, std::string, KeyHash> one_line;
    std::size_t bytes = 0; // what the entries hold, roughly
};

// A peer that sends long lines fast must not make the cache large: a laid-out line keeps a cluster
// record for each character.
constexpr std::size_t CACHE_ENTRIES = 2048;
constexpr std::size_t CACHE_BYTES = std::size_t{8} << 20;

std::size_t bytes_of(const PeerText& t) {
    std::size_t n = sizeof(PeerText);
    for (const PeerLine& l : t.lines)
        n += sizeof(PeerLine) + l.text.size() + l.clusters.size() * sizeof(PeerCluster);
    return n;
}

// GUI thread only; emptied whenever the atlas changes, as its advances and glyphs may have.
Cache& cache() {
    static Cache c;
    if (c.fonts != fonts_generation() || c.texts.size() + c.one_line.size() > CACHE_ENTRIES ||
        c.bytes > CACHE_BYTES) {
        c.texts.clear();
        c.one_line.clear();
        c.bytes = 0;
        c.fonts = fonts_generation();
    }
    return c;
}

} // namespace

const PeerText& lay_out(ImFont* font, float size, std::string_view text, float wrap) {
    Cache& c = cache();
    Key key{font, size, wrap, std::string(text)};
    if (auto it = c.texts.find(key); it != c.texts.end()) return it->second;
    PeerText laid = compute(font, size, text, wrap);
    c.bytes += text.size() + bytes_of(laid);
    return c.texts.emplace(std::move(key), std::move(laid)).first->second;
}

bool needs_layout(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = util::utf8_decode_at(text, i, cp);
        i += n == 0 ? 1 : n;
        if (n == 0 || cp < 0x0590) continue;
        if (shaped_script(cp) || cp > 0xFFFF) return true;
        const FriBidiCharType t = fribidi_get_bidi_type(cp);
        if (FRIBIDI_IS_RTL(t) || FRIBIDI_IS_ARABIC(t) || invisible(cp)) return true;
    }
    return false;
}

void draw_peer_text(ImDrawList* p, ImFont* font, float size, ImVec2 pos, ImU32 colour, const PeerText& t,
                    float width) {
    if (width <= 0) width = t.size.x;
    float y = pos.y;
    for (const PeerLine& l : t.lines) {
        const float x = l.rtl ? pos.x + width - l.width : pos.x;
        if (!l.text.empty())
            p->AddText(font, size, ImVec2(x, y), colour, l.text.data(), l.text.data() + l.text.size());
        y += size;
    }
}

const std::string& peer_line(ImFont* font, float size, std::string_view text) {
    Cache& c = cache();
    Key key{font, size, 0, std::string(text)};
    if (auto it = c.one_line.find(key); it != c.one_line.end()) return it->second;
    std::string joined;
    if (!needs_layout(text)) {
        joined = text;
    } else {
        for (const PeerLine& l : lay_out(font, size, text).lines) {
            if (!joined.empty()) joined += ' ';
            joined += l.text;
        }
    }
    c.bytes += text.size() + joined.size();
    return c.one_line.emplace(std::move(key), std::move(joined)).first->second;
}

float caret_x(const PeerLine& line, std::size_t index) {
    const PeerCluster *before = nullptr, *after = nullptr;
    for (const PeerCluster& c : line.clusters) {
        if (index >= c.first && index < c.last) after = &c;
        if (index > c.first && index <= c.last) before = &c;
    }
    if (after && after == before) return after->rtl ? after->x1 : after->x0; // inside a shaped cluster
    if (!before) return line.rtl ? line.width : 0;
    // Where the characters either side run in different directions, the cursor stands at the edge of
    // the one that runs as the paragraph does: at the end of a right-to-left line that ends in digits
    // that is the line's left end, not the space between the digits and the words.
    if (before->rtl == line.rtl) return before->rtl ? before->x0 : before->x1;
    if (after) return after->rtl ? after->x1 : after->x0;
    return line.rtl ? 0 : line.width;
}

} // namespace gui
