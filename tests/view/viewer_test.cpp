// The viewer window itself on a private X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log_capture.hpp"
#include "support/pictures.hpp"
#include "support/x11.hpp"
#include "view/viewer.hpp"

namespace {

using namespace std::chrono_literals;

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

// The EWMH names of the top-level windows: what a window manager shows in the title bar.
std::vector<std::string> window_titles(Display* d) {
    std::vector<std::string> titles;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return titles;
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    for (unsigned i = 0; i < n; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, rest = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, kids[i], name, 0, 1024, False, utf8, &type, &format, &count, &rest, &data) ==
                Success &&
            data) {
            titles.emplace_back(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
    }
    if (kids) XFree(kids);
    return titles;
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
        // The dash in the title must reach the title bar as UTF-8, whatever the locale.
        const auto titles = window_titles(d);
        EXPECT_NE(std::find(titles.begin(), titles.end(), std::string(viewer::WINDOW_TITLE)), titles.end());
        slot.store(testpic::solid(320, 180, 250, 10, 10));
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

TEST(ViewerController, AFailureLogsItsMessageAndLeavesTheChainToADebugLine) {
    util::Runtime rt{1, 1};
    qlm_test::LogCapture log("quillmaren");
    auto task = [](config::Config, std::uint64_t, viewer::Proxy, FrameSlot,
                   util::ChannelPtr<input::InputEvent>) -> boost::asio::awaitable<Result<>> {
        co_return std::unexpected(util::Error("connection refused").context("register request failed"));
    };
    auto done = boost::asio::co_spawn(rt.executor(),
                                      viewer::controller_task(task, config::Config{}, 7, viewer::Proxy{}, FrameSlot{},
                                                              util::make_channel<input::InputEvent>(rt.executor())),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(log.has("error controller failed: register request failed"));
    EXPECT_TRUE(log.has("debug controller failure chain: register request failed: connection refused"));
    rt.shutdown();
}

} // namespace
