#include "gui/shell.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <SDL.h>
#include <SDL_syswm.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_opengl3_loader.h>
#include <imgui_impl_sdl.h>

#include "gui/look.hpp"
#include "gui/painters.hpp"
#include "gui/xdnd.hpp"
#include "platform/window_hints.hpp"
#include "platform/x11/clipboard.hpp"
#include "platform/x11/key_watch.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace gui {

namespace {
constexpr const char* GLSL_VERSION = "#version 130";
constexpr auto NEVER = std::chrono::hours(24);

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
constexpr GLenum GL_R8_FORMAT = 0x8229, GL_RED_CHANNEL = 0x1903, GL_UNPACK_ALIGN = 0x0CF5;
constexpr GLenum GL_SWIZZLE_R = 0x8E42, GL_SWIZZLE_G = 0x8E43, GL_SWIZZLE_B = 0x8E44, GL_SWIZZLE_A = 0x8E45;

namespace {

// The atlas as one channel that the sampler reads as white with that channel as alpha, which is what
// the renderer's own RGBA texture holds: a quarter of its memory, and no RGBA copy to make first.
unsigned alpha_font_texture(ImFontAtlas& atlas) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_SWIZZLE_R, GL_ONE);
    glTexParameteri(GL_TEXTURE_2D, GL_SWIZZLE_G, GL_ONE);
    glTexParameteri(GL_TEXTURE_2D, GL_SWIZZLE_B, GL_ONE);
    glTexParameteri(GL_TEXTURE_2D, GL_SWIZZLE_A, static_cast<GLint>(GL_RED_CHANNEL));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGN, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(GL_R8_FORMAT), width, height, 0, GL_RED_CHANNEL,
                 GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ALIGN, 4);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex)));
    return tex;
}

} // namespace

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

    ~Native() {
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
    std::uint32_t id() const { return SDL_GetWindowID(window); }
};

Waker::Waker() : state_(std::make_shared<State>()) {}

bool Waker::wake() const {
    // Held across the push so the loop cannot shut SDL down in between.
    std::lock_guard lk(state_->mu);
    if (!state_->alive) return false;
    // One wake-up on its way is enough: the frame it brings reads everything changed before it.
    if (state_->queued) return true;
    SDL_Event e{};
    e.type = state_->type;
    if (SDL_PushEvent(&e) != 1) return false;
    state_->queued = true;
    return true;
}

bool Waker::end() const {
    std::lock_guard lk(state_->mu);
    if (!state_->alive) return false;
    state_->ending = true; // kept even if the queue is full: the next frame ends the loop anyway
    SDL_Event e{};
    e.type = state_->type;
    return SDL_PushEvent(&e) == 1;
}

void begin_host_window(float width, float height) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("##host", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoScrollWithMouse);
    // The host keeps what it took at Begin; tooltips, combo lists and floating windows opened from it
    // get the theme's padding and borders.
    ImGui::PopStyleVar(3);
}

void end_host_window() {
    ImGui::End();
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

// One SDL window with its GL context (shared with the contexts made before) and ImGui context.
// Calls `f` with the X11 connection and window of `w`; nothing under another video driver.
template <class F> void with_x11(SDL_Window* w, F&& f) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(w, &info) && info.subsystem == SDL_SYSWM_X11)
        f(info.info.x11.display, info.info.x11.window);
}

// A title outside ASCII gets its EWMH name from us: under a non-UTF-8 locale SDL would leave it out.
void set_title_property(SDL_Window* w, const std::string& title) {
    if (std::all_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return;
    with_x11(w, [&](void* d, unsigned long x) { platform::set_utf8_title(d, x, title.c_str()); });
}

// The work area (_NET_WORKAREA, else the whole screen) of the display that holds `w`, or of the first one.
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

bool resizable_by_us(const WindowSpec& spec) {
    return spec.resizable && !spec.fixed_size;
}

// Moves (and where it may, shrinks) the window into its work area; nothing when it is there already.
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

void flip_rows(std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
    const std::size_t stride = std::size_t{w} * 4;
    std::vector<std::uint8_t> row(stride);
    for (std::uint32_t y = 0; y < h / 2; ++y) {
        std::uint8_t* a = rgba.data() + y * stride;
        std::uint8_t* b = rgba.data() + (h - 1 - y) * stride;
        std::memcpy(row.data(), a, stride);
        std::memcpy(a, b, stride);
        std::memcpy(b, row.data(), stride);
    }
}

} // namespace

Shell::Shell() : atlas_(std::make_unique<ImFontAtlas>()) {}

Shell::~Shell() {
    {
        std::lock_guard lk(waker_.state_->mu);
        waker_.state_->alive = false;
    }
    others_.clear();
    if (main_ && font_tex_) {
        SDL_GL_MakeCurrent(main_->window, main_->gl);
        const GLuint tex = font_tex_;
        glDeleteTextures(1, &tex);
    }
    main_.reset();
    atlas_.reset();
    SDL_Quit();
}

ImFontAtlas& Shell::atlas() {
    return *atlas_;
}

Result<std::unique_ptr<Shell>> Shell::open(const WindowSpec& main, const std::string& wm_class) {
    // SDL's X11 driver reads the class from the environment only.
    if (!wm_class.empty()) SDL_setenv("SDL_VIDEO_X11_WMCLASS", wm_class.c_str(), 1);
    // SDL would turn SIGINT and SIGTERM into its quit event, which cannot be told from a close
    // request that minimise-to-tray turns into hiding; the program ends on them through Waker::end.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
        return util::fail("cannot start the window system: {}", SDL_GetError());
    std::unique_ptr<Shell> shell(new Shell());
    // Without a display SDL falls back to drivers that show nothing; a window nobody sees is a failure
    // unless someone chose such a driver on purpose.
    const std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (!SDL_getenv("SDL_VIDEODRIVER") && (driver == "offscreen" || driver == "dummy" || driver.empty()))
        return util::fail("cannot open a display (DISPLAY is not set or not reachable)");
    const Uint32 type = SDL_RegisterEvents(1);
    if (type == static_cast<Uint32>(-1))
        return util::fail("cannot register the wake-up event: {}", SDL_GetError());
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE); // for the drag-over hint
    auto w = make_native(main, *shell->atlas_, nullptr, nullptr);
    if (!w) return std::unexpected(w.error());
    shell->main_ = std::move(*w);
    ImGui::SetCurrentContext(shell->main_->imgui);
    shell->keys_ = platform::x11::KeyWatch::start();
    if (shell->keys_) shell->keys_->watch(x11_window(shell->main_->window));
    {
        std::lock_guard lk(shell->waker_.state_->mu);
        shell->waker_.state_->type = type;
        shell->waker_.state_->alive = true;
    }
    return shell;
}

void Shell::request_repaint(std::chrono::milliseconds after) {
    const auto at = std::chrono::steady_clock::now() + after;
    if (!deadline_ || at < *deadline_) deadline_ = at;
}

void Shell::upload(Textures& textures) {
    textures.load();
}

namespace {
// What the key watch did of each press, at debug level.
const std::shared_ptr<spdlog::logger>& keys_log() {
    static const auto log = util::logger("quillmaren::gui::keys");
    return log;
}
} // namespace

bool Shell::route(const SDL_Event& e) {
    if (e.type == waker_.state_->type) {
        // Taken before the frame reads the state, so a change after this point queues a new wake-up.
        std::lock_guard lk(waker_.state_->mu);
        waker_.state_->queued = false;
        return true;
    }
    if (e.type == SDL_QUIT) {
        main_->pending.close_requested = true;
        return true;
    }
    if (e.type == SDL_SYSWMEVENT) {
        // Every X event comes this way too, just before the toolkit's own events of it.
        settle_typed();
        if (keys_ && e.syswm.msg && e.syswm.msg->subsystem == SDL_SYSWM_X11) {
            const XEvent& x = e.syswm.msg->msg.x11.event;
            if (x.type == KeyPress) {
                auto text = keys_->typed(x.xkey.keycode, x.xkey.time);
                keys_log()->debug("key {} at {}: {}", x.xkey.keycode, x.xkey.time,
                                  text ? "typed \"" + *text + "\"" : std::string("as the toolkit reads it"));
                if (text) typed_ = Typed{x.xkey.window, *text};
            }
        }
        const auto note = xdnd_note(e);
        if (!note) return false;
        for (auto& o : others_)
            if (x11_window(o->window) == note->x_window) o->pending.drag_over = note->over;
        return true;
    }
    std::uint32_t id = 0;
    switch (e.type) {
    case SDL_WINDOWEVENT:
        id = e.window.windowID;
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        id = e.key.windowID;
        break;
    case SDL_TEXTEDITING:
        id = e.edit.windowID;
        break;
    case SDL_TEXTINPUT:
        id = e.text.windowID;
        break;
    case SDL_MOUSEMOTION:
        id = e.motion.windowID;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        id = e.button.windowID;
        break;
    case SDL_MOUSEWHEEL:
        id = e.wheel.windowID;
        break;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
        id = e.drop.windowID;
        break;
    default:
        return true; // wake-ups and device events only cause a frame
    }
    Native* target = nullptr;
    if (main_->id() == id) target = main_.get();
    for (auto& o : others_)
        if (o->id() == id) target = o.get();
    if (!target) return true;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)
        target->pending.close_requested = true;
    if (e.type == SDL_TEXTINPUT) keys_log()->debug("text \"{}\"", e.text.text);
    if (e.type == SDL_TEXTINPUT && typed_ && !typed_->replaced) {
        typed_->replaced = true;
        if (typed_->text.empty()) return true;
        SDL_Event fixed = e;
        std::snprintf(fixed.text.text, sizeof fixed.text.text, "%s", typed_->text.c_str());
        target->pending.events.push_back(fixed);
        return true;
    }
    if (e.type == SDL_DROPFILE) {
        if (e.drop.file) {
            if (target->spec.drops) target->pending.dropped_files.emplace_back(e.drop.file);
            SDL_free(e.drop.file);
        }
        return true; // the file name is gone with the event
    }
    target->pending.events.push_back(e);
    return true;
}

Shell::Native* Shell::native_of(unsigned long x_window) {
    if (main_ && x11_window(main_->window) == x_window) return main_.get();
    for (auto& o : others_)
        if (x11_window(o->window) == x_window) return o.get();
    return nullptr;
}

void Shell::settle_typed() {
    if (!typed_) return;
    const Typed t = std::move(*typed_);
    typed_.reset();
    if (t.replaced || t.text.empty()) return;
    Native* w = native_of(t.x_window);
    if (!w) return;
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.timestamp = SDL_GetTicks();
    e.text.windowID = SDL_GetWindowID(w->window);
    std::snprintf(e.text.text, sizeof e.text.text, "%s", t.text.c_str());
    keys_log()->debug("text \"{}\" of the key watch", e.text.text);
    w->pending.events.push_back(e);
    request_repaint(std::chrono::milliseconds(0));
}

namespace {

// FNV-1a over everything the renderer would send to the GPU for this frame.
std::uint64_t draw_hash(const ImDrawData& d, const ImDrawList* skip = nullptr) {
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(&d.DisplaySize, sizeof d.DisplaySize);
    mix(&d.FramebufferScale, sizeof d.FramebufferScale);
    for (int i = 0; i < d.CmdListsCount; ++i) {
        const ImDrawList& l = *d.CmdLists[i];
        if (&l == skip) continue;
        mix(l.VtxBuffer.Data, std::size_t(l.VtxBuffer.Size) * sizeof(ImDrawVert));
        mix(l.IdxBuffer.Data, std::size_t(l.IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& c : l.CmdBuffer) {
            mix(&c.ClipRect, sizeof c.ClipRect);
            mix(&c.TextureId, sizeof c.TextureId);
            mix(&c.VtxOffset, sizeof c.VtxOffset);
            mix(&c.IdxOffset, sizeof c.IdxOffset);
            mix(&c.ElemCount, sizeof c.ElemCount);
        }
    }
    return h;
}

// Events after which the window system may have lost what the window showed.
bool needs_full_redraw(const std::vector<SDL_Event>& events) {
    for (const SDL_Event& e : events)
        if (e.type == SDL_WINDOWEVENT) return true;
    return false;
}

// Where a frame's events must end so that no key is pressed and released within the frame, and no
// mouse button changes in the same frame as a move: ImGui sees a key or a button only as down or up when
// the frame starts, and the pointer only where it is then. A quick tap (a fast typist, a slow frame) was
// lost, and a drag lost the moves that came in the frame of its press.
std::size_t frame_end(const std::vector<SDL_Event>& events) {
    std::vector<SDL_Scancode> down;
    bool moved = false, button = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const SDL_Event& e = events[i];
        if (e.type == SDL_KEYDOWN)
            down.push_back(e.key.keysym.scancode);
        else if (e.type == SDL_KEYUP &&
                 std::find(down.begin(), down.end(), e.key.keysym.scancode) != down.end())
            return i;
        const bool is_button = e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP;
        if (!is_button && e.type != SDL_MOUSEMOTION) continue;
        if (button || (is_button && moved)) return i;
        (is_button ? button : moved) = true;
    }
    return events.size();
}

// The pointer as this frame's events leave it: the toolkit's backend reads where the pointer is now,
// which is past the events a slow frame hands to the next one. A button whose release waits in
// `later` is still down for this frame.
void pointer_as_of(const std::vector<SDL_Event>& events, const std::vector<SDL_Event>& later) {
    ImGuiIO& io = ImGui::GetIO();
    for (const SDL_Event& e : events)
        if (e.type == SDL_MOUSEMOTION)
            io.MousePos = ImVec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
        else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP)
            io.MousePos = ImVec2(static_cast<float>(e.button.x), static_cast<float>(e.button.y));
    const auto index = [](Uint8 button) {
        return button == SDL_BUTTON_LEFT     ? 0
               : button == SDL_BUTTON_RIGHT  ? 1
               : button == SDL_BUTTON_MIDDLE ? 2
                                             : -1;
    };
    bool pressed_later[3] = {false, false, false};
    for (const SDL_Event& e : later) {
        if (e.type != SDL_MOUSEBUTTONDOWN && e.type != SDL_MOUSEBUTTONUP) continue;
        const int k = index(e.button.button);
        if (k < 0) continue;
        if (e.type == SDL_MOUSEBUTTONDOWN)
            pressed_later[k] = true;
        else if (!pressed_later[k])
            io.MouseDown[k] = true;
    }
}

// What each window puts on screen, at debug level, for the tests that count it.
const std::shared_ptr<spdlog::logger>& present_log() {
    static const auto log = util::logger("quillmaren::gui::present");
    return log;
}

// The toolkit's backend takes the modifiers as they are when it handles a key, not as they were when
// the key came: a Ctrl let go before a slow frame handled its V made Ctrl+V a plain V, and the paste
// was lost. The key's own modifiers stand in while it is handled.
void feed_event(const SDL_Event& e) {
    if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) {
        ImGui_ImplSDL2_ProcessEvent(&e);
        return;
    }
    const SDL_Keymod now = SDL_GetModState();
    SDL_SetModState(static_cast<SDL_Keymod>(e.key.keysym.mod));
    ImGui_ImplSDL2_ProcessEvent(&e);
    SDL_SetModState(now);
}

// Even an unchanged window is put on screen again this often, in case a present was lost; a window
// the system uncovers asks for its frame itself. Each such present of an idle window costs a full
// software render: once a second was 0.4 % of a core.
constexpr std::chrono::seconds RESHOW_PERIOD{5};
// How long a work area read off the X server stands when no window event came.
constexpr std::chrono::seconds AREA_PERIOD{2};

// The pixels the renderer draws within for `clip`, rows counted from the top: it casts the left edge,
// the lower edge (counted from the foot of a framebuffer `fb_height` tall) and the size to whole pixels
// apart, so a part drawn with other fractions would end a pixel off.
ImVec4 scissor_of(const ImVec4& clip, int fb_height) {
    const int x = static_cast<int>(clip.x), w = static_cast<int>(clip.z - clip.x);
    const int foot = static_cast<int>(static_cast<float>(fb_height) - clip.w),
              h = static_cast<int>(clip.w - clip.y);
    const int bottom = fb_height - foot;
    return ImVec4(static_cast<float>(x), static_cast<float>(bottom - h), static_cast<float>(x + w),
                  static_cast<float>(bottom));
}

ImVec4 intersect(const ImVec4& a, const ImVec4& b) {
    return ImVec4(std::max(a.x, b.x), std::max(a.y, b.y), std::min(a.z, b.z), std::min(a.w, b.w));
}

// Draws the frame within each of `areas` (x0 y0 x1 y1, in the frame's coordinates), one area after the
// other: each draws everything there from the window's opaque background up, so areas that overlap are
// drawn right. One list with every area's commands, so the renderer sets up and uploads once.
void render_within(const ImDrawData& data, const std::vector<std::array<float, 4>>& areas) {
    const int fb_height = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
    ImDrawList all(nullptr);
    std::vector<ImDrawCmd> cmds;
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& l = *data.CmdLists[i];
        const auto vtx = static_cast<unsigned>(all.VtxBuffer.Size),
                   idx = static_cast<unsigned>(all.IdxBuffer.Size);
        for (ImDrawCmd c : l.CmdBuffer) {
            // In whole pixels as the renderer cuts it, so that a part is drawn exactly as the whole:
            // it cuts the corner and the size apart, and a fraction left in would move an edge.
            c.ClipRect = scissor_of(c.ClipRect, fb_height);
            // A command is drawn only where its triangles are: a bar's text is not drawn again for
            // every area of the picture its window's limit holds.
            if (!c.UserCallback) {
                ImVec2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
                for (unsigned k = 0; k < c.ElemCount; ++k) {
                    const ImVec2 p =
                        l.VtxBuffer[static_cast<int>(c.VtxOffset +
                                                     l.IdxBuffer[static_cast<int>(c.IdxOffset + k)])]
                            .pos;
                    lo = ImVec2(std::min(lo.x, p.x), std::min(lo.y, p.y));
                    hi = ImVec2(std::max(hi.x, p.x), std::max(hi.y, p.y));
                }
                c.ClipRect = intersect(c.ClipRect, ImVec4(std::floor(lo.x), std::floor(lo.y),
                                                          std::ceil(hi.x) + 1, std::ceil(hi.y) + 1));
            }
            c.VtxOffset += vtx;
            c.IdxOffset += idx;
            cmds.push_back(c);
        }
        all.VtxBuffer.reserve(all.VtxBuffer.Size + l.VtxBuffer.Size);
        for (const ImDrawVert& v : l.VtxBuffer)
            all.VtxBuffer.push_back(v);
        for (const ImDrawIdx n : l.IdxBuffer)
            all.IdxBuffer.push_back(n);
    }
    for (const auto& area : areas) {
        // Each area starts from the renderer's own state, whatever the last one's callbacks left.
        if (&area != &areas.front()) {
            ImDrawCmd reset;
            reset.UserCallback = ImDrawCallback_ResetRenderState;
            all.CmdBuffer.push_back(reset);
        }
        for (ImDrawCmd c : cmds) {
            c.ClipRect = intersect(c.ClipRect, ImVec4(std::floor(area[0]), std::floor(area[1]),
                                                      std::ceil(area[2]), std::ceil(area[3])));
            if (c.UserCallback || (c.ClipRect.z > c.ClipRect.x && c.ClipRect.w > c.ClipRect.y))
                all.CmdBuffer.push_back(c);
        }
    }
    ImDrawData one = data;
    ImDrawList* lists[] = {&all};
    one.CmdLists = lists;
    one.CmdListsCount = 1;
    one.TotalVtxCount = all.VtxBuffer.Size;
    one.TotalIdxCount = all.IdxBuffer.Size;
    ImGui_ImplOpenGL3_RenderDrawData(&one);
}

} // namespace

Result<> Shell::draw(Native& w, const std::function<void(WindowIo&)>& frame, bool main) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    SDL_GL_MakeCurrent(w.window, w.gl);
    ImGui::SetCurrentContext(w.imgui);
    if (!main && main_) ImGui::GetStyle() = style_of(main_->imgui); // one theme for every window

    WindowIo io = std::move(w.pending);
    w.pending = WindowIo{};
    // The release and what follows it wait for the next frame, which comes at once.
    if (const std::size_t cut = frame_end(io.events); cut < io.events.size()) {
        w.pending.events.assign(io.events.begin() + static_cast<std::ptrdiff_t>(cut), io.events.end());
        io.events.resize(cut);
        request_repaint(std::chrono::milliseconds(0));
    }
    const bool window_event = needs_full_redraw(io.events);
    for (const SDL_Event& e : io.events)
        feed_event(e);
    const Uint32 flags = SDL_GetWindowFlags(w.window);
    io.minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
    io.hidden = (flags & SDL_WINDOW_HIDDEN) != 0;
    const bool visible = !io.minimized && !io.hidden;
    io.on_screen = w.on_screen;
    // Read from the X server, so not at every frame: a work area changes with the monitors and panels,
    // which also move or resize the window.
    const auto now = std::chrono::steady_clock::now();
    if (window_event || w.area_at == std::chrono::steady_clock::time_point{} ||
        now - w.area_at >= AREA_PERIOD) {
        w.area = work_area(w.window);
        w.area_at = now;
    }
    io.monitor = w.area;
    // The window manager's borders arrive after the window is mapped; only then does the fit know them.
    if (w.fit_pending && visible) {
        fit_window(w.window, w.spec);
        const Borders b = borders_of(w.window);
        if (b.top > 0 || b.left > 0 || w.on_screen) w.fit_pending = false;
    }

    ImGui_ImplOpenGL3_NewFrame();
    // Each renderer makes its own copy of the atlas texture at its first frame; every context draws
    // with the main one, so another window's copy goes at once (16 MiB with a software renderer).
    if (main && !font_tex_) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        font_tex_ = alpha_font_texture(*atlas_);
    }
    const auto main_tex = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_tex_));
    if (!main && font_tex_) {
        if (atlas_->TexID != main_tex) ImGui_ImplOpenGL3_DestroyFontsTexture();
        atlas_->SetTexID(main_tex);
    }
    // The pointer has one look for every window: only the window under it says which, or each frame
    // of the others would undo it.
    if (SDL_GetMouseFocus() == w.window)
        ImGui::GetIO().ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    else
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    ImGui_ImplSDL2_NewFrame();
    pointer_as_of(io.events, w.pending.events);
    ImGui::NewFrame();
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    io.width = size.x;
    io.height = size.y;
    begin_host_window(size.x, size.y);
    frame(io);
    end_host_window();
    ImGui::Render();

    // Every window is drawn whenever any of them needs a frame; with a software renderer, putting the
    // same picture on screen again is most of what that costs. A window whose texture changed under
    // the same id says so.
    const std::uint64_t hash = draw_hash(*ImGui::GetDrawData());
    const bool same = hash == w.shown_hash && !io.content_changed && !window_event && !w.screenshot_wanted &&
                      now - w.shown_at < RESHOW_PERIOD;
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(w.window, &dw, &dh);
    // Only a texture's content changed, within a known area: the rest of the back buffer, which the
    // software renderer keeps from one present to the next, shows that frame already, so only the area
    // is drawn again. A picture moving on a remote screen changes a part of it.
    const ImDrawData& data = *ImGui::GetDrawData();
    // Limits in points are pixels, and the renderer takes the offsets that join every list into one.
    const bool in_parts_ok = data.DisplayPos.x == 0 && data.DisplayPos.y == 0 &&
                             data.FramebufferScale.x == 1 && data.FramebufferScale.y == 1 &&
                             (ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset) != 0;
    const bool in_parts = in_parts_ok && !window_event && !w.screenshot_wanted && w.presents > 0 &&
                          w.software_gl && w.drawn_size == std::pair{dw, dh};
    const bool partial = !same && in_parts && hash == w.shown_hash && !io.changed_areas.empty();
    // Only what moves by itself changed: the rest, the foreground list aside, is what was shown.
    const ImDrawList* moving = io.moving_area ? ImGui::GetForegroundDrawList() : nullptr;
    const std::uint64_t still = moving ? draw_hash(data, moving) : hash;
    const bool moved_only = !same && !partial && in_parts && moving && still == w.shown_still;
    if (!same) {
        glViewport(0, 0, dw, dh);
        if (partial) {
            render_within(data, io.changed_areas);
        } else if (moved_only) {
            render_within(data, {*io.moving_area});
            w.shown_hash = hash;
        } else {
            glClearColor(1.0f, 1.0f, 1.0f, 1.0f); // white in both themes
            glClear(GL_COLOR_BUFFER_BIT);
            w.shown_hash = hash;
            w.shown_still = still;
            w.drawn_size = {dw, dh};
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        }
        w.shown_at = now;
    }
    if (w.screenshot_wanted && dw > 0 && dh > 0) {
        RgbaFrame shot;
        shot.width = static_cast<std::uint32_t>(dw);
        shot.height = static_cast<std::uint32_t>(dh);
        shot.rgba.resize(std::size_t{shot.width} * shot.height * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE, shot.rgba.data());
        flip_rows(shot.rgba, shot.width, shot.height);
        for (std::size_t i = 3; i < shot.rgba.size(); i += 4)
            shot.rgba[i] = 255; // what the screen shows is opaque
        w.pending.screenshot = std::move(shot);
        w.screenshot_wanted = false;
    }
    if (!same) {
        SDL_GL_SwapWindow(w.window);
        ++w.presents;
        if (present_log()->should_log(spdlog::level::debug))
            present_log()->debug("presented {} ({}){}", main ? std::string("main") : w.spec.id, w.presents,
                                 partial || moved_only ? " in part" : "");
    }
    if (visible && !w.on_screen) {
        w.on_screen = true;
        request_repaint(std::chrono::milliseconds(0)); // so that its next frame knows it is seen
    }

    // The window's answers.
    bool closing = io.close_requested && !io.cancel_close;
    if (main) {
        std::lock_guard lk(waker_.state_->mu);
        if (waker_.state_->ending) closing = true;
    }
    for (WinCmd c : io.commands) {
        switch (c) {
        case WinCmd::Show:
            SDL_ShowWindow(w.window);
            break;
        case WinCmd::Hide:
            SDL_HideWindow(w.window);
            break;
        case WinCmd::Focus:
            SDL_RaiseWindow(w.window);
            break;
        case WinCmd::Minimize:
            SDL_MinimizeWindow(w.window);
            break;
        case WinCmd::Close:
            closing = true;
            break;
        case WinCmd::Screenshot:
            w.screenshot_wanted = true;
            request_repaint(std::chrono::milliseconds(0));
            break;
        case WinCmd::EnterFullscreen:
            SDL_SetWindowFullscreen(w.window, SDL_WINDOW_FULLSCREEN_DESKTOP);
            break;
        case WinCmd::LeaveFullscreen:
            SDL_SetWindowFullscreen(w.window, 0);
            break;
        }
    }
    if (io.set_size) SDL_SetWindowSize(w.window, io.set_size->first, io.set_size->second);
    if (io.set_position) SDL_SetWindowPosition(w.window, io.set_position->first, io.set_position->second);
    if (io.set_size || io.set_position) fit_window(w.window, w.spec); // a wider window may pass the edge
    if (main && closing) quit_ = true;

    ImGui::SetCurrentContext(prev == w.imgui ? w.imgui : prev);
    if (!main && main_) SDL_GL_MakeCurrent(main_->window, main_->gl);
    return {};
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

Result<> Shell::run(const Creator& create) {
    Frame frame = create(*this);
    SDL_Event e;
    while (!quit_) {
        // Sleep until an event or the earliest requested frame.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ ? *deadline_ - std::chrono::steady_clock::now() : NEVER);
        bool got = false;
        if (wait.count() > 0) {
            got = SDL_WaitEventTimeout(&e, static_cast<int>(std::min<long long>(wait.count(), 1 << 30))) == 1;
            if (got) got = route(e);
        }
        while (SDL_PollEvent(&e))
            got = route(e) || got;
        settle_typed();
        if (!got && (!deadline_ || std::chrono::steady_clock::now() < *deadline_)) continue;
        deadline_.reset();

        for (auto& o : others_)
            o->used = false;
        for (Floating& f : floating_)
            f.used = false;
        auto drawn = draw(
            *main_, [&](WindowIo& io) { frame(*this, io); }, true);
        if (!drawn) return drawn;
        // Windows no frame asked for go away.
        std::erase_if(others_, [](const auto& o) { return !o->used; });
        std::erase_if(floating_, [](const Floating& f) { return !f.used; });
        const bool main_seen = main_->on_screen && !(SDL_GetWindowFlags(main_->window) &
                                                     (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN));
        for (Floating& f : floating_)
            if (main_seen && !f.on_screen) {
                f.on_screen = true;
                request_repaint(std::chrono::milliseconds(0));
            }
        SDL_GL_MakeCurrent(main_->window, main_->gl);
        ImGui::SetCurrentContext(main_->imgui);
        // Characters this frame drew that the atlas lacked are in it for the next one.
        if (refresh_fonts(*atlas_)) {
            const GLuint old = font_tex_;
            glDeleteTextures(1, &old);
            font_tex_ = alpha_font_texture(*atlas_);
            request_repaint(std::chrono::milliseconds(0));
        }
        if (font_tex_)
            atlas_->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_tex_)));
    }
    return {};
}

} // namespace gui
