// The wallpaper across a real session: a desktop-GUI host that accepts unattended, on an X screen of
// its own whose user has a plain colour as background, and `quillmaren connect` on another screen.
// While the host is controlled its root is black; starts of the program on the host meanwhile (a
// screenshot, the help) leave that blank to the session, and once the viewer closes the host's root
// shows the user's colour again.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/shot.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int W = 1280, H = 720;
constexpr std::string_view VIEWER_TITLE = "quillmaren \u2014 remote";
constexpr testx::Rgb USER_COLOUR{0x30, 0x60, 0xa0};

template <class Pred> bool eventually(Pred&& pred, std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit;;) {
        if (pred()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// The share of the screen that shows `c` exactly.
double share(Display* d, testx::Rgb c) {
    const testx::Shot s = testx::grab_root(d);
    if (s.w == 0 || s.h == 0) return 0;
    long n = 0;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            const testx::Rgb p = s.at(x, y);
            n += p.r == c.r && p.g == c.g && p.b == c.b;
        }
    return static_cast<double>(n) / (static_cast<double>(s.w) * s.h);
}

TEST(WallpaperSession, StartsDuringTheSessionLeaveItsBlankAndItsEndBringsTheUsersColourBack) {
    e2e::ScratchRoot root("qlm-e2e-wallpaper");
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(W, H);
    ASSERT_NE(host_screen.client(), nullptr);
    testx::Xvfb viewer_screen(1600, 1000);
    ASSERT_NE(viewer_screen.client(), nullptr);
    Display* hd = host_screen.client();
    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";

    auto host_env = e2e::pc_env(root.path() / "host-pc", server, host_screen.display_name());
    host_env["QLM_GUI_AUTOACCEPT"] = "1";
    host_env["QLM_NO_UPDATE_CHECK"] = "1";
    host_env["NO_COLOR"] = "1";
    auto tool = [&](const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const char* log) {
        e2e::Process p(argv, env, root.path() / log);
        return p.wait_exit(60s);
    };
    ASSERT_EQ(tool({"/usr/bin/xsetroot", "-solid", "#3060a0"}, {{"DISPLAY", host_screen.display_name()}},
                   "xsetroot.log"),
              std::optional<int>(0));
    ASSERT_GT(share(hd, USER_COLOUR), 0.99);

    e2e::Process host({bin}, host_env, root.path() / "host.log");
    const std::string id = e2e::wait_for_online(root.path() / "host.log", &host, 60s);
    ASSERT_FALSE(id.empty()) << "the host GUI did not come on line" << root.logs();

    auto ctl_env = e2e::pc_env(root.path() / "controller-pc", server, viewer_screen.display_name());
    ctl_env["QLM_FRAME_OUT"] = (root.path() / "frame.png").string();
    auto controller = std::make_unique<e2e::Process>(std::vector<std::string>{bin, "connect", id}, ctl_env,
                                                     root.path() / "controller.log");
    // Controlled: the background is black wherever the host's windows leave it.
    ASSERT_TRUE(
        eventually([&] { return share(hd, USER_COLOUR) == 0 && fs::exists(root.path() / "frame.png"); }, 90s))
        << "the host's wallpaper was never blanked" << root.logs();

    // Second starts on the host, with its data folder, while the session is on.
    ASSERT_EQ(tool({bin, "shot", (root.path() / "host-shot.png").string()}, host_env, "shot.log"),
              std::optional<int>(0))
        << root.logs();
    ASSERT_EQ(tool({bin, "--help"}, host_env, "help.log"), std::optional<int>(0)) << root.logs();
    EXPECT_EQ(share(hd, USER_COLOUR), 0) << "a second start took the session's blank away";

    // The viewer's user closes it: the session ends and the user's colour comes back.
    unsigned long window = 0;
    ASSERT_TRUE(eventually(
        [&] { return (window = e2e::find_window(viewer_screen.client(), VIEWER_TITLE)) != 0; }, 30s))
        << "no viewer window" << root.logs();
    e2e::request_close(viewer_screen.client(), window);
    EXPECT_EQ(controller->wait_exit(30s), std::optional<int>(0)) << root.logs();
    EXPECT_TRUE(eventually([&] { return share(hd, USER_COLOUR) > 0.5; }, 60s))
        << "the host's root did not show the user's colour again" << root.logs();
    controller.reset();
    host.stop();
}

} // namespace
