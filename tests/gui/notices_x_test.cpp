// What the host's user is told, on the real program under openbox with real X input, its toasts read
// on a session bus of its own where a notification daemon runs: a request that the settings view keeps
// waiting is told at once by a toast and a line over the view, and its window opens when the view
// closes; toasts raised while another one is on its way all reach the bus; a file offer nobody answers
// leaves the card at its time and says so; Open Logs says where the log is when the opener finds
// nothing to open with; the window icon is the logo. Screenshots go to <build>/gui_notices_x/.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/shot.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view MAIN_TITLE = "Quillmaren  1.0.78";
constexpr std::string_view REQUEST_TITLE = "Quillmaren \u2014 Connection request";
constexpr int MAIN_W = 760;
// Inside the settings view: its close button, the band of the line over the header, the Open Logs
// button of the Maintenance tab and the rows below it.
constexpr int CLOSE_X = MAIN_W - 28, CLOSE_Y = 25;
constexpr int LINE_X0 = 140, LINE_X1 = MAIN_W - 56, LINE_Y0 = 10, LINE_Y1 = 40;
constexpr int LOGS_X = 656, LOGS_Y = 175, BELOW_X0 = 238, BELOW_X1 = 726, BELOW_Y0 = 200, BELOW_Y1 = 300;

template <class Pred> bool eventually(Pred&& pred, std::chrono::milliseconds limit = 60s) {
    for (auto end = Clock::now() + limit;;) {
        if (pred()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::size_t occurrences(const fs::path& file, std::string_view needle) {
    const std::string text = e2e::read_all(file);
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class Notices : public ::testing::Test {
protected:
    void TearDown() override {
        if (daemon_ && daemon_->pid() > 0) ::kill(daemon_->pid(), SIGCONT);
        procs_.clear();
    }

    e2e::Process& start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        const std::string& log) {
        procs_.push_back(std::make_unique<e2e::Process>(argv, env, root_.path() / log));
        return *procs_.back();
    }

    // A screen of its own with openbox managing it, and a session bus with a notification daemon and a
    // monitor of what is sent to it.
    void open_screen(int width, int height) {
        screen_ = std::make_unique<testx::Xvfb>(width, height);
        ASSERT_NE(screen_->client(), nullptr);
        d_ = screen_->client();
        start({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", screen_->display_name()}}, "openbox.log");
        bus_ = "unix:path=" + (root_.path() / "bus").string();
        start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_}, {},
              "bus.log");
        ASSERT_TRUE(eventually([&] { return fs::exists(root_.path() / "bus"); }, 10s)) << root_.logs();
        start({"/usr/bin/dbus-monitor", "--address", bus_,
               "interface='org.freedesktop.Notifications',member='Notify'"},
              {}, "notifications.log");
        daemon_ = &start(
            {"/usr/lib/notification-daemon/notification-daemon"},
            {{"DISPLAY", screen_->display_name()}, {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"NO_AT_BRIDGE", "1"}},
            "notification-daemon.log");
        // Serving once it owns its name on the bus.
        ASSERT_TRUE(eventually(
            [&] {
                const fs::path out = root_.path() / "dbus-send.log";
                e2e::Process ask({"/usr/bin/dbus-send", "--bus=" + bus_, "--print-reply",
                                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner",
                                  "string:org.freedesktop.Notifications"},
                                 {}, out);
                return ask.wait_exit(10s) == std::optional<int>(0) &&
                       e2e::read_all(out).find("boolean true") != std::string::npos;
            },
            30s))
            << "the notification daemon did not come" << root_.logs();
    }

    std::map<std::string, std::string> pc_env(const std::map<std::string, std::string>& extra) {
        std::map<std::string, std::string> env = {
            {"ProgramData", (root_.path() / "pd").string()},
            {"APPDATA", (root_.path() / "ad").string()},
            {"HOME", (root_.path() / "home").string()},
            {"TMPDIR", root_.path().string()},
            {"DISPLAY", screen_->display_name()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_},
            {"QLM_API_BASE", "http://127.0.0.1:9"},
            {"QLM_WS_URL", "ws://127.0.0.1:9/ws"},
            {"QLM_NO_UPDATE_CHECK", ""},
            {"NO_COLOR", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"},
        };
        for (const auto& [k, v] : extra)
            env[k] = v;
        return env;
    }
    void start_gui(const std::map<std::string, std::string>& env) {
        gui_ = &start({QLM_BINARY_DIR "/quillmaren"}, env, "gui.log");
    }

    Window wait_window(std::string_view title) {
        Window w = 0;
        EXPECT_TRUE(eventually([&] { return (w = e2e::find_window(d_, title)) != 0 && viewable(w); }))
            << "no window \"" << title << "\"" << root_.logs();
        return w;
    }
    bool viewable(Window w) {
        XWindowAttributes a{};
        return w && XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
    }
    // Where the inside of `w` starts on the screen.
    std::pair<int, int> origin(Window w) {
        Window child = 0;
        int x = 0, y = 0;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return {x, y};
    }
    // A press and a release at (x, y) inside `w`, paced like a hand.
    void click(Window w, int x, int y) {
        const auto [ox, oy] = origin(w);
        XTestFakeMotionEvent(d_, -1, ox + x, oy + y, CurrentTime);
        XSync(d_, False);
        std::this_thread::sleep_for(150ms);
        XTestFakeButtonEvent(d_, 1, True, CurrentTime);
        XSync(d_, False);
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(d_, 1, False, CurrentTime);
        XSync(d_, False);
    }
    // Pixels of a rectangle inside `w` for which `pick` holds.
    template <class Pick> int count(Window w, int x0, int y0, int x1, int y1, Pick&& pick) {
        const auto [ox, oy] = origin(w);
        const testx::Shot s = testx::grab_root(d_);
        int n = 0;
        for (int y = oy + y0; y < oy + y1 && y < s.h; ++y)
            for (int x = ox + x0; x < ox + x1 && x < s.w; ++x)
                n += x >= 0 && y >= 0 && pick(s.at(x, y));
        return n;
    }
    testx::Shot shot(const std::string& name) {
        XSync(d_, False);
        testx::Shot s = testx::grab_root(d_);
        const fs::path dir = fs::path(QLM_BINARY_DIR) / "gui_notices_x";
        fs::create_directories(dir);
        testx::save_png(s, dir / (name + ".png"));
        return s;
    }
    std::size_t notified(std::string_view needle) {
        return occurrences(root_.path() / "notifications.log", needle);
    }

    e2e::ScratchRoot root_{"qlm-notices"};
    std::unique_ptr<testx::Xvfb> screen_;
    Display* d_ = nullptr;
    std::string bus_;
    std::vector<std::unique_ptr<e2e::Process>> procs_;
    e2e::Process* daemon_ = nullptr;
    e2e::Process* gui_ = nullptr;
};

bool orange(testx::Rgb c) {
    return c.r > 200 && c.g > 90 && c.g < 150 && c.b < 60;
}

// A request that comes while the settings view is open waits, but is told at once: a toast and a line
// over the view that name who asks. Closing the view opens the request window; opening the view again
// while it waits tells it again. Two such toasts raised while the notification daemon does not answer
// (it is stopped: the first waits for its reply) both reach it.
TEST_F(Notices, ARequestTheSettingsViewHidesIsToldAtOnceAndItsWindowOpensWhenTheViewCloses) {
    ASSERT_NO_FATAL_FAILURE(open_screen(1600, 1000));
    start_gui(pc_env({{"QLM_GUI_SETTINGS", ""}, {"QLM_GUI_DEMO_INCOMING", ""}}));
    const Window main = wait_window(MAIN_TITLE);
    ASSERT_NE(main, 0u);
    const std::string told = "717 284 wants to control this PC";
    const auto line_pixels = [&] { return count(main, LINE_X0, LINE_Y0, LINE_X1, LINE_Y1, orange); };
    EXPECT_TRUE(eventually([&] { return line_pixels() > 2000; }, 30s))
        << "the settings view does not say that a request waits" << root_.logs();
    shot("request-waits-in-settings");
    EXPECT_TRUE(eventually([&] { return notified(told) == 1; }, 30s))
        << "no toast for the waiting request" << root_.logs();
    EXPECT_EQ(e2e::find_window(d_, REQUEST_TITLE), 0u) << "the request window shows over the settings view";

    ::kill(daemon_->pid(), SIGSTOP);
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        click(main, CLOSE_X, CLOSE_Y);
        EXPECT_NE(wait_window(REQUEST_TITLE), 0u)
            << "closing the settings view did not open the request window";
        shot("request-window-after-settings");
        // The home card's gear (top right) opens the view again, which hides the window.
        click(main, MAIN_W - 29, 26);
        EXPECT_TRUE(
            eventually([&] { return line_pixels() > 2000 && e2e::find_window(d_, REQUEST_TITLE) == 0; }, 30s))
            << "the view did not open again";
        if (round == 1) {
            EXPECT_TRUE(eventually([&] { return notified(told) == 2; }, 30s)) << root_.logs();
        }
    }
    shot("request-waits-again");
    ::kill(daemon_->pid(), SIGCONT);
    EXPECT_TRUE(eventually([&] { return notified(told) == 3; }, 30s))
        << "a toast raised while another was on its way was lost" << root_.logs();
    EXPECT_TRUE(gui_->running()) << root_.logs();
}

// An opener that is there but finds nothing to open with (it ends with a failure status) leaves Open
// Logs saying where the log is.
TEST_F(Notices, OpenLogsSaysWhereTheLogIsWhenTheOpenerFails) {
    ASSERT_NO_FATAL_FAILURE(open_screen(1400, 900));
    const fs::path bin = root_.path() / "bin", ran = root_.path() / "opener-ran";
    fs::create_directories(bin);
    {
        std::ofstream f(bin / "xdg-open");
        f << "#!/bin/sh\necho \"$1\" > '" << ran.string() << "'\necho 'xdg-open: no method available' >&2\n"
          << "exit 3\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    start_gui(pc_env({{"QLM_GUI_SETTINGS", ""},
                      {"QLM_GUI_SETTINGS_TAB", "6"},
                      {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}));
    const Window main = wait_window(MAIN_TITLE);
    ASSERT_NE(main, 0u);
    // The view is drawn once its header band is light, and sized once it is taller than the home card.
    ASSERT_TRUE(eventually(
        [&] {
            XWindowAttributes a{};
            return XGetWindowAttributes(d_, main, &a) && a.height > 400 &&
                   count(main, 0, 0, MAIN_W, 50, [](testx::Rgb c) { return c.r > 200 && c.g > 200; }) > 20000;
        },
        30s))
        << "the Maintenance tab is not drawn" << root_.logs();
    const auto rows = [&] {
        const auto [ox, oy] = origin(main);
        const testx::Shot s = testx::grab_root(d_);
        std::vector<int> lumas;
        for (int y = oy + BELOW_Y0; y < oy + BELOW_Y1; ++y)
            for (int x = ox + BELOW_X0; x < ox + BELOW_X1; ++x) {
                const testx::Rgb c = s.at(x, y);
                lumas.push_back((c.r * 3 + c.g * 6 + c.b) / 10);
            }
        return lumas;
    };
    // The rows have settled once two looks a poll apart see the same.
    std::vector<int> before = rows();
    ASSERT_TRUE(eventually([&] {
        std::vector<int> now = rows();
        const bool same = now == before;
        before = std::move(now);
        return same;
    })) << "the Maintenance tab does not settle"
        << root_.logs();
    shot("open-logs-before");
    click(main, LOGS_X, LOGS_Y);
    ASSERT_TRUE(eventually([&] { return fs::exists(ran); }, 30s))
        << "Open Logs started no opener" << root_.logs();
    EXPECT_NE(e2e::read_all(ran).find("quillmaren"), std::string::npos) << e2e::read_all(ran);
    // The note comes below the button and moves the rows under it down.
    int changed = 0;
    EXPECT_TRUE(eventually(
        [&] {
            const std::vector<int> now = rows();
            changed = 0;
            for (std::size_t i = 0; i < now.size() && i < before.size(); ++i)
                changed += std::abs(now[i] - before[i]) > 40;
            return changed > 1000;
        },
        30s))
        << "nothing says where the log is (" << changed << " pixels below the button changed)";
    shot("open-logs-opener-failed");
    EXPECT_TRUE(gui_->running()) << root_.logs();
}

// The window's icon, as the window manager reads it, is the logo: a rounded green square with a white
// monitor, a dark screen, a white mouse pointer on it and a small green dot on the monitor's bezel.
TEST_F(Notices, TheWindowIconIsTheLogo) {
    ASSERT_NO_FATAL_FAILURE(open_screen(1200, 800));
    start_gui(pc_env({}));
    const Window main = wait_window(MAIN_TITLE);
    ASSERT_NE(main, 0u);
    std::vector<unsigned long> icon;
    ASSERT_TRUE(eventually([&] {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        icon.clear();
        if (XGetWindowProperty(d_, main, XInternAtom(d_, "_NET_WM_ICON", False), 0, 1 << 20, False,
                               XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
            data && format == 32) {
            const auto* v = reinterpret_cast<unsigned long*>(data);
            icon.assign(v, v + n);
        }
        if (data) XFree(data);
        return icon.size() >= 2 + 256 * 256;
    })) << "no 256 x 256 icon on the main window";
    ASSERT_EQ(icon[0], 256u);
    ASSERT_EQ(icon[1], 256u);
    const auto at = [&](int x, int y) {
        const unsigned long argb = icon[2 + y * 256 + x];
        return std::pair<unsigned, testx::Rgb>{
            unsigned(argb >> 24 & 0xff),
            testx::Rgb{std::uint8_t(argb >> 16), std::uint8_t(argb >> 8), std::uint8_t(argb)}};
    };
    const auto green = [](testx::Rgb c) { return c.g > 160 && c.r < 80 && c.b > 100 && c.b < 160; };
    const auto white = [](testx::Rgb c) { return c.r > 240 && c.g > 240 && c.b > 240; };
    const auto dark = [](testx::Rgb c) { return c.r < 60 && c.g < 70 && c.b < 80; };
    struct Probe {
        const char* what;
        int x, y;
        bool (*is)(testx::Rgb);
    };
    const Probe probes[] = {
        {"the square", 128, 20, +green},          {"the square's edge", 10, 128, +green},
        {"the monitor's frame", 50, 110, +white}, {"the screen", 80, 80, +dark},
        {"the screen", 180, 140, +dark},          {"the pointer", 138, 110, +white},
        {"the bezel's dot", 128, 165, +green},    {"the stand", 128, 186, +white},
    };
    for (const auto& p : probes) {
        const auto [alpha, c] = at(p.x, p.y);
        EXPECT_EQ(alpha, 255u) << p.what;
        EXPECT_TRUE(p.is(c)) << p.what << " at " << p.x << "," << p.y << " is " << int(c.r) << "/" << int(c.g)
                             << "/" << int(c.b);
    }
    EXPECT_LT(at(2, 2).first, 40u) << "the square's corners are rounded";
    shot("main-window-icon");
}

// A file offer nobody answers leaves the card when its time is up, and the host's user is told; the
// toasts of the admission and of the offer, raised together while the notification daemon does not
// answer, both reach it.
TEST_F(Notices, AFileOfferNobodyAnswersIsWithdrawnAtItsTime) {
    testsupport::Rendezvous server;
    ASSERT_NO_FATAL_FAILURE(open_screen(1600, 1000));
    testx::Xvfb viewer_screen(800, 600);
    ASSERT_NE(viewer_screen.client(), nullptr);
    auto host_env = e2e::pc_env(root_.path() / "host-pc", server, screen_->display_name());
    host_env["QLM_NO_UPDATE_CHECK"] = "";
    host_env["QLM_GUI_AUTOACCEPT"] = "1";
    host_env["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    start_gui(host_env);
    const std::string id = e2e::wait_for_online(root_.path() / "gui.log", gui_, 60s);
    ASSERT_FALSE(id.empty()) << root_.logs();
    const Window main = wait_window(MAIN_TITLE);
    ASSERT_NE(main, 0u);

    ::kill(daemon_->pid(), SIGSTOP);
    const fs::path payload = root_.path() / "report.txt";
    std::ofstream(payload) << "the numbers";
    auto viewer_env = e2e::pc_env(root_.path() / "ctl-pc", server, viewer_screen.display_name());
    viewer_env["QLM_SEND_FILE"] = payload.string();
    start({QLM_BINARY_DIR "/quillmaren", "connect", id}, viewer_env, "viewer.log");

    // The card (white, in the middle) over the main window dimmed around it, which the offer brought back.
    const auto dimmed = [&] {
        const auto luma = [](testx::Rgb c) { return (c.r * 3 + c.g * 6 + c.b) / 10; };
        return viewable(main) &&
               count(main, 4, 4, 40, 40, [&](testx::Rgb c) { return luma(c) > 100 && luma(c) < 160; }) >
                   1000 &&
               count(main, MAIN_W / 2 - 100, 175 - 20, MAIN_W / 2 + 100, 175 + 20,
                     [&](testx::Rgb c) { return luma(c) > 240; }) > 4000;
    };
    ASSERT_TRUE(eventually(dimmed, 60s)) << "no file-transfer card on the host" << root_.logs();
    const auto shown_at = Clock::now();
    shot("file-offer-card");
    ::kill(daemon_->pid(), SIGCONT);
    EXPECT_TRUE(eventually([&] { return notified("is now controlling this PC") == 1; }, 30s)) << root_.logs();
    EXPECT_TRUE(eventually([&] { return notified("wants to send files to this PC") == 1; }, 30s))
        << "the offer's toast, raised while the admission's was on its way, was lost" << root_.logs();

    ASSERT_TRUE(eventually([&] { return !dimmed(); }, 120s)) << "the card stayed" << root_.logs();
    EXPECT_GE(Clock::now() - shown_at, 50s) << "the card went before its time";
    EXPECT_TRUE(eventually([&] { return notified("were withdrawn: no answer in time") == 1; }, 30s))
        << root_.logs();
    EXPECT_NE(e2e::read_all(root_.path() / "gui.log").find("were withdrawn: no answer in time"),
              std::string::npos)
        << root_.logs();
    shot("file-offer-withdrawn");
    EXPECT_TRUE(gui_->running()) << root_.logs();
}

} // namespace
