// TEMPORARY: stand-in bodies for the look, painters, main-window, tray and desktop-session calls
// and the embedded application picture, so the GUI links until their real files arrive. This whole
// file is deleted then; nothing here is meant to last.
#include <cstdint>
#include <vector>

#include <imgui.h>
#include <stb/stb_image_write.h>

#include "gui/look.hpp"
#include "gui/main_window.hpp"
#include "gui/painters.hpp"
#include "gui/run.hpp"
#include "platform/desktop_session.hpp"
#include "platform/tray.hpp"

namespace gui {

// --- look ---------------------------------------------------------------------------------------
const Palette LIGHT = [] {
    Palette p;
    p.c.fill(Rgba{255, 255, 255, 255});
    p.c[1] = {246, 247, 249, 255};
    p.c[2] = {24, 28, 33, 255};
    p.c[5] = {236, 238, 241, 255};
    p.c[8] = {210, 214, 220, 255};
    p.c[12] = {96, 104, 114, 255};
    return p;
}();
const Palette DARK = [] {
    Palette p;
    p.c.fill(Rgba{30, 32, 36, 255});
    p.c[2] = {236, 238, 241, 255};
    p.c[12] = {160, 166, 174, 255};
    return p;
}();

Palette& current_pal() {
    thread_local Palette pal = LIGHT;
    return pal;
}
std::uint32_t packed(Rgba c) {
    return IM_COL32(c.r, c.g, c.b, c.a);
}
std::uint32_t pal(int n) {
    return packed(current_pal().c.at(static_cast<std::size_t>(n)));
}
bool apply_theme(std::string_view name, const DarkQuery& system_is_dark) {
    const bool dark = name == "dark" || (name == "system" && system_is_dark && system_is_dark());
    current_pal() = dark ? DARK : LIGHT;
    if (ImGui::GetCurrentContext()) dark ? ImGui::StyleColorsDark() : ImGui::StyleColorsLight();
    return dark;
}
void setup_fonts(ImFontAtlas& atlas) {
    if (atlas.Fonts.empty()) atlas.AddFontDefault();
    atlas.Build();
}
ImFont* font(Family, float) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    return atlas->Fonts.empty() ? nullptr : atlas->Fonts[0];
}

// --- painters -----------------------------------------------------------------------------------
void Textures::load() {}
void Textures::release() {}
void draw_logo(ImDrawList* p, ImVec2 min, ImVec2 max) {
    p->AddRectFilled(min, max, IM_COL32(43, 191, 134, 255), 7);
}
void draw_call_answer(ImDrawList* p, ImVec2 min, ImVec2 max) {
    p->AddRectFilled(min, max, IM_COL32(43, 191, 134, 255), (max.x - min.x) / 2);
}
void draw_call_end(ImDrawList* p, ImVec2 min, ImVec2 max) {
    p->AddRectFilled(min, max, IM_COL32(224, 59, 59, 255), (max.x - min.x) / 2);
}
void draw_gear(ImDrawList* p, float cx, float cy, ImU32 colour) {
    p->AddCircle(ImVec2(cx, cy), 6, colour);
}
void draw_chat_glyph(ImDrawList* p, float cx, float cy, ImU32 colour) {
    p->AddRect(ImVec2(cx - 6, cy - 5), ImVec2(cx + 6, cy + 5), colour, 3);
}
void rounded_gradient(ImDrawList* p, ImVec2 min, ImVec2 max, float radius, ImU32 top, ImU32 bottom) {
    (void)bottom;
    p->AddRectFilled(min, max, top, radius);
}
void soft_shadow(ImDrawList* p, ImVec2 min, ImVec2 max, float radius) {
    p->AddRectFilled(ImVec2(min.x - 2, min.y), ImVec2(max.x + 2, max.y + 4), IM_COL32(0, 0, 0, 20), radius);
}
float wrapped(ImDrawList* p, float x, float y, float wrap_width, std::string_view text, Family family,
              float size, ImU32 colour) {
    ImFont* f = font(family, size);
    p->AddText(f, size, ImVec2(x, y), colour, text.data(), text.data() + text.size(), wrap_width);
    return f->CalcTextSizeA(size, FLT_MAX, wrap_width, text.data(), text.data() + text.size()).y;
}
float footer_bar(ImDrawList* p, ImVec2 min, ImVec2 max) {
    (void)p;
    (void)min;
    return max.y - 26;
}

// --- main window --------------------------------------------------------------------------------
void wake_main_window() {}
void restore_main_window() {}

// --- the embedded application picture: a green rounded square, made at run time -------------------
std::span<const std::uint8_t> app_logo_png() {
    static const std::vector<std::uint8_t> png = [] {
        constexpr int N = 256;
        std::vector<std::uint8_t> rgba(N * N * 4, 0);
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                const int dx = std::max({0, 40 - x, x - (N - 41)}), dy = std::max({0, 40 - y, y - (N - 41)});
                if (dx * dx + dy * dy > 40 * 40) continue;
                std::uint8_t* px = &rgba[(y * N + x) * 4];
                px[0] = 43, px[1] = 191, px[2] = 134, px[3] = 255;
            }
        std::vector<std::uint8_t> out;
        stbi_write_png_to_func(
            [](void* ctx, void* data, int size) {
                auto* v = static_cast<std::vector<std::uint8_t>*>(ctx);
                v->insert(v->end(), static_cast<std::uint8_t*>(data),
                          static_cast<std::uint8_t*>(data) + size);
            },
            &out, N, N, 4, rgba.data(), N * 4);
        return out;
    }();
    return png;
}

} // namespace gui

// --- platform -------------------------------------------------------------------------------------
namespace platform {
std::optional<std::string> run_capture(const std::vector<std::string>&) {
    return std::nullopt;
}
bool prefers_dark(const CommandRunner&) {
    return false;
}
std::string register_identity(const std::string& app_id, const std::string&) {
    return app_id;
}
} // namespace platform

namespace platform::tray {
bool host_present() {
    return false;
}
std::unique_ptr<Tray> Tray::create(const std::string&, const std::string&, const std::string&,
                                   const std::string&) {
    return nullptr;
}
} // namespace platform::tray
