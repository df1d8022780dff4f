// The keyboard of the desktop GUI and of the viewer as a user meets it: our rendezvous server on
// loopback, `quillmaren host` on an X screen of its own with a receiver client that reports what it is
// typed, the controller on another screen, every key through XTest or xdotool. A shortcut must type
// nothing on the host while Shift and AltGr type what they make; with the window manager gone a click
// must give the GUI's fields the keys; a wrong password must be tried again from the field; and the
// request window's Allow must look inactive until it takes clicks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/shot.hpp"
#include "support/x11.hpp"
#include "support/x_receiver_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int HW = 640, HH = 480;  // the host's screen
constexpr int CW = 1400, CH = 900; // the controller's
const std::string BIN = std::string(QLM_BINARY_DIR) + "/quillmaren";
constexpr std::string_view MAIN_TITLE = "Quillmaren  1.0.78";
constexpr std::string_view VIEWER_TITLE = "quillmaren \u2014 remote";
constexpr std::string_view REQUEST_TITLE = "Quillmaren \u2014 Connection request";
// The partner field in the main window; the password card's field, its refusal line and its left
// margin from the card's top and the window's middle; Allow and the Keyboard switch in the request
// window.
constexpr int PARTNER_X = 500, PARTNER_Y = 138;
constexpr int CARD_DX = -155, FIELD_DY = 73, REFUSAL_DY = 58, REFUSAL_H = 26;
constexpr int ALLOW_X = 137, ALLOW_Y = 345, SWITCH_X = 380, SWITCH_Y = 157;

template <class Pred> bool eventually(Pred&& pred, std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms))
        if (pred()) return true;
    return false;
}

bool near(testx::Rgb a, testx::Rgb b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

using e2e::Geometry;
using e2e::geometry;
std::optional<Geometry> shown(Display* d, std::string_view title) {
    auto g = geometry(d, e2e::find_window(d, title));
    return g && g->viewable ? g : std::nullopt;
}

// A hand on the controller's keyboard and mouse.
struct Hand {
    Display* d;
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
        XSync(d, False);
    }
    // `keys` pressed in order and let go in reverse.
    void chord(std::initializer_list<KeySym> keys) {
        for (KeySym k : keys)
            key(k, true);
        for (auto k = std::rbegin(keys); k != std::rend(keys); ++k)
            key(*k, false);
    }
    void move(int x, int y) {
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XSync(d, False);
    }
    // Paced like a hand: a frame sees the hover before the press.
    void click(int x, int y) {
        move(x, y);
        std::this_thread::sleep_for(150ms);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(60ms);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
    }
};

// A short tool run to its end on `display`.
bool run_tool(const std::vector<std::string>& argv, const std::string& display, const fs::path& log) {
    e2e::Process p(argv, {{"DISPLAY", display}}, log);
    return p.wait_exit(20s) == std::optional<int>(0);
}

bool window_manager_up(Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    bool up = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                                 &count, &left, &data) == Success &&
              count == 1;
    Window named = up ? *reinterpret_cast<Window*>(data) : 0;
    if (data) XFree(data);
    // The property stays on the root when the manager has gone; its window does not.
    XWindowAttributes a{};
    return up && XGetWindowAttributes(d, named, &a);
}

// The host: our server, its screen with four blocks, `quillmaren host` accepting every request.
struct Host {
    explicit Host(const fs::path& root, std::map<std::string, std::string> extra = {}) {
        if (!screen.client()) return;
        blocks = testx::quadrant_blocks(HW, HH);
        for (const auto& b : blocks)
            screen.fill_window(b.x, b.y, b.w, b.h, b.colour);
        auto env = e2e::pc_env(root / "host-pc", server, screen.display_name());
        env["QLM_AUTO_ACCEPT"] = "1";
        env.merge(extra);
        process.emplace(std::vector<std::string>{BIN, "host"}, env, root / "host.log");
        id = e2e::wait_for_id(root / "host.log", *process, 60s);
    }
    // The host's picture in the rectangle `g` of a screenshot of the controller.
    bool shown_in(const testx::Shot& s, const Geometry& g) const {
        for (const auto& b : blocks) {
            const int x = g.x + (b.x + b.w / 2) * g.width / HW, y = g.y + (b.y + b.h / 2) * g.height / HH;
            if (!near(s.at(x, y), b.colour, 30)) return false;
        }
        return true;
    }
    testsupport::Rendezvous server;
    testx::Xvfb screen{HW, HH};
    std::vector<testx::Block> blocks;
    std::optional<e2e::Process> process;
    std::string id;
};

// The environment of the controller's GUI, on `display`.
std::map<std::string, std::string> gui_env(const fs::path& root, const Host& host,
                                           const std::string& display) {
    auto env = e2e::pc_env(root / "ctl-pc", host.server, display);
    env["QLM_NO_UPDATE_CHECK"] = "1";
    env["XDG_CONFIG_HOME"] = (root / "ctl-pc" / "config").string();
    return env;
}

struct Path {
    const char* name;
    bool gui; // the GUI's remote window, else the viewer of `connect`
};
void PrintTo(const Path& p, std::ostream* os) {
    *os << p.name;
}

class ShortcutKeys : public ::testing::TestWithParam<Path> {};

} // namespace

// Ctrl+D, Ctrl+C, Ctrl+Z, Alt+X and Super+A type nothing on the host; a plain key, Shift and AltGr
// (a German keyboard's AltGr+Q is "@") type what they make.
TEST_P(ShortcutKeys, AShortcutTypesNothingOnTheHostWhileShiftAndAltGrTypeWhatTheyMake) {
    e2e::ScratchRoot root("qlm-keys-e2e");
    Host host(root.path());
    ASSERT_FALSE(host.id.empty()) << root.logs();
    testx::Xvfb ctl_screen(CW, CH);
    Display* cd = ctl_screen.client();
    ASSERT_NE(cd, nullptr);
    ASSERT_TRUE(run_tool({"/usr/bin/setxkbmap", "-layout", "de"}, ctl_screen.display_name(),
                         root.path() / "tools.log"));

    const bool gui = GetParam().gui;
    auto env = gui ? gui_env(root.path(), host, ctl_screen.display_name())
                   : e2e::pc_env(root.path() / "ctl-pc", host.server, ctl_screen.display_name());
    if (gui) env["QLM_GUI_CONNECT"] = host.id;
    e2e::Process controller(gui ? std::vector<std::string>{BIN}
                                : std::vector<std::string>{BIN, "connect", host.id},
                            env, root.path() / "controller.log");
    const std::string title =
        gui ? "Quillmaren 1.0.78 \u2014 " + e2e::grouped(host.id) : std::string(VIEWER_TITLE);
    std::optional<Geometry> g;
    ASSERT_TRUE(eventually([&] { return (g = shown(cd, title)).has_value(); }, 60s)) << root.logs();

    ::setenv("DISPLAY", host.screen.display_name().c_str(), 1);
    auto receiver = testsupport::XReceiver::start(QLM_X_RECEIVER, 0, 0, HW, HH);
    ASSERT_TRUE(receiver) << "receiver did not start";
    // Input flows once the pointer over the window's middle moves the host's to its middle (the GUI
    // sends it once the picture shows).
    Hand hand{cd};
    hand.move(g->x + g->width / 2, g->y + g->height / 2);
    auto lines = receiver->read_until(
        [](const std::string& l) {
            int x = 0, y = 0;
            return std::sscanf(l.c_str(), "motion %d %d", &x, &y) == 2 && std::abs(x - HW / 2) <= 2 &&
                   std::abs(y - HH / 2) <= 2;
        },
        60s);
    ASSERT_FALSE(lines.empty()) << root.logs();
    XSetInputFocus(cd, e2e::find_window(cd, title), RevertToPointerRoot, CurrentTime);
    XSync(cd, False);

    hand.chord({XK_a});
    for (KeySym letter : {XK_d, XK_c, XK_z})
        hand.chord({XK_Control_L, letter});
    hand.chord({XK_Alt_L, XK_x});
    hand.chord({XK_Super_L, XK_a});
    hand.chord({XK_Shift_L, XK_b});
    hand.chord({XK_ISO_Level3_Shift, XK_q});
    hand.chord({XK_Return});
    lines =
        receiver->read_until([](const std::string& l) { return l.rfind("key release Return", 0) == 0; }, 30s);
    std::string typed = testsupport::typed_text(lines);
    std::erase(typed, '\r');
    EXPECT_EQ(typed, "aB@") << root.logs();
}

INSTANTIATE_TEST_SUITE_P(Paths, ShortcutKeys,
                         ::testing::Values(Path{"RemoteWindow", true}, Path{"Viewer", false}),
                         [](const ::testing::TestParamInfo<Path>& info) { return info.param.name; });

// The controller's window manager stops under a running GUI: nobody gives its windows the keyboard
// any more, so a click into one must take it. The partner ID is typed into the card's field, the
// password into the remote window's; the host refuses a wrong one, and the next try is typed straight
// into the field that asked again and sent with Enter, which starts the new request.
TEST(GuiKeys, WithTheWindowManagerGoneAClickTakesTheKeysAndAWrongPasswordIsTriedAgainInTheField) {
    e2e::ScratchRoot root("qlm-keys-e2e");
    Host host(root.path(), {{"QLM_PASSWORD", "the right one"}});
    ASSERT_FALSE(host.id.empty()) << root.logs();
    testx::Xvfb ctl_screen(CW, CH);
    Display* cd = ctl_screen.client();
    ASSERT_NE(cd, nullptr);
    const std::string cdisp = ctl_screen.display_name();
    auto wm = std::make_unique<e2e::Process>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                             std::map<std::string, std::string>{{"DISPLAY", cdisp}},
                                             root.path() / "openbox.log");
    ASSERT_TRUE(eventually([&] { return window_manager_up(cd); }, 30s)) << "openbox did not start";
    auto env = gui_env(root.path(), host, cdisp);
    env["QLM_LOG"] = "info,quillmaren::gui::keys=debug"; // what became of each click and key
    e2e::Process gui({BIN}, env, root.path() / "controller.log");
    ASSERT_FALSE(e2e::wait_for_online(root.path() / "controller.log", &gui, 60s).empty()) << root.logs();
    ASSERT_TRUE(eventually([&] { return shown(cd, MAIN_TITLE).has_value(); }, 30s)) << root.logs();
    wm.reset();
    ASSERT_TRUE(eventually([&] { return !window_manager_up(cd); }, 30s)) << "openbox did not go";

    // The partner ID, typed into the field after a click on it.
    std::optional<Geometry> g;
    ASSERT_TRUE(eventually([&] { return (g = shown(cd, MAIN_TITLE)).has_value(); }, 30s)) << root.logs();
    Hand hand{cd};
    hand.click(g->x + PARTNER_X, g->y + PARTNER_Y);
    const fs::path tools = root.path() / "tools.log";
    ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "type", "--delay", "30", e2e::grouped(host.id)}, cdisp, tools));
    ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "key", "Return"}, cdisp, tools));
    const std::string remote_title = "Quillmaren 1.0.78 \u2014 " + e2e::grouped(host.id);
    std::optional<Geometry> rg;
    const bool remote = eventually([&] { return (rg = shown(cd, remote_title)).has_value(); }, 60s);
    testx::save_png(testx::grab_root(cd), root.path() / "after-partner-id.png");
    ASSERT_TRUE(remote) << "the partner field took no keys; see " << root.path() << root.logs();

    // The card: white around its middle, the window's dark beside it.
    const auto card_top = [&]() -> std::optional<int> {
        const testx::Shot s = testx::grab_root(cd);
        const int cx = rg->x + rg->width / 2, cy = rg->y + rg->height / 2;
        if (!near(s.at(cx + CARD_DX, cy), {255, 255, 255}, 8) ||
            !near(s.at(cx + CARD_DX - 20, cy), {16, 16, 16}, 8))
            return std::nullopt;
        int top = cy;
        while (top > rg->y && near(s.at(cx + CARD_DX, top - 1), {255, 255, 255}, 8))
            --top;
        return top;
    };
    std::optional<int> top;
    ASSERT_TRUE(eventually([&] { return (top = card_top()).has_value(); }, 30s))
        << "no password card; see " << root.path() << root.logs();
    hand.click(rg->x + rg->width / 2, *top + FIELD_DY);
    ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "type", "--delay", "30", "not it"}, cdisp, tools));
    ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "key", "Return"}, cdisp, tools));
    ASSERT_TRUE(
        e2e::wait_for_text(root.path() / "host.log", "controller failed password auth", 30s, &*host.process))
        << "the password field took no keys" << root.logs();
    const auto refusal_red = [&] {
        const testx::Shot s = testx::grab_root(cd);
        int n = 0;
        for (int y = rg->y + rg->height / 2 + REFUSAL_DY; y < rg->y + rg->height / 2 + REFUSAL_DY + REFUSAL_H;
             ++y)
            for (int x = rg->x + rg->width / 2 - 150; x < rg->x + rg->width / 2 + 150; ++x) {
                const testx::Rgb c = s.at(x, y);
                n += c.r > 170 && c.g < 120 && c.b < 120;
            }
        return n > 40;
    };
    ASSERT_TRUE(eventually(refusal_red, 30s))
        << "the card does not say the password was wrong" << root.logs();
    testx::save_png(testx::grab_root(cd), root.path() / "wrong-password.png");

    // The next try, typed without a click and sent with Enter.
    ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "type", "--delay", "30", "the right one"}, cdisp, tools));
    ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "key", "Return"}, cdisp, tools));
    const bool picture = eventually([&] { return host.shown_in(testx::grab_root(cd), *rg); }, 60s);
    testx::save_png(testx::grab_root(cd), root.path() / "after-second-try.png");
    EXPECT_TRUE(picture) << "the second password did not open the session; see " << root.path()
                         << root.logs();
}

// Allow ignores clicks for a moment after the request window appears, so that a click aimed at what
// was there before grants nothing: meanwhile it is drawn faded, and once it is drawn in its colour one
// click is taken.
TEST(GuiKeys, AllowLooksInactiveUntilItTakesClicks) {
    e2e::ScratchRoot root("qlm-keys-e2e");
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(1024, 768);
    Display* hd = host_screen.client();
    ASSERT_NE(hd, nullptr);
    auto host_env = e2e::pc_env(root.path() / "host-pc", server, host_screen.display_name());
    host_env["QLM_NO_UPDATE_CHECK"] = "1";
    host_env["XDG_CONFIG_HOME"] = (root.path() / "host-pc" / "config").string();
    // The peer connection's state changes are debug lines.
    host_env["QLM_LOG"] = "warn,quillmaren=info,quillmaren::rtc=debug";
    e2e::Process host({BIN}, host_env, root.path() / "host.log");
    const std::string id = e2e::wait_for_online(root.path() / "host.log", &host, 60s);
    ASSERT_FALSE(id.empty()) << root.logs();
    testx::Xvfb viewer_screen(800, 600);
    ASSERT_NE(viewer_screen.client(), nullptr);
    e2e::Process viewer({BIN, "connect", id},
                        e2e::pc_env(root.path() / "ctl-pc", server, viewer_screen.display_name()),
                        root.path() / "viewer.log");

    // Allow's middle, a little left of its label: orange, or orange faded into the window's white.
    // The window counts as drawn once its Keyboard switch is.
    const testx::Rgb orange{235, 118, 22}, faded_orange{247, 200, 162}, green{43, 191, 134};
    std::optional<Geometry> g;
    ASSERT_TRUE(eventually([&] { return (g = shown(hd, REQUEST_TITLE)).has_value(); }, 60s)) << root.logs();
    testx::Shot faded, coloured;
    bool seen_faded = false, seen_coloured = false;
    eventually(
        [&] {
            const testx::Shot s = testx::grab_root(hd);
            if (!near(s.at(g->x + SWITCH_X, g->y + SWITCH_Y), green, 30)) return false;
            const testx::Rgb c = s.at(g->x + ALLOW_X - 60, g->y + ALLOW_Y);
            if (!seen_faded && near(c, faded_orange, 20)) {
                seen_faded = true;
                faded = s;
            }
            if (near(c, orange, 24)) {
                seen_coloured = true;
                coloured = s;
            }
            return seen_coloured;
        },
        30s);
    if (seen_faded) testx::save_png(faded, root.path() / "allow-faded.png");
    if (seen_coloured) testx::save_png(coloured, root.path() / "allow-coloured.png");
    EXPECT_TRUE(seen_faded) << "Allow was never drawn inactive; see " << root.path();
    ASSERT_TRUE(seen_coloured) << "Allow never took its colour; see " << root.path() << root.logs();
    Hand{hd}.click(g->x + ALLOW_X, g->y + ALLOW_Y);
    EXPECT_TRUE(eventually([&] { return e2e::find_window(hd, REQUEST_TITLE) == 0; }, 15s))
        << "the click on the coloured Allow was not taken" << root.logs();
    // The session comes up, and ends before the host does.
    EXPECT_TRUE(e2e::wait_for_text(root.path() / "host.log", "admitted (approved by the user)", 60s, &host))
        << root.logs();
    viewer.stop();
    EXPECT_TRUE(e2e::wait_for_text(root.path() / "host.log", "peer connection state: Closed", 30s, &host))
        << root.logs();
}
