#include "gui/shell.hpp"

#include <cstdio>

#include <SDL.h>
#include <SDL_syswm.h>
#include <imgui.h>
#include <imgui_impl_opengl3_loader.h>

#include "gui/look.hpp"
#include "gui/painters.hpp"
#include "gui/shell_native.hpp"
#include "gui/xdnd.hpp"
#include "platform/x11/key_watch.hpp"
#include "platform/x11/main_window_x.hpp"
#include "platform/x11/shortcut_keys.hpp"
#include "util/log.hpp"

namespace gui {

namespace {
constexpr auto NEVER = std::chrono::hours(24);
} // namespace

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
        key_x_window_ = 0;
        if (e.syswm.msg && e.syswm.msg->subsystem == SDL_SYSWM_X11) {
            const XEvent& x = e.syswm.msg->msg.x11.event;
            if (x.type == KeyPress || x.type == KeyRelease) key_x_window_ = x.xkey.window;
            if (x.type == KeyPress) {
                note_press({x.xkey.display, x.xkey.window, x.xkey.keycode, x.xkey.state, x.xkey.time});
            } else if (x.type == ButtonPress) {
                Native* w = native_of(x.xbutton.window);
                if (w && SDL_GetKeyboardFocus() != w->window &&
                    platform::x11::take_focus_unmanaged(x.xbutton.display, x.xbutton.window))
                    keys_log()->debug("a press in {} takes the keyboard: no window manager gives it",
                                      w->spec.id.empty() ? std::string("the main window") : w->spec.id);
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
    // Keys the X server gave a window of ours that the toolkit does not count as focused: with no
    // window manager they go to the window under the pointer, and a click's focus may come after
    // keys the toolkit has read already. They are that window's.
    const bool keyboard = e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_TEXTINPUT;
    if (!target && id == 0 && keyboard) target = native_of(key_x_window_);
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

void Shell::note_press(const PressedKey& k) {
    // A shortcut types nothing, in a field here or on the remote PC: the toolkit's text event of the
    // press is dropped. Its flags cannot tell Alt from AltGr; the press's X state can.
    if (platform::x11::shortcut_held(static_cast<Display*>(k.display), k.state)) {
        keys_log()->debug("key {} at {}: a shortcut, no text", k.keycode, k.time);
        typed_ = Typed{k.x_window, ""};
        return;
    }
    if (!keys_) return;
    auto text = keys_->typed(k.keycode, k.time);
    keys_log()->debug("key {} at {}: {}", k.keycode, k.time,
                      text ? "typed \"" + *text + "\"" : std::string("as the toolkit reads it"));
    if (text) typed_ = Typed{k.x_window, *text};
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

Result<> Shell::run(const Creator& create) {
    Frame frame = create(*this);
    SDL_Event e;
    while (!quit_) {
        // Sleep until an event or the earliest requested frame, in whole milliseconds rounded up: cut
        // down, the last fraction of one before each frame was spent polling, hundreds of times a second.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(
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
        // The context current stays for the next frame's uploads, unless it went with its window.
        if (!SDL_GL_GetCurrentContext()) SDL_GL_MakeCurrent(main_->window, main_->gl);
        ImGui::SetCurrentContext(main_->imgui);
        // Characters this frame drew that the atlas lacked are in it for the next one.
        if (refresh_fonts(*atlas_)) {
            SDL_GL_MakeCurrent(main_->window, main_->gl);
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
