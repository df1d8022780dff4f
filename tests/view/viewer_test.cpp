// The viewer window: the input mapping and drawing as pure functions, then the window itself on a
// private X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <boost/asio/awaitable.hpp>

#include "support/x11.hpp"
#include "view/viewer.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ViewerMapping, PointerIsClampedAndScaledTo65535) {
    struct Case {
        double px;
        std::int32_t want;
    };
    for (const Case& c : {Case{0, 0}, Case{640, 32767}, Case{1279, 65483}, Case{-5, 0}, Case{1300, 65535},
                          Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
        SCOPED_TRACE(c.px);
        EXPECT_EQ(viewer::pointer_axis(c.px, 1280), c.want);
    }
    EXPECT_EQ(viewer::map_pointer(640, 719, 1280, 720), (input::MouseMove{32767, 65443}));
}

TEST(ViewerMapping, ButtonsAndWheel) {
    using viewer::Button;
    EXPECT_EQ(viewer::map_button(Button::Left, true), input::InputEvent(input::MouseButton{0, true}));
    EXPECT_EQ(viewer::map_button(Button::Right, false), input::InputEvent(input::MouseButton{1, false}));
    EXPECT_EQ(viewer::map_button(Button::Middle, true), input::InputEvent(input::MouseButton{2, true}));
    EXPECT_FALSE(viewer::map_button(Button::Back, true));
    EXPECT_FALSE(viewer::map_button(Button::Forward, true));

    struct Case {
        double amount;
        viewer::WheelUnit unit;
        std::optional<std::int32_t> dy;
    };
    using U = viewer::WheelUnit;
    const Case cases[] = {
        {1, U::Lines, 1},
        {-1, U::Lines, -1},
        {3, U::Lines, 3},
        {0.5, U::Lines, std::nullopt},
        {-0.9, U::Lines, std::nullopt},
        {45, U::Pixels, 2},
        {-19, U::Pixels, std::nullopt},
        {1e12, U::Lines, std::numeric_limits<std::int32_t>::max()},
        {-1e12, U::Pixels, std::numeric_limits<std::int32_t>::min()},
        {std::numeric_limits<double>::quiet_NaN(), U::Lines, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        auto ev = viewer::map_wheel(c.amount, c.unit);
        ASSERT_EQ(ev.has_value(), c.dy.has_value());
        if (c.dy) {
            EXPECT_EQ(*ev, input::InputEvent(input::Scroll{*c.dy}));
        }
    }
}

TEST(ViewerMapping, KeysAndText) {
    using input::InputEvent;
    EXPECT_EQ(viewer::map_key(SDLK_RETURN, true, false, false), InputEvent(input::KeyNamed{"Enter", true}));
    EXPECT_EQ(viewer::map_key(SDLK_RETURN, false, false, false), InputEvent(input::KeyNamed{"Enter", false}));
    EXPECT_EQ(viewer::map_key(SDLK_KP_ENTER, true, false, false), InputEvent(input::KeyNamed{"Enter", true}));
    struct Named {
        SDL_Keycode sym;
        const char* name;
    };
    for (const Named& n :
         {Named{SDLK_TAB, "Tab"}, Named{SDLK_SPACE, "Space"}, Named{SDLK_DOWN, "ArrowDown"},
          Named{SDLK_LEFT, "ArrowLeft"}, Named{SDLK_RIGHT, "ArrowRight"}, Named{SDLK_UP, "ArrowUp"},
          Named{SDLK_END, "End"}, Named{SDLK_HOME, "Home"}, Named{SDLK_BACKSPACE, "Backspace"},
          Named{SDLK_DELETE, "Delete"}, Named{SDLK_ESCAPE, "Escape"}}) {
        EXPECT_EQ(viewer::map_key(n.sym, true, false, false), InputEvent(input::KeyNamed{n.name, true}))
            << n.name;
    }
    // Keys that send nothing; their characters come as text events.
    for (SDL_Keycode sym : {SDLK_LSHIFT, SDLK_RCTRL, SDLK_LALT, SDLK_CAPSLOCK, SDLK_F1, SDLK_F12, SDLK_PAGEUP,
                            SDLK_PAGEDOWN, SDLK_INSERT, SDLK_a, SDLK_1})
        EXPECT_FALSE(viewer::map_key(sym, true, false, false)) << sym;
    EXPECT_FALSE(viewer::map_key(SDLK_a, false, false, false));

    EXPECT_EQ(viewer::map_text("a", false), InputEvent(input::Text{"a"}));
    EXPECT_EQ(viewer::map_text("A", false), InputEvent(input::Text{"A"}));
    EXPECT_EQ(viewer::map_text("\xc3\xa9", false), InputEvent(input::Text{"\xc3\xa9"}));
    EXPECT_FALSE(viewer::map_text(" ", false)) << "Space goes out as a named key only";
    EXPECT_FALSE(viewer::map_text("", false));

    // Ctrl combinations carry no text event; the key gives the character, once.
    EXPECT_EQ(viewer::map_key(SDLK_c, true, true, false), InputEvent(input::Text{"c"}));
    EXPECT_EQ(viewer::map_key(SDLK_c, true, true, true), InputEvent(input::Text{"C"}));
    EXPECT_FALSE(viewer::map_key(SDLK_c, false, true, false));
    EXPECT_FALSE(viewer::map_text("1", true));
}

// ---- drawing ------------------------------------------------------------------------------------------

RgbaFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbaFrame f;
    f.width = w;
    f.height = h;
    f.rgba.resize(4ull * w * h);
    for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
        f.rgba[i] = r;
        f.rgba[i + 1] = g;
        f.rgba[i + 2] = b;
        f.rgba[i + 3] = 255;
    }
    return f;
}

TEST(ViewerDraw, SlotStatesTable) {
    constexpr std::uint32_t W = 64, H = 36;
    const std::uint32_t untouched = 0xdeadbe;
    struct Case {
        const char* name;
        std::optional<RgbaFrame> frame;
        std::uint32_t want; // every pixel
    };
    RgbaFrame shrt = solid(8, 8, 1, 2, 3);
    shrt.rgba.resize(shrt.rgba.size() - 1);
    RgbaFrame overflow; // 4*W*H overflows 32 bits; the buffer is short
    overflow.width = 70000;
    overflow.height = 70000;
    overflow.rgba.resize(16);
    const Case cases[] = {
        {"empty slot: fill colour", std::nullopt, viewer::FILL_XRGB},
        {"zero-size picture: black", RgbaFrame{{}, 0, 0}, 0},
        {"short buffer: unchanged", shrt, untouched},
        {"size overflowing 32 bits: unchanged", overflow, untouched},
        {"solid picture: alpha dropped", solid(10, 10, 200, 100, 50), (200u << 16) | (100u << 8) | 50u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSlot slot;
        if (c.frame) slot.store(*c.frame);
        std::vector<std::uint32_t> buf(W * H, untouched);
        viewer::draw_slot(slot, buf.data(), W, W, H);
        for (auto px : buf)
            ASSERT_EQ(px, c.want);
    }
}

TEST(ViewerDraw, ScalesToExactlyTheClientAreaWithoutBorders) {
    // Left half red, right half blue, 1920x1080 into 1280x720 (and a 4:3 picture stretched the same way).
    for (auto [sw, sh] : {std::pair{1920u, 1080u}, std::pair{1024u, 768u}}) {
        RgbaFrame f = solid(sw, sh, 0, 0, 255);
        for (std::uint32_t y = 0; y < sh; ++y)
            for (std::uint32_t x = 0; x < sw / 2; ++x) {
                f.rgba[(y * sw + x) * 4] = 255;
                f.rgba[(y * sw + x) * 4 + 2] = 0;
            }
        FrameSlot slot;
        slot.store(f);
        const std::uint32_t w = 1280, h = 720, pitch = 1300;
        std::vector<std::uint32_t> buf(pitch * h, 0x123456);
        viewer::draw_slot(slot, buf.data(), pitch, w, h);
        for (std::uint32_t y : {0u, 360u, 719u}) {
            EXPECT_EQ(buf[y * pitch + 0], 0xff0000u);
            EXPECT_EQ(buf[y * pitch + 600], 0xff0000u);
            EXPECT_EQ(buf[y * pitch + 700], 0x0000ffu);
            EXPECT_EQ(buf[y * pitch + 1279], 0x0000ffu);
            EXPECT_EQ(buf[y * pitch + 1280], 0x123456u) << "nothing beyond the row is written";
            // The seam is blended, not a hard jump: the filter averages when shrinking.
            const std::uint32_t seam = buf[y * pitch + 640];
            EXPECT_GT(seam >> 16, 0u);
            EXPECT_GT(seam & 0xff, 0u);
        }
    }
}

TEST(ViewerDraw, IdentitySizeKeepsEveryPixelAndShrinkingAverages) {
    RgbaFrame f = solid(4, 2, 0, 0, 0);
    for (std::size_t i = 0; i < 8; ++i)
        f.rgba[i * 4] = static_cast<std::uint8_t>(i * 30);
    std::vector<std::uint32_t> out(8);
    viewer::resize_to_xrgb(f.rgba.data(), 4, 2, out.data(), 4, 4, 2);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(out[i], static_cast<std::uint32_t>(i * 30) << 16);

    // A checkerboard shrunk by 4 is a uniform grey: every source pixel counts.
    RgbaFrame board = solid(64, 64, 0, 0, 0);
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            if ((x + y) % 2) board.rgba[(y * 64 + x) * 4 + 1] = 200;
    std::vector<std::uint32_t> small(16 * 16);
    viewer::resize_to_xrgb(board.rgba.data(), 64, 64, small.data(), 16, 16, 16);
    for (auto px : small) {
        const int g = static_cast<int>((px >> 8) & 0xff);
        EXPECT_NEAR(g, 100, 8);
    }
}

TEST(ViewerDraw, AKeptScalerMatchesAFreshOneAcrossSizeAndPictureChanges) {
    // One scaler through the sizes a window goes through: a new picture at the same sizes (also one
    // short enough for every row to stay held), a resized client area, a host that changes resolution,
    // a return to the first sizes, same-size and enlarging.
    struct Step {
        std::uint32_t sw, sh, dw, dh;
        std::uint8_t seed;
    };
    const Step steps[] = {
        {192, 108, 128, 72, 1}, {192, 108, 128, 72, 2}, {192, 108, 100, 90, 2}, {160, 120, 100, 90, 3},
        {192, 108, 128, 72, 4}, {128, 72, 128, 72, 5},  {37, 21, 128, 72, 6},   {1, 1, 3, 5, 7},
        {300, 2, 3, 1, 8},      {40, 3, 20, 2, 9},      {40, 3, 20, 2, 10},
    };
    viewer::Scaler kept;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message()
                     << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " #" << int{s.seed});
        RgbaFrame f = solid(s.sw, s.sh, 0, 0, 0);
        for (std::size_t i = 0; i < f.rgba.size(); ++i)
            f.rgba[i] = static_cast<std::uint8_t>((i * 2654435761u >> 7) + s.seed * 37u);
        std::vector<std::uint32_t> got(s.dw * s.dh, 1), want(s.dw * s.dh, 2);
        kept.resize_to_xrgb(f.rgba.data(), s.sw, s.sh, got.data(), s.dw, s.dw, s.dh);
        viewer::resize_to_xrgb(f.rgba.data(), s.sw, s.sh, want.data(), s.dw, s.dw, s.dh);
        const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first;
        ASSERT_TRUE(at == got.end()) << "first difference at pixel " << (at - got.begin());
    }
}

// ---- the window on a private X server --------------------------------------------------------------------

// The colour the server shows at (x, y) of the root window.
testx::Rgb root_pixel(Display* d, int x, int y) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {0, 0, 0};
    const unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<std::uint8_t>((p >> 16) & 0xff), static_cast<std::uint8_t>((p >> 8) & 0xff),
            static_cast<std::uint8_t>(p & 0xff)};
}

bool wait_pixel(Display* d, int x, int y, testx::Rgb want, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (root_pixel(d, x, y) == want) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void push_quit() {
    SDL_Event e{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
}

TEST(ViewerWindow, ShowsTheFillThenRedrawsOnAWakeUpAndForwardsInput) {
    testx::Xvfb x(1600, 900);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    util::Runtime rt{2, 1};
    std::atomic<bool> fill_seen{false}, picture_seen{false}, input_seen{false};
    Display* d = x.client();

    auto task = [&](config::Config, std::uint64_t target, viewer::Proxy proxy, FrameSlot slot,
                    util::ChannelPtr<input::InputEvent> in) -> boost::asio::awaitable<Result<>> {
        EXPECT_EQ(target, 42u);
        // Wherever the window is placed, it covers the middle of this screen.
        fill_seen = wait_pixel(d, 640, 360, {16, 20, 24});
        slot.store(solid(320, 180, 250, 10, 10));
        EXPECT_TRUE(proxy.send());
        picture_seen = wait_pixel(d, 640, 360, {250, 10, 10});
        x.warp_pointer(640, 360);
        auto ev = in->recv_blocking(5s);
        input_seen = ev && std::holds_alternative<input::MouseMove>(*ev);
        push_quit();
        co_return util::fail("session over");
    };
    auto r = run_viewer(config::Config{}, 42, rt, task);
    EXPECT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_TRUE(fill_seen);
    EXPECT_TRUE(picture_seen);
    EXPECT_TRUE(input_seen);

    // One event loop per process.
    auto again = run_viewer(config::Config{}, 42, rt, task);
    EXPECT_FALSE(again.has_value());
    rt.shutdown();
}

TEST(ViewerWindow, AFailedControllerLeavesTheWindowOpenAndALateWakeUpIsHarmless) {
    testx::Xvfb x(1600, 900);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    util::Runtime rt{2, 1};
    std::optional<viewer::Proxy> kept;
    std::atomic<bool> failed{false};
    auto task = [&](config::Config, std::uint64_t, viewer::Proxy proxy, FrameSlot,
                    util::ChannelPtr<input::InputEvent>) -> boost::asio::awaitable<Result<>> {
        kept = proxy;
        failed = true;
        co_return util::fail("registration failed");
    };
    std::thread closer([&] {
        for (int i = 0; i < 500 && !failed; ++i)
            std::this_thread::sleep_for(10ms);
        if (!failed) return;
        // The window still draws after the failure.
        EXPECT_TRUE(wait_pixel(x.client(), 640, 360, {16, 20, 24}));
        push_quit();
    });
    auto r = run_viewer(config::Config{}, 7, rt, task);
    closer.join();
    if (!r && !failed)
        GTEST_SKIP() << "needs a process of its own (ctest runs each case alone): " << r.error().chain();
    EXPECT_TRUE(r.has_value());
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->send()) << "after the loop has ended a wake-up does nothing";
    rt.shutdown();
}

} // namespace
