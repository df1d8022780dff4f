#include "view/viewer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <SDL.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

using Lanes = Scaler::Lanes;
constexpr std::uint32_t NO_ROW = std::numeric_limits<std::uint32_t>::max();

} // namespace

void Scaler::Axis::build(std::uint32_t s, std::uint32_t d) {
    if (src == s && dst == d) return;
    std::vector<std::uint32_t> first(d), count(d);
    std::vector<float> w;
    const double ratio = static_cast<double>(s) / d;
    // The support widens when shrinking, so every source pixel contributes.
    const double scale = std::max(ratio, 1.0);
    for (std::uint32_t x = 0; x < d; ++x) {
        const double centre = (x + 0.5) * ratio;
        const auto left = static_cast<std::int64_t>(
            std::clamp(std::floor(centre - scale), 0.0, static_cast<double>(s - 1)));
        auto right = static_cast<std::int64_t>(std::ceil(centre + scale));
        right = std::clamp<std::int64_t>(right, left + 1, s);
        const std::size_t from = w.size();
        double sum = 0;
        for (std::int64_t i = left; i < right; ++i) {
            const double dist = std::abs((i + 0.5 - centre) / scale);
            const double v = dist < 1.0 ? 1.0 - dist : 0.0;
            w.push_back(static_cast<float>(v));
            sum += v;
        }
        if (sum > 0)
            for (std::size_t k = from; k < w.size(); ++k)
                w[k] = static_cast<float>(w[k] / sum);
        first[x] = static_cast<std::uint32_t>(left);
        count[x] = static_cast<std::uint32_t>(right - left);
    }
    taps = d ? *std::max_element(count.begin(), count.end()) : 0;
    start.assign(d, 0);
    weight.assign(static_cast<std::size_t>(d) * taps, Lanes{});
    // Padding goes after the real taps, or before them at the far edge. Adding a zero term leaves a
    // sum as it was, so the padded filter gives exactly the unpadded one's results.
    std::size_t from = 0;
    for (std::uint32_t x = 0; x < d; ++x) {
        std::uint64_t st = first[x];
        std::uint64_t pad = 0;
        if (st + taps > s) {
            pad = st + taps - s;
            st = s - taps;
        }
        start[x] = static_cast<std::uint32_t>(st);
        Lanes* out = weight.data() + static_cast<std::size_t>(x) * taps + pad;
        for (std::uint32_t k = 0; k < count[x]; ++k) {
            const float v = w[from + k];
            out[k] = Lanes{v, v, v, v};
        }
        from += count[x];
    }
    src = s;
    dst = d;
}

namespace {

// The tap loops, with the count fixed for the common small supports (0: as the axis says) so the
// compiler unrolls them and keeps a row's weights in registers.

template <std::uint32_t N> void filter_across(const Lanes* line, const Scaler::Axis& a, Lanes* out) {
    const std::uint32_t taps = N ? N : a.taps;
    const Lanes* w = a.weight.data();
    for (std::uint32_t x = 0; x < a.dst; ++x, w += taps) {
        const Lanes* p = line + a.start[x];
        Lanes sum = {};
        for (std::uint32_t k = 0; k < taps; ++k)
            sum += w[k] * p[k];
        out[x] = sum;
    }
}

// lround of each channel clamped to a byte, as a 0RGB word. Truncating and then rounding up on the
// exact fraction gives lround's halves away from zero for the non-negative sums the filter makes.
std::uint32_t to_xrgb(Lanes v) {
    using Ints = std::int32_t __attribute__((vector_size(16)));
    using Bytes = std::uint8_t __attribute__((vector_size(4)));
    const Lanes zero = {}, top = {255.0f, 255.0f, 255.0f, 255.0f}, half = {0.5f, 0.5f, 0.5f, 0.5f};
    v = v > zero ? v : zero;
    v = v < top ? v : top;
    Ints i = __builtin_convertvector(v, Ints);
    i -= (v - __builtin_convertvector(i, Lanes)) >= half;
    const Bytes b = __builtin_convertvector(i, Bytes);
    std::uint32_t word;
    std::memcpy(&word, &b, sizeof word);
    return word;
}

// The same for four pixels; the saturating packs do the clamping.
void to_xrgb4(const Lanes* v, std::uint32_t* out) {
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    __m128i i[4];
    for (int n = 0; n < 4; ++n) {
        const __m128 f = v[n];
        const __m128i t = _mm_cvttps_epi32(f);
        const __m128 frac = _mm_sub_ps(f, _mm_cvtepi32_ps(t));
        i[n] = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(frac, half)));
    }
    const __m128i words = _mm_packus_epi16(_mm_packs_epi32(i[0], i[1]), _mm_packs_epi32(i[2], i[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words);
#else
    for (int n = 0; n < 4; ++n)
        out[n] = to_xrgb(v[n]);
#endif
}

template <std::uint32_t N>
void combine_down(const Lanes* const* rows, const Lanes* weights, std::uint32_t taps_given,
                  std::uint32_t* out, std::uint32_t dw) {
    const std::uint32_t taps = N ? N : taps_given;
    const auto pixel = [&](std::uint32_t x) {
        Lanes sum = {};
        for (std::uint32_t k = 0; k < taps; ++k)
            sum += weights[k] * rows[k][x];
        return sum;
    };
    std::uint32_t x = 0;
    for (; x + 4 <= dw; x += 4) {
        const Lanes four[4] = {pixel(x), pixel(x + 1), pixel(x + 2), pixel(x + 3)};
        to_xrgb4(four, out + x);
    }
    for (; x < dw; ++x)
        out[x] = to_xrgb(pixel(x));
}

template <template <std::uint32_t> class F, typename... A> void with_taps(std::uint32_t taps, A&&... args) {
    switch (taps) {
    case 2:
        return F<2>::run(args...);
    case 3:
        return F<3>::run(args...);
    case 4:
        return F<4>::run(args...);
    case 5:
        return F<5>::run(args...);
    case 6:
        return F<6>::run(args...);
    default:
        return F<0>::run(args...);
    }
}

template <std::uint32_t N> struct FilterAcross {
    static void run(const Lanes* line, const Scaler::Axis& a, Lanes* out) { filter_across<N>(line, a, out); }
};

template <std::uint32_t N> struct CombineDown {
    static void run(const Lanes* const* rows, const Lanes* weights, std::uint32_t taps, std::uint32_t* out,
                    std::uint32_t dw) {
        combine_down<N>(rows, weights, taps, out, dw);
    }
};

} // namespace

void Scaler::filter_row(const std::uint8_t* row, Lanes* out) {
    Lanes* line = line_.data();
    std::uint32_t i = 0;
#if defined(__SSE2__)
    // Four pixels at a time: widened to 32 bits, turned to blue, green, red, alpha and alpha cleared.
    const __m128i zero = _mm_setzero_si128();
    const __m128i colour = _mm_set_epi32(0, -1, -1, -1);
    for (; i + 4 <= across_.src; i += 4, row += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
        const __m128i px[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                               _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
        for (int n = 0; n < 4; ++n)
            line[i + n] =
                _mm_cvtepi32_ps(_mm_and_si128(_mm_shuffle_epi32(px[n], _MM_SHUFFLE(3, 0, 1, 2)), colour));
    }
#endif
    using Bytes = std::uint8_t __attribute__((vector_size(4)));
    for (; i < across_.src; ++i, row += 4) {
        Bytes px;
        std::memcpy(&px, row, sizeof px);
        // Alpha is dropped here: the zero lane stays zero through both passes.
        line[i] = __builtin_convertvector(__builtin_shufflevector(px, Bytes{}, 2, 1, 0, 4), Lanes);
    }
    with_taps<FilterAcross>(across_.taps, line, across_, out);
}

void Scaler::resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                            std::size_t pitch, std::uint32_t dw, std::uint32_t dh) {
    if (dw == 0 || dh == 0) return;
    if (sw == 0 || sh == 0) {
        for (std::uint32_t y = 0; y < dh; ++y)
            std::fill_n(dst + y * pitch, dw, 0u);
        return;
    }
    const std::size_t src_row = static_cast<std::size_t>(sw) * 4;
    if (sw == dw && sh == dh) {
        // The filter keeps every pixel at the same size.
        for (std::uint32_t y = 0; y < dh; ++y) {
            const std::uint8_t* p = rgba + y * src_row;
            std::uint32_t* out = dst + y * pitch;
            for (std::uint32_t x = 0; x < dw; ++x, p += 4)
                out[x] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
        return;
    }
    across_.build(sw, dw);
    down_.build(sh, dh);
    const std::uint32_t taps = down_.taps;
    line_.resize(sw);
    ring_.resize(static_cast<std::size_t>(taps) * dw);
    rows_.resize(taps);
    // The rows held are the last picture's.
    ring_row_.assign(taps, NO_ROW);

    // Horizontal pass row by row into a ring of the rows the current output row needs, then the
    // vertical pass over the ring; each source row is filtered once.
    for (std::uint32_t y = 0; y < dh; ++y) {
        const std::uint32_t base = down_.start[y];
        for (std::uint32_t k = 0; k < taps; ++k) {
            const std::uint32_t r = base + k;
            const std::uint32_t slot = r % taps;
            Lanes* mid = ring_.data() + static_cast<std::size_t>(slot) * dw;
            if (ring_row_[slot] != r) {
                filter_row(rgba + r * src_row, mid);
                ring_row_[slot] = r;
            }
            rows_[k] = mid;
        }
        with_taps<CombineDown>(taps, rows_.data(), down_.weight.data() + static_cast<std::size_t>(y) * taps,
                               taps, dst + y * pitch, dw);
    }
}

void resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                    std::size_t pitch, std::uint32_t dw, std::uint32_t dh) {
    Scaler scaler;
    scaler.resize_to_xrgb(rgba, sw, sh, dst, pitch, dw, dh);
}

void draw_slot(const FrameSlot& slot, std::uint32_t* dst, std::size_t pitch, std::uint32_t w,
               std::uint32_t h) {
    Scaler scaler;
    draw_slot(slot, scaler, dst, pitch, w, h);
}

void draw_slot(const FrameSlot& slot, Scaler& scaler, std::uint32_t* dst, std::size_t pitch, std::uint32_t w,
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
        scaler.resize_to_xrgb(frame->rgba.data(), frame->width, frame->height, dst, pitch, w, h);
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
        draw_slot(frame_, scaler_, static_cast<std::uint32_t*>(s->pixels),
                  static_cast<std::size_t>(s->pitch) / 4, w, h);
    } else {
        scratch_.assign(static_cast<std::size_t>(w) * h, 0);
        draw_slot(frame_, scaler_, scratch_.data(), w, w, h);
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
