#include "platform/installed_fonts.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <tuple>

#include <fontconfig/fontconfig.h>

namespace platform::fonts {

namespace {

std::string_view get_string(FcPattern* p, const char* object) {
    FcChar8* s = nullptr;
    if (FcPatternGetString(p, object, 0, &s) != FcResultMatch || !s) return {};
    return reinterpret_cast<const char*>(s);
}

int get_int(FcPattern* p, const char* object, int otherwise) {
    int v = 0;
    return FcPatternGetInteger(p, object, 0, &v) == FcResultMatch ? v : otherwise;
}

} // namespace

std::optional<Face> noto_face_with(char32_t cp, bool bold) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = FcInit() == FcTrue; });
    if (!ready) return std::nullopt;

    FcPattern* pat = FcPatternCreate();
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, static_cast<FcChar32>(cp));
    FcPatternAddCharSet(pat, FC_CHARSET, wanted);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_INDEX, FC_WEIGHT, FC_COLOR, nullptr);
    FcFontSet* set = FcFontList(nullptr, pat, os);
    FcObjectSetDestroy(os);
    FcCharSetDestroy(wanted);
    FcPatternDestroy(pat);
    if (!set) return std::nullopt;

    const int want_weight = bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR;
    std::optional<Face> best;
    std::tuple<int, int, std::size_t, std::string> best_key;
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* f = set->fonts[i];
        const std::string_view family = get_string(f, FC_FAMILY), file = get_string(f, FC_FILE);
        if (!family.starts_with("Noto ") || file.empty()) continue;
        FcBool colour = FcFalse;
        // Colour emoji are bitmaps the atlas's rasteriser cannot draw.
        if (FcPatternGetBool(f, FC_COLOR, 0, &colour) == FcResultMatch && colour) continue;
        const bool sans =
            family.find(" Sans") != std::string_view::npos && family.find("Mono") == std::string_view::npos;
        const int weight = std::abs(get_int(f, FC_WEIGHT, FC_WEIGHT_REGULAR) - want_weight);
        // Shorter family names are the script's plain face ("Noto Sans Hebrew" before its "UI" cut);
        // the path settles ties so the choice never depends on the listing's order.
        auto key = std::tuple{sans ? 0 : 1, weight, family.size(), std::string(file)};
        if (!best || key < best_key) {
            best = Face{std::string(file), get_int(f, FC_INDEX, 0)};
            best_key = std::move(key);
        }
    }
    FcFontSetDestroy(set);
    return best;
}

} // namespace platform::fonts
