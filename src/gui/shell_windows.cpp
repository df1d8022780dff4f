// The window management of the shell: making a native window with its contexts, placing it in its
// work area, and the windows that float inside the main one when no native window can be made.
#include <algorithm>

#include <SDL.h>
#include <SDL_syswm.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_opengl3_loader.h>
#include <imgui_impl_sdl.h>

#include "gui/shell_native.hpp"
#include "gui/xdnd.hpp"
#include "platform/window_hints.hpp"
#include "platform/x11/clipboard.hpp"
#include "platform/x11/key_watch.hpp"
#include "util/utf8.hpp"

namespace gui {

namespace {
constexpr const char* GLSL_VERSION = "#version 130";

// The toolkit's own clipboard read gives up after a second and then empties the clipboard, so a paste
// from an owner that answers late (any program on a busy machine) was lost. Ours waits longer and
// leaves the clipboard as it is.
constexpr std::chrono::seconds PASTE_WAIT{5};

const char* paste_text(void*) {
    static std::string text; // the toolkit reads it before it asks again, always on this thread
    auto t = platform::x11::clipboard_read("UTF8_STRING", PASTE_WAIT);
    text = !t ? std::string() : util::is_valid_utf8(*t) ? std::move(*t) : util::repair_utf8(*t);
    return text.c_str();
}

void copy_text(void*, const char* text) {
    (void)platform::x11::clipboard_offer(platform::x11::text_targets(text ? text : ""));
}
} // namespace

// Constants the loader the toolkit ships lacks.
constexpr GLenum GL_RENDERER_NAME = 0x1F01;

Shell::Native::~Native() {
    if (imgui) {
        ImGuiContext* prev = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(imgui);
        if (backends) {
            SDL_GL_MakeCurrent(window, gl);
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplSDL2_Shutdown();
        }
        ImGui::DestroyContext(imgui);
        ImGui::SetCurrentContext(prev == imgui ? nullptr : prev);
    }
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
}

Placement fit_in_area(const MonitorRect& area, const Borders& b, Placement want, bool may_shrink,
                      int min_width, int min_height) {
    Placement p = want;
    if (may_shrink) {
        p.width = std::max(std::min(p.width, area.width - b.left - b.right), min_width);
        p.height = std::max(std::min(p.height, area.height - b.top - b.bottom), min_height);
    }
    // Right and bottom edges first, so that a window larger than the area keeps its top-left inside.
    p.x = std::max(std::min(p.x, area.x + area.width - b.right - p.width), area.x + b.left);
    p.y = std::max(std::min(p.y, area.y + area.height - b.bottom - p.height), area.y + b.top);
    return p;
}

Placement centred_in_area(const MonitorRect& area, const Borders& b, int width, int height) {
    return Placement{area.x + (area.width - (width + b.left + b.right)) / 2 + b.left,
                     area.y + (area.height - (height + b.top + b.bottom)) / 2 + b.top, width, height};
}

namespace {

// Calls `f` with the X11 connection and window of `w`; nothing under another video driver.
template <class F> void with_x11(SDL_Window* w, F&& f) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(w, &info) && info.subsystem == SDL_SYSWM_X11)
        f(info.info.x11.display, info.info.x11.window);
}

bool resizable_by_us(const WindowSpec& spec) {
    return spec.resizable && !spec.fixed_size;
}

} // namespace

void set_title_property(SDL_Window* w, const std::string& title) {
    if (std::all_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return;
    with_x11(w, [&](void* d, unsigned long x) { platform::set_utf8_title(d, x, title.c_str()); });
}

std::optional<MonitorRect> work_area(SDL_Window* w) {
    int index = w ? SDL_GetWindowDisplayIndex(w) : 0;
    if (index < 0) index = 0;
    SDL_Rect r{};
    if (SDL_GetDisplayUsableBounds(index, &r) != 0 || r.w <= 0 || r.h <= 0) return std::nullopt;
    return MonitorRect{r.x, r.y, r.w, r.h};
}

Borders borders_of(SDL_Window* w) {
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(w, &top, &left, &bottom, &right) != 0) return {};
    return Borders{left, top, right, bottom};
}

void fit_window(SDL_Window* w, const WindowSpec& spec) {
    const auto area = work_area(w);
    if (!area) return;
    Placement now;
    SDL_GetWindowPosition(w, &now.x, &now.y);
    SDL_GetWindowSize(w, &now.width, &now.height);
    const Placement fit =
        fit_in_area(*area, borders_of(w), now, resizable_by_us(spec), spec.min_width, spec.min_height);
    if (fit.width != now.width || fit.height != now.height) SDL_SetWindowSize(w, fit.width, fit.height);
    if (fit.x != now.x || fit.y != now.y) SDL_SetWindowPosition(w, fit.x, fit.y);
}

Result<std::unique_ptr<Shell::Native>> make_native(const WindowSpec& spec, ImFontAtlas& atlas,
                                                   const ImGuiStyle* style, SDL_Window* beside) {
    auto w = std::make_unique<Shell::Native>();
    w->spec = spec;
    Uint32 flags = SDL_WINDOW_OPENGL;
    if (spec.resizable) flags |= SDL_WINDOW_RESIZABLE;
    if (spec.always_on_top) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    // Centred in the work area rather than on the whole screen, and no larger than it; the borders are
    // the main window's until the window manager tells this one's.
    Placement at{SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, spec.width, spec.height};
    if (const auto area = work_area(beside)) {
        const Borders b = beside ? borders_of(beside) : Borders{};
        at = fit_in_area(*area, b, centred_in_area(*area, b, spec.width, spec.height), resizable_by_us(spec),
                         spec.min_width, spec.min_height);
    }
    w->window = SDL_CreateWindow(spec.title.c_str(), at.x, at.y, at.width, at.height, flags);
    if (!w->window) return util::fail("cannot create the window: {}", SDL_GetError());
    // A minimum on a window the user cannot resize would only grow it past its fixed size.
    if (spec.resizable && (spec.min_width > 0 || spec.min_height > 0))
        SDL_SetWindowMinimumSize(w->window, spec.min_width, spec.min_height);
    if (spec.fixed_size) { // equal bounds tell the window manager too
        SDL_SetWindowMinimumSize(w->window, spec.width, spec.height);
        SDL_SetWindowMaximumSize(w->window, spec.width, spec.height);
    }
    if (spec.close_button_only) with_x11(w->window, platform::keep_only_close_button);
    set_title_property(w->window, spec.title);
    if (spec.icon && spec.icon->width > 0 && spec.icon->height > 0) {
        SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(
            const_cast<std::uint8_t*>(spec.icon->rgba.data()), static_cast<int>(spec.icon->width),
            static_cast<int>(spec.icon->height), 32, static_cast<int>(spec.icon->width * 4),
            SDL_PIXELFORMAT_RGBA32);
        if (s) {
            SDL_SetWindowIcon(w->window, s);
            SDL_FreeSurface(s);
        }
    }
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    w->gl = SDL_GL_CreateContext(w->window);
    if (!w->gl) return util::fail("cannot create the GL context: {}", SDL_GetError());
    SDL_GL_MakeCurrent(w->window, w->gl);
    SDL_GL_SetSwapInterval(0); // the loop paces itself

    ImGuiContext* prev = ImGui::GetCurrentContext();
    w->imgui = ImGui::CreateContext(&atlas);
    ImGui::SetCurrentContext(w->imgui);
    ImGui::GetIO().IniFilename = nullptr; // the toolkit writes no file
    ImGui::GetIO().LogFilename = nullptr;
    if (style) ImGui::GetStyle() = *style;
    bool ok = ImGui_ImplSDL2_InitForOpenGL(w->window, w->gl);
    ImGui::GetIO().GetClipboardTextFn = paste_text;
    ImGui::GetIO().SetClipboardTextFn = copy_text;
    if (ok && !ImGui_ImplOpenGL3_Init(GLSL_VERSION)) {
        ImGui_ImplSDL2_Shutdown();
        ok = false;
    }
    w->backends = ok;
    // Read once the renderer has loaded the GL functions.
    if (const auto* r = ok ? reinterpret_cast<const char*>(glGetString(GL_RENDERER_NAME)) : nullptr)
        w->software_gl = std::string_view(r).starts_with("llvmpipe");
    ImGui::SetCurrentContext(prev);
    if (!ok) return util::fail("cannot start the GL renderer");
    return w;
}

ImGuiStyle style_of(ImGuiContext* ctx) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiStyle style = ImGui::GetStyle();
    ImGui::SetCurrentContext(prev);
    return style;
}

void Shell::window(const WindowSpec& spec, const std::function<void(WindowIo&)>& frame) {
    for (Floating& f : floating_)
        if (f.id == spec.id) return draw_floating(f, spec, frame);
    Native* w = nullptr;
    for (auto& o : others_)
        if (o->spec.id == spec.id) w = o.get();
    if (!w) {
        SDL_GL_MakeCurrent(main_->window, main_->gl); // the share group's first context
        const ImGuiStyle style = style_of(main_->imgui);
        auto made = refuse_native_ ? util::fail("native windows refused")
                                   : make_native(spec, *atlas_, &style, main_->window);
        SDL_GL_MakeCurrent(main_->window, main_->gl);
        if (!made) {
            // Until it is no longer asked for; the next time it is, a native window is tried again.
            if (spec.floats_when_refused) {
                floating_.push_back(Floating{spec.id});
                draw_floating(floating_.back(), spec, frame);
            }
            return; // any other window goes without this frame; the next frame tries again
        }
        others_.push_back(std::move(*made));
        w = others_.back().get();
        if (keys_) keys_->watch(x11_window(w->window));
    }
    if (w->spec.title != spec.title) {
        SDL_SetWindowTitle(w->window, spec.title.c_str());
        set_title_property(w->window, spec.title);
    }
    w->spec.title = spec.title;
    w->used = true;
    (void)draw(*w, frame, false);
}

void Shell::draw_floating(Floating& f, const WindowSpec& spec, const std::function<void(WindowIo&)>& frame) {
    f.used = true;
    if (!f.placed) {
        // It shows only where the main window does.
        SDL_ShowWindow(main_->window);
        SDL_RestoreWindow(main_->window);
        SDL_RaiseWindow(main_->window);
    }
    constexpr float MARGIN = 8;
    const ImVec2 area = ImGui::GetIO().DisplaySize;
    const float title = ImGui::GetFrameHeight();
    const float tall = static_cast<float>(spec.height) + title;
    // Room for the vertical scroll bar, so that a content that fits the width scrolls only one way.
    const float wide =
        static_cast<float>(spec.width) + (tall > area.y - 2 * MARGIN ? ImGui::GetStyle().ScrollbarSize : 0);
    const ImVec2 size(std::max(1.0f, std::min(wide, area.x - 2 * MARGIN)),
                      std::max(1.0f, std::min(tall, area.y - 2 * MARGIN)));
    if (!f.placed)
        ImGui::SetNextWindowPos(ImVec2(area.x / 2, area.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    f.placed = true;
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    bool open = true;
    // What does not fit the main window scrolls.
    ImGui::Begin((spec.title + "###" + spec.id).c_str(), &open,
                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_HorizontalScrollbar);
    ImGui::PopStyleVar();
    WindowIo io;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    io.x = origin.x;
    io.y = origin.y;
    io.width = static_cast<float>(spec.width);
    io.height = static_cast<float>(spec.height);
    if (spec.fits_when_floating) {
        io.width = std::max(1.0f, size.x);
        io.height = std::max(1.0f, size.y - title);
    }
    io.close_requested = !open;
    io.on_screen = f.on_screen;
    frame(io);
    // The content's extent, for the scroll bars; what it asked of a native window has no meaning here.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(ImVec2(io.width, io.height));
    ImGui::End();
}

} // namespace gui
