#pragma once
// What the shell's files share: the record of one native window and the window management that the
// frame driver and the event loop call.

#include <memory>
#include <optional>
#include <string>

#include <SDL_video.h>
#include <imgui.h>

#include "gui/shell.hpp"

namespace gui {

struct Shell::Native {
    WindowSpec spec;
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
    ImGuiContext* imgui = nullptr;
    bool backends = false;
    WindowIo pending; // what arrived since its last frame
    bool screenshot_wanted = false;
    bool used = false;       // asked for in the current main frame
    bool on_screen = false;  // a frame was put on screen while the window was shown
    bool fit_pending = true; // to be fitted into the work area once its borders are known
    // What the window last put on screen, so an identical frame is not rendered again.
    std::uint64_t shown_hash = 0;
    std::uint64_t shown_still = 0; // of the same frame without its foreground list, when it had a moving part
    std::chrono::steady_clock::time_point shown_at{};
    std::uint64_t presents = 0;
    // The software rasteriser, whose back buffer keeps its pixels across a present.
    bool software_gl = false;
    std::pair<int, int> drawn_size{0, 0}; // of the back buffer at its last whole frame
    std::optional<MonitorRect> area;      // the work area the window is on, as last read
    std::chrono::steady_clock::time_point area_at{};

    ~Native();
    std::uint32_t id() const { return SDL_GetWindowID(window); }
};

// One SDL window with its GL context (shared with the contexts made before) and ImGui context.
Result<std::unique_ptr<Shell::Native>> make_native(const WindowSpec& spec, ImFontAtlas& atlas,
                                                   const ImGuiStyle* style, SDL_Window* beside);
// A title outside ASCII gets its EWMH name from us: under a non-UTF-8 locale SDL would leave it out.
void set_title_property(SDL_Window* w, const std::string& title);
// The work area (_NET_WORKAREA, else the whole screen) of the display that holds `w`, or of the first one.
std::optional<MonitorRect> work_area(SDL_Window* w);
Borders borders_of(SDL_Window* w);
// Moves (and where it may, shrinks) the window into its work area; nothing when it is there already.
void fit_window(SDL_Window* w, const WindowSpec& spec);
ImGuiStyle style_of(ImGuiContext* ctx);

// The atlas as one channel that the sampler reads as white with that channel as alpha, which is what
// the renderer's own RGBA texture holds: a quarter of its memory, and no RGBA copy to make first.
unsigned alpha_font_texture(ImFontAtlas& atlas);

} // namespace gui
