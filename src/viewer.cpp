#include "viewer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include <SDL.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app.hpp"
#include "util/log.hpp"

namespace viewer {

namespace asio = boost::asio;

// ---- wake-up ---------------------------------------------------------------------------------------

struct Proxy::State {
    std::mutex mu;
    bool alive = false;
    std::uint32_t type = 0;
};

bool Proxy::send() const {
    if (!state_) return false;
    // Held across the push so the loop cannot shut SDL down in between.
    std::lock_guard lk(state_->mu);
    if (!state_->alive) return false;
    SDL_Event e{};
    e.type = state_->type;
    return SDL_PushEvent(&e) == 1;
}

namespace {
std::atomic<bool> LOOP_BUILT{false};
}

Result<std::unique_ptr<EventLoop>> EventLoop::build() {
    if (LOOP_BUILT.exchange(true))
        return util::fail("the viewer's event loop can be built only once per process");
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        return util::fail("cannot start the window system: {}", SDL_GetError());
    const Uint32 type = SDL_RegisterEvents(1);
    if (type == static_cast<Uint32>(-1)) {
        SDL_Quit();
        return util::fail("cannot register the viewer's wake-up event: {}", SDL_GetError());
    }
    std::unique_ptr<EventLoop> loop(new EventLoop());
    loop->proxy_.state_ = std::make_shared<Proxy::State>();
    loop->proxy_.state_->type = type;
    loop->proxy_.state_->alive = true;
    return loop;
}

EventLoop::~EventLoop() {
    {
        std::lock_guard lk(proxy_.state_->mu);
        proxy_.state_->alive = false;
    }
    SDL_Quit();
}

std::uint32_t EventLoop::user_event_type() const {
    return proxy_.state_->type;
}

// ---- input mapping ---------------------------------------------------------------------------------

std::int32_t pointer_axis(double p, std::uint32_t extent) {
    if (std::isnan(p) || extent == 0) return 0;
    const double v = std::clamp(p / static_cast<double>(extent), 0.0, 1.0);
    return static_cast<std::int32_t>(v * 65535.0);
}

input::MouseMove map_pointer(double px, double py, std::uint32_t w, std::uint32_t h) {
    return input::MouseMove{pointer_axis(px, w), pointer_axis(py, h)};
}

std::optional<input::InputEvent> map_button(Button b, bool down) {
    switch (b) {
    case Button::Left:
        return input::MouseButton{0, down};
    case Button::Right:
        return input::MouseButton{1, down};
    case Button::Middle:
        return input::MouseButton{2, down};
    default:
        return std::nullopt;
    }
}

namespace {
std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}
} // namespace

std::optional<input::InputEvent> map_wheel(double amount, WheelUnit unit) {
    const std::int32_t dy = saturate_i32(unit == WheelUnit::Lines ? amount : amount / 20.0);
    if (dy == 0) return std::nullopt;
    return input::Scroll{dy};
}

namespace {
const char* named_key(std::int32_t sym) {
    switch (sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return "Enter";
    case SDLK_TAB:
        return "Tab";
    case SDLK_SPACE:
        return "Space";
    case SDLK_DOWN:
        return "ArrowDown";
    case SDLK_LEFT:
        return "ArrowLeft";
    case SDLK_RIGHT:
        return "ArrowRight";
    case SDLK_UP:
        return "ArrowUp";
    case SDLK_END:
        return "End";
    case SDLK_HOME:
        return "Home";
    case SDLK_BACKSPACE:
        return "Backspace";
    case SDLK_DELETE:
        return "Delete";
    case SDLK_ESCAPE:
        return "Escape";
    default:
        return nullptr;
    }
}
} // namespace

std::optional<input::InputEvent> map_key(std::int32_t sym, bool down, bool ctrl, bool shift) {
    if (const char* name = named_key(sym)) return input::KeyNamed{name, down};
    // SDL drops the control characters that Ctrl combinations produce, so the key itself tells.
    if (down && ctrl && sym > ' ' && sym < 127) {
        char c = static_cast<char>(sym);
        if (shift && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return input::Text{std::string(1, c)};
    }
    return std::nullopt;
}

std::optional<input::InputEvent> map_text(std::string_view text, bool ctrl) {
    if (text.empty() || text == " " || ctrl) return std::nullopt;
    return input::Text{std::string(text)};
}

// ---- drawing -----------------------------------------------------------------------------------------

namespace {

// Per output position: the first source index and its weights, which sum to 1.
struct Taps {
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weight;
};

Taps triangle_taps(std::uint32_t src, std::uint32_t dst) {
    Taps t;
    t.start.resize(dst);
    t.count.resize(dst);
    t.offset.resize(dst);
    const double ratio = static_cast<double>(src) / dst;
    // The support widens when shrinking, so every source pixel contributes.
    const double scale = std::max(ratio, 1.0);
    for (std::uint32_t x = 0; x < dst; ++x) {
        const double centre = (x + 0.5) * ratio;
        const auto left = static_cast<std::int64_t>(
            std::clamp(std::floor(centre - scale), 0.0, static_cast<double>(src - 1)));
        auto right = static_cast<std::int64_t>(std::ceil(centre + scale));
        right = std::clamp<std::int64_t>(right, left + 1, src);
        t.start[x] = static_cast<std::uint32_t>(left);
        t.offset[x] = t.weight.size();
        double sum = 0;
        const std::size_t first = t.weight.size();
        for (std::int64_t i = left; i < right; ++i) {
            const double d = std::abs((i + 0.5 - centre) / scale);
            const double w = d < 1.0 ? 1.0 - d : 0.0;
            t.weight.push_back(static_cast<float>(w));
            sum += w;
        }
        if (sum > 0)
            for (std::size_t k = first; k < t.weight.size(); ++k)
                t.weight[k] = static_cast<float>(t.weight[k] / sum);
        t.count[x] = static_cast<std::uint32_t>(right - left);
    }
    return t;
}

std::uint32_t to_byte(float v) {
    return static_cast<std::uint32_t>(std::clamp(std::lround(v), 0L, 255L));
}

} // namespace

void resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                    std::size_t pitch, std::uint32_t dw, std::uint32_t dh) {
    if (dw == 0 || dh == 0) return;
    if (sw == 0 || sh == 0) {
        for (std::uint32_t y = 0; y < dh; ++y)
            std::fill_n(dst + y * pitch, dw, 0u);
        return;
    }
    const Taps hx = triangle_taps(sw, dw);
    const Taps vy = triangle_taps(sh, dh);
    // Horizontal pass into sh rows of dw RGB floats; alpha is dropped, so it is never computed.
    std::vector<float> mid(static_cast<std::size_t>(sh) * dw * 3);
    for (std::uint32_t y = 0; y < sh; ++y) {
        const std::uint8_t* row = rgba + static_cast<std::size_t>(y) * sw * 4;
        float* out = mid.data() + static_cast<std::size_t>(y) * dw * 3;
        for (std::uint32_t x = 0; x < dw; ++x) {
            float r = 0, g = 0, b = 0;
            const float* w = hx.weight.data() + hx.offset[x];
            const std::uint8_t* p = row + static_cast<std::size_t>(hx.start[x]) * 4;
            for (std::uint32_t k = 0; k < hx.count[x]; ++k, p += 4) {
                r += w[k] * p[0];
                g += w[k] * p[1];
                b += w[k] * p[2];
            }
            out[x * 3] = r;
            out[x * 3 + 1] = g;
            out[x * 3 + 2] = b;
        }
    }
    for (std::uint32_t y = 0; y < dh; ++y) {
        std::uint32_t* out = dst + y * pitch;
        const float* w = vy.weight.data() + vy.offset[y];
        for (std::uint32_t x = 0; x < dw; ++x) {
            float r = 0, g = 0, b = 0;
            const float* p = mid.data() + (static_cast<std::size_t>(vy.start[y]) * dw + x) * 3;
            for (std::uint32_t k = 0; k < vy.count[y]; ++k, p += static_cast<std::size_t>(dw) * 3) {
                r += w[k] * p[0];
                g += w[k] * p[1];
                b += w[k] * p[2];
            }
            out[x] = (to_byte(r) << 16) | (to_byte(g) << 8) | to_byte(b);
        }
    }
}

void draw_slot(const FrameSlot& slot, std::uint32_t* dst, std::size_t pitch, std::uint32_t w,
               std::uint32_t h) {
    if (w == 0 || h == 0) return;
    // The lock stays held until the last pixel is written, so the decoder cannot swap the picture
    // under the scaler.
    slot.read([&](const std::optional<RgbaFrame>& frame) {
        if (!frame) {
            for (std::uint32_t y = 0; y < h; ++y)
                std::fill_n(dst + y * pitch, w, FILL_XRGB);
            return;
        }
        const std::uint64_t need = 4ull * frame->width * frame->height;
        if (frame->rgba.size() < need) return;
        resize_to_xrgb(frame->rgba.data(), frame->width, frame->height, dst, pitch, w, h);
    });
}

// ---- the window ----------------------------------------------------------------------------------------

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
    window_ =
        SDL_CreateWindow(std::string(WINDOW_TITLE).c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         static_cast<int>(size_.w), static_cast<int>(size_.h), SDL_WINDOW_RESIZABLE);
    if (!window_) {
        util::logger("quillmaren::viewer")->error("create window: {}", SDL_GetError());
        return false;
    }
    refresh_size();
    surface_ = SDL_GetWindowSurface(window_);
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
    switch (e.type) {
    case SDL_QUIT:
        return false;
    case SDL_WINDOWEVENT:
        switch (e.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            refresh_size();
            redraw_ = window_ != nullptr;
            break;
        case SDL_WINDOWEVENT_EXPOSED:
            redraw_ = window_ != nullptr;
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
        Button b = Button::Other;
        switch (e.button.button) {
        case SDL_BUTTON_LEFT:
            b = Button::Left;
            break;
        case SDL_BUTTON_RIGHT:
            b = Button::Right;
            break;
        case SDL_BUTTON_MIDDLE:
            b = Button::Middle;
            break;
        case SDL_BUTTON_X1:
            b = Button::Back;
            break;
        case SDL_BUTTON_X2:
            b = Button::Forward;
            break;
        default:
            break;
        }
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
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const Uint16 mod = e.key.keysym.mod;
        const bool shift = ((mod & KMOD_SHIFT) != 0) != ((mod & KMOD_CAPS) != 0);
        if (auto ev = map_key(e.key.keysym.sym, e.type == SDL_KEYDOWN, (mod & KMOD_CTRL) != 0, shift))
            send(std::move(*ev));
        return true;
    }
    case SDL_TEXTINPUT:
        if (auto ev = map_text(e.text.text, (SDL_GetModState() & KMOD_CTRL) != 0)) send(std::move(*ev));
        return true;
    default:
        return true;
    }
}

void ViewerApp::redraw_if_requested() {
    if (!redraw_) return;
    redraw_ = false;
    draw();
}

void ViewerApp::draw() {
    if (!window_ || !surface_) return;
    // The surface is replaced after a resize; SDL hands out the current one.
    SDL_Surface* s = SDL_GetWindowSurface(window_);
    if (!s) return;
    surface_ = s;
    const std::uint32_t w = size_.w, h = size_.h;
    if (static_cast<std::uint32_t>(s->w) != w || static_cast<std::uint32_t>(s->h) != h) return;
    if (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0) return;
    if (s->format->format == SDL_PIXELFORMAT_XRGB8888 && s->pitch % 4 == 0) {
        draw_slot(frame_, static_cast<std::uint32_t*>(s->pixels), static_cast<std::size_t>(s->pitch) / 4, w,
                  h);
    } else {
        scratch_.assign(static_cast<std::size_t>(w) * h, 0);
        draw_slot(frame_, scratch_.data(), w, w, h);
        SDL_ConvertPixels(static_cast<int>(w), static_cast<int>(h), SDL_PIXELFORMAT_XRGB8888, scratch_.data(),
                          static_cast<int>(w * 4), s->format->format, s->pixels, s->pitch);
    }
    if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
    SDL_UpdateWindowSurface(window_);
}

boost::asio::awaitable<void> controller_task(ControllerTask task, config::Config cfg, std::uint64_t target,
                                             Proxy proxy, FrameSlot slot,
                                             util::ChannelPtr<input::InputEvent> input) {
    auto r = co_await task(std::move(cfg), target, std::move(proxy), std::move(slot), std::move(input));
    // The window is not told; it stays open with the last picture.
    if (!r) util::logger("quillmaren")->error("controller failed: {}", r.error().chain());
}

} // namespace viewer

Result<> run_viewer(config::Config cfg, std::uint64_t target, util::Runtime& rt,
                    viewer::ControllerTask task) {
    namespace asio = boost::asio;
    auto loop = viewer::EventLoop::build();
    if (!loop) return std::unexpected(loop.error());
    viewer::Proxy proxy = (*loop)->proxy();
    FrameSlot slot;
    auto input = util::make_channel<input::InputEvent>(rt.executor());

    asio::co_spawn(rt.executor(),
                   viewer::controller_task(std::move(task), std::move(cfg), target, proxy, slot, input),
                   asio::detached);

    Result<> status;
    {
        viewer::ViewerApp app(slot, input, (*loop)->user_event_type());
        if (app.resumed()) {
            SDL_Event e;
            for (bool go = true; go;) {
                if (SDL_WaitEvent(&e) == 0) {
                    status = util::fail("the viewer's event loop failed: {}", SDL_GetError());
                    break;
                }
                go = app.handle(e);
                while (go && SDL_PollEvent(&e))
                    go = app.handle(e);
                if (go) app.redraw_if_requested();
            }
        }
    }
    loop->reset();
    return status;
}

Result<> run_viewer(config::Config cfg, std::uint64_t target, util::Runtime& rt) {
    return run_viewer(std::move(cfg), target, rt,
                      [&rt](config::Config c, std::uint64_t t, viewer::Proxy p, FrameSlot f,
                            util::ChannelPtr<input::InputEvent> in) {
                          return app::run_controller(std::move(c), t, std::move(p), std::move(f),
                                                     std::move(in), rt);
                      });
}
