#include "view/viewer.hpp"

#include <algorithm>
#include <csignal>

#include <SDL.h>
#include <SDL_syswm.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/window_hints.hpp"
#include "platform/x11/gl_probe.hpp"
#include "platform/x11/shortcut_keys.hpp"
#include "util/held_request.hpp"
#include "util/log.hpp"

namespace viewer {

ViewerApp::ViewerApp(FrameSlot frame, util::ChannelPtr<input::InputEvent> input, std::uint32_t user_event)
    : frame_(std::move(frame)), input_(std::move(input)), user_event_(user_event) {}

ViewerApp::~ViewerApp() {
    if (window_) SDL_DestroyWindow(window_);
    // This was the only sender.
    if (input_) input_->close();
}

void ViewerApp::send(input::InputEvent ev) {
    if (input_) input_->send(std::move(ev)); // a closed channel drops it
}

bool ViewerApp::resumed() {
    if (window_) return true;
    // With only a software rasteriser for GL, SDL's default of presenting the surface through a GL
    // texture costs a second copy of every picture plus the rasteriser's threads and memory; the
    // plain framebuffer goes to the X server directly. The environment's own choice stands.
    if (!platform::x11::hardware_gl_likely()) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    window_ =
        SDL_CreateWindow(std::string(WINDOW_TITLE).c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         static_cast<int>(size_.w), static_cast<int>(size_.h), SDL_WINDOW_RESIZABLE);
    if (!window_) {
        util::logger("quillmaren::viewer")->error("create window: {}", SDL_GetError());
        return false;
    }
    // The title holds a dash outside ASCII: under a non-UTF-8 locale SDL leaves out its EWMH name and
    // the window manager shows the bytes as Latin-1.
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11)
        platform::set_utf8_title(info.info.x11.display, info.info.x11.window,
                                 std::string(WINDOW_TITLE).c_str());
    refresh_size();
    surface_ = SDL_GetWindowSurface(window_);
    // Each X event comes just before the toolkit's own of it: the state of a key press tells a
    // shortcut from typing.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    return true;
}

void ViewerApp::refresh_size() {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    size_.w = static_cast<std::uint32_t>(std::max(w, 1));
    size_.h = static_cast<std::uint32_t>(std::max(h, 1));
}

bool ViewerApp::handle(const SDL_Event& e) {
    if (e.type == user_event_) {
        if (window_) redraw_ = true;
        return true;
    }
    // Any other reason to draw (a resize, an exposure) draws whatever the surface shows.
    switch (e.type) {
    case SDL_QUIT:
        return false;
    case SDL_WINDOWEVENT:
        switch (e.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            refresh_size();
            redraw_ = full_redraw_ = window_ != nullptr;
            break;
        case SDL_WINDOWEVENT_EXPOSED:
            redraw_ = full_redraw_ = window_ != nullptr;
            break;
        case SDL_WINDOWEVENT_CLOSE:
            return false;
        default:
            break;
        }
        return true;
    case SDL_MOUSEMOTION: {
        // Motion comes in window units; the mapping wants physical pixels.
        int lw = 0, lh = 0;
        if (window_) SDL_GetWindowSize(window_, &lw, &lh);
        const double sx = lw > 0 ? static_cast<double>(size_.w) / lw : 1.0;
        const double sy = lh > 0 ? static_cast<double>(size_.h) / lh : 1.0;
        send(map_pointer(e.motion.x * sx, e.motion.y * sy, size_.w, size_.h));
        return true;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const Button b = sdl_button(e.button.button);
        if (auto ev = map_button(b, e.type == SDL_MOUSEBUTTONDOWN)) send(std::move(*ev));
        return true;
    }
    case SDL_MOUSEWHEEL: {
        double amount = e.wheel.preciseY;
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) amount = -amount;
        // X11 reports whole and fractional lines only; the pixel form never arrives here.
        if (auto ev = map_wheel(amount, WheelUnit::Lines)) send(std::move(*ev));
        return true;
    }
    case SDL_SYSWMEVENT:
        shortcut_ = false;
        if (e.syswm.msg && e.syswm.msg->subsystem == SDL_SYSWM_X11) {
            const XEvent& x = e.syswm.msg->msg.x11.event;
            if (x.type == KeyPress) shortcut_ = platform::x11::shortcut_held(x.xkey.display, x.xkey.state);
        }
        return true;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        if (auto ev = map_key(e.key.keysym.sym, e.type == SDL_KEYDOWN)) send(std::move(*ev));
        return true;
    case SDL_TEXTINPUT:
        if (auto ev = map_text(e.text.text, shortcut_)) send(std::move(*ev));
        return true;
    default:
        return true;
    }
}

void ViewerApp::redraw_if_requested() {
    if (!redraw_) return;
    redraw_ = false;
    // Only new pictures asked for it: one that shows what the window shows already is not drawn.
    const bool unless_shown = !full_redraw_;
    full_redraw_ = false;
    draw(unless_shown);
}

void ViewerApp::draw(bool unless_shown) {
    if (!window_ || !surface_) return;
    if (SDL_Surface* s = painter_.paint(window_, frame_, size_.w, size_.h, unless_shown)) surface_ = s;
}

boost::asio::awaitable<void> controller_task(ControllerTask task, config::Config cfg, std::uint64_t target,
                                             Proxy proxy, FrameSlot slot,
                                             util::ChannelPtr<input::InputEvent> input) {
    auto r = co_await task(std::move(cfg), target, std::move(proxy), std::move(slot), std::move(input));
    // The window is not told; it stays open with the last picture.
    if (!r) {
        auto log = util::logger("quillmaren");
        log->error("controller failed: {}", r.error().message());
        log->debug("controller failure chain: {}", r.error().chain());
    }
}

} // namespace viewer

Result<> run_viewer(config::Config cfg, std::uint64_t target, util::Runtime& rt,
                    viewer::ControllerTask task) {
    namespace asio = boost::asio;
    // SIGTERM and SIGINT close the window as its user would, caught before the window system starts,
    // which then leaves them to us. Its own handler only marks them, on whichever thread the kernel
    // picked, and wakes the window only when that thread was the window's: a window with nothing new
    // to draw (its host gone) slept through them. A quit event wakes it from any thread.
    auto quit = std::make_shared<util::HeldRequest>();
    asio::signal_set signals(rt.executor(), SIGTERM, SIGINT);
    signals.async_wait([quit](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        util::logger("quillmaren::viewer")->info("{}: closing", sig == SIGINT ? "interrupted" : "terminated");
        quit->ask();
    });
    auto loop = viewer::EventLoop::build();
    if (!loop) return std::unexpected(loop.error());
    viewer::Proxy proxy = (*loop)->proxy();
    quit->attach([proxy] { proxy.quit(); });
    // The window converts and scales the decoder's planar pictures in one pass.
    FrameSlot slot(true);
    auto input = util::make_channel<input::InputEvent>(rt.executor());

    asio::co_spawn(rt.executor(),
                   viewer::controller_task(std::move(task), std::move(cfg), target, proxy, slot, input),
                   asio::detached);

    Result<> status;
    {
        viewer::ViewerApp app(slot, input, (*loop)->user_event_type());
        if (app.resumed())
            status = (*loop)->run([&](const SDL_Event& e) { return app.handle(e); },
                                  [&] { app.redraw_if_requested(); });
    }
    loop->reset();
    return status;
}
