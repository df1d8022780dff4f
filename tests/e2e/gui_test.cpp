// The whole product as two users run it: our rendezvous server and two desktop-GUI processes, each on
// an X screen of its own with openbox; the host with a session bus of its own on which a notification
// daemon runs. Driven by real X input only, and read through window properties, screenshots, files and
// logs: the host's user allows the request in the request window, the controller's remote-screen window
// opens, a line from the controller opens the host's chat with a toast, the host's typed reply shows in
// the controller's chat, and closing the remote-screen window ends the host's controlled state.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int SW = 1600, SH = 900;
constexpr std::string_view REQUEST_TITLE = "Quillmaren \u2014 Connection request";
constexpr std::string_view MAIN_TITLE = "Quillmaren  1.0.78";
// Inside the request window (460 x 432): the middle of Allow.
constexpr int ALLOW_X = 137, ALLOW_Y = 345;
// Inside a main window with the chat open (1100 wide, 350 high): the input field, and the message list.
constexpr int FIELD_X = 850, FIELD_Y = 318;
constexpr int LIST_X0 = 772, LIST_X1 = 1088, LIST_Y0 = 64, LIST_Y1 = 286;
// The partner's bubbles and the own ones in the light palette.
constexpr testx::Rgb PARTNER_BUBBLE{233, 236, 241}, OWN_BUBBLE{43, 191, 134};

template <class Pred> bool eventually(Pred&& pred, std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit;;) {
        if (pred()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

std::optional<Geometry> geometry(Display* d, unsigned long w) {
    XWindowAttributes a{};
    if (!w || !XGetWindowAttributes(d, w, &a)) return std::nullopt;
    Window child = 0;
    Geometry g;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    g.viewable = a.map_state == IsViewable;
    return g;
}

// Pixels of a root rectangle that have `colour` (within 2 per channel).
int count_colour(Display* d, int x, int y, int w, int h, testx::Rgb colour) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (!img) return 0;
    int n = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const unsigned long p = XGetPixel(img, i, j);
            const int r = static_cast<int>((p >> 16) & 255), g = static_cast<int>((p >> 8) & 255),
                      b = static_cast<int>(p & 255);
            n += std::abs(r - colour.r) <= 2 && std::abs(g - colour.g) <= 2 && std::abs(b - colour.b) <= 2;
        }
    XDestroyImage(img);
    return n;
}

class GuiEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qlm-gui-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        procs_.clear();
        std::error_code ec;
        if (!HasFailure())
            fs::remove_all(root_, ec);
        else
            std::cerr << "gui e2e scratch kept at " << root_ << "\n";
    }
    e2e::Process& start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        const std::string& log) {
        procs_.push_back(std::make_unique<e2e::Process>(argv, env, root_ / log));
        return *procs_.back();
    }
    // A short tool run to its end (xdotool), bounded.
    bool run(const std::vector<std::string>& argv, const std::string& display) {
        e2e::Process p(argv, {{"DISPLAY", display}}, root_ / "tools.log");
        return p.wait_exit(10s) == std::optional<int>(0);
    }
    bool click(const std::string& display, int x, int y) {
        return run(
            {"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
            display);
    }
    bool type_line(const std::string& display, const std::string& text) {
        return run({"/usr/bin/xdotool", "type", "--delay", "30", text}, display) &&
               run({"/usr/bin/xdotool", "key", "Return"}, display);
    }
    std::string logs() {
        std::string all;
        for (const char* name : {"server.log", "host.log", "controller.log", "notifications.log"})
            if (fs::exists(root_ / name))
                all += std::string("\n--- ") + name + ":\n" + e2e::read_all(root_ / name);
        return all;
    }

    fs::path root_;
    std::vector<std::unique_ptr<e2e::Process>> procs_;
};

std::string grouped(const std::string& id) {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i != 0 && (id.size() - i) % 3 == 0) out.push_back(' ');
        out.push_back(id[i]);
    }
    return out;
}

TEST_F(GuiEndToEnd, AllowChatBothWaysWithAToastAndClosingTheRemoteWindowEndsControl) {
    // The server on a port of its own, so its log names the devices that come on line.
    testsupport::Rendezvous probe; // finds the binary and a free port; its own server goes again
    const std::uint16_t port = probe.port();
    probe.stop();
    auto& server = start({testsupport::Rendezvous::binary(), "--listen", "127.0.0.1:" + std::to_string(port),
                          "--db", ":memory:"},
                         {}, "server.log");
    ASSERT_TRUE(e2e::wait_for_text(root_ / "server.log", "listening on", 15s, &server)) << logs();

    testx::Xvfb host_screen(SW, SH), ctl_screen(SW, SH);
    ASSERT_NE(host_screen.client(), nullptr);
    ASSERT_NE(ctl_screen.client(), nullptr);
    Display* hd = host_screen.client();
    Display* cd = ctl_screen.client();
    const std::string hdisp = host_screen.display_name(), cdisp = ctl_screen.display_name();
    start({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", hdisp}}, "openbox-host.log");
    start({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", cdisp}}, "openbox-controller.log");

    // The host's own session bus, a notification daemon on it, and a monitor of what reaches it.
    const std::string bus = "unix:path=" + (root_ / "host-bus").string();
    start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, {},
          "bus.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "host-bus"); }, 10s)) << logs();
    start({"/usr/lib/notification-daemon/notification-daemon"},
          {{"DISPLAY", hdisp}, {"DBUS_SESSION_BUS_ADDRESS", bus}}, "notification-daemon.log");
    start({"/usr/bin/dbus-monitor", "--address", bus,
           "interface='org.freedesktop.Notifications',member='Notify'"},
          {}, "notifications.log");

    auto pc = [&](const char* name, const std::string& display) {
        std::map<std::string, std::string> env;
        for (const char* dir : {"ProgramData", "APPDATA", "HOME", "TMPDIR"}) {
            fs::create_directories(root_ / name / dir);
            env[dir] = (root_ / name / dir).string();
        }
        env["QLM_API_BASE"] = "http://127.0.0.1:" + std::to_string(port);
        env["QLM_WS_URL"] = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
        env["QLM_ICE_ADDRESSES"] = "127.0.0.1";
        env["QLM_NO_UPDATE_CHECK"] = "1";
        env["DISPLAY"] = display;
        env["ASAN_OPTIONS"] = "detect_leaks=0";
        return env;
    };
    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    auto host_env = pc("host-pc", hdisp);
    host_env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    const fs::path host_chat = root_ / "host-chat.txt";
    host_env["QLM_CHAT_RECV_OUT"] = host_chat.string();
    auto& host = start({bin}, host_env, "host.log");

    std::string id;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string log = e2e::read_all(root_ / "server.log");
            const auto at = log.find("device ");
            const auto end = log.find(" online", at);
            if (at == std::string::npos || end == std::string::npos) return false;
            id = log.substr(at + 7, end - at - 7);
            return true;
        },
        30s))
        << "the host GUI did not come on line" << logs();

    // 1. The controller asks for the host (the partner field is the home card's; the start switch stands in).
    auto ctl_env = pc("controller-pc", cdisp);
    ctl_env["QLM_GUI_CONNECT"] = id;
    ctl_env["QLM_CHAT_SEND"] = "hello from the controller";
    auto& controller = start({bin}, ctl_env, "controller.log");

    // 2. The host's request window; its user clicks Allow once it is armed.
    unsigned long request = 0;
    ASSERT_TRUE(eventually([&] { return (request = e2e::find_window(hd, REQUEST_TITLE)) != 0; }, 30s))
        << "no request window on the host's screen" << logs();
    std::optional<Geometry> rg;
    ASSERT_TRUE(eventually([&] { return (rg = geometry(hd, request)) && rg->viewable; }, 10s)) << logs();
    EXPECT_EQ(rg->width, 460);
    EXPECT_EQ(rg->height, 432);
    std::this_thread::sleep_for(1s); // past the arming delay of Allow
    ASSERT_TRUE(click(hdisp, rg->x + ALLOW_X, rg->y + ALLOW_Y));
    EXPECT_TRUE(eventually([&] { return e2e::find_window(hd, REQUEST_TITLE) == 0; }, 15s))
        << "the request window stayed" << logs();

    // 3. The controller's remote-screen window for the host.
    const std::string remote_title = "Quillmaren 1.0.78 \u2014 " + grouped(id);
    unsigned long remote = 0;
    ASSERT_TRUE(eventually([&] { return (remote = e2e::find_window(cd, remote_title)) != 0; }, 30s))
        << "no remote-screen window on the controller's screen" << logs();

    // The host minimised itself when control began.
    const unsigned long host_main = e2e::find_window(hd, MAIN_TITLE);
    ASSERT_NE(host_main, 0u) << logs();
    EXPECT_TRUE(eventually(
        [&] {
            auto g = geometry(hd, host_main);
            return g && !g->viewable;
        },
        15s))
        << "the host's main window was not minimised" << logs();

    // 4. The controller's line reaches the host, opens its chat and shows a toast on its bus.
    EXPECT_TRUE(e2e::wait_for_text(host_chat, "hello from the controller", 30s, &host)) << logs();
    EXPECT_TRUE(eventually(
        [&] {
            auto g = geometry(hd, host_main);
            return g && g->width == 1100;
        },
        15s))
        << "the host's chat did not open" << logs();
    EXPECT_TRUE(e2e::wait_for_text(root_ / "notifications.log", "Chat with", 15s)) << logs();
    EXPECT_TRUE(e2e::wait_for_text(root_ / "notifications.log", "Tallowmere.Quillmaren", 5s)) << logs();

    // The host's user brings the window back and answers in the chat field.
    if (!run({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(host_main)}, hdisp))
        run({"/usr/bin/xdotool", "windowmap", "--sync", std::to_string(host_main)}, hdisp);
    std::optional<Geometry> hg;
    ASSERT_TRUE(
        eventually([&] { return (hg = geometry(hd, host_main)) && hg->viewable && hg->width == 1100; }, 10s))
        << logs();
    // What the chat's message list of a main window shows, read where the window is now.
    auto in_list = [](Display* d, unsigned long w, testx::Rgb colour) {
        auto g = geometry(d, w);
        if (!g || !g->viewable || g->x < 0 || g->y < 0 || g->x + LIST_X1 > SW || g->y + LIST_Y1 > SH)
            return 0;
        return count_colour(d, g->x + LIST_X0, g->y + LIST_Y0, LIST_X1 - LIST_X0, LIST_Y1 - LIST_Y0, colour);
    };
    EXPECT_TRUE(eventually([&] { return in_list(hd, host_main, PARTNER_BUBBLE) > 200; }, 10s))
        << "no bubble of the controller's line in the host's chat";
    hg = geometry(hd, host_main);
    ASSERT_TRUE(click(hdisp, hg->x + FIELD_X, hg->y + FIELD_Y));
    ASSERT_TRUE(type_line(hdisp, "hi back from the host"));
    EXPECT_TRUE(eventually([&] { return in_list(hd, host_main, OWN_BUBBLE) > 200; }, 15s))
        << "the host's reply is not in its own chat" << logs();

    // The reply opens the controller's chat (its main window grows) and shows as the partner's bubble.
    const unsigned long ctl_main = e2e::find_window(cd, MAIN_TITLE);
    ASSERT_NE(ctl_main, 0u) << logs();
    EXPECT_TRUE(eventually(
        [&] {
            auto g = geometry(cd, ctl_main);
            return g && g->width == 1100;
        },
        15s))
        << "the controller's chat did not open" << logs();
    run({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(ctl_main)}, cdisp);
    EXPECT_TRUE(eventually([&] { return in_list(cd, ctl_main, PARTNER_BUBBLE) > 200; }, 15s))
        << "the host's reply is not in the controller's chat" << logs();

    // 6. Closing the remote-screen window ends the host's controlled state: its chat partner goes, so
    // the chat closes and the main window is 760 wide again.
    e2e::request_close(cd, remote);
    EXPECT_TRUE(eventually([&] { return e2e::find_window(cd, remote_title) == 0; }, 15s)) << logs();
    EXPECT_TRUE(eventually(
        [&] {
            auto g = geometry(hd, host_main);
            return g && g->width == 760;
        },
        20s))
        << "the host still counts as controlled" << logs();

    EXPECT_TRUE(host.running()) << logs();
    EXPECT_TRUE(controller.running()) << logs();
}

} // namespace
