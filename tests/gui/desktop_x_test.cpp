// The real program on a private X screen under openbox, as a user's desktop holds it: a controlled PC's
// desktop stays usable, the windows lie within the work area, the folder picker has no title of its
// own. Driven by real X input (XTest); screenshots go to <build>/gui_desktop_x/ for a person to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/e2e.hpp"
#include "support/shot.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view MAIN_TITLE = "Quillmaren  1.0.78";
constexpr std::string_view REMOTE_TITLE = "Quillmaren 1.0.78 \u2014 621 115";

// The limit only ends a failure: on a busy machine a window may take long to come.
template <class Pred> bool eventually(Pred&& pred, std::chrono::milliseconds limit = 60s) {
    for (auto end = Clock::now() + limit;;) {
        if (pred()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool inside(const Rect& o) const {
        return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h;
    }
};

std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
}

class Desktop : public ::testing::Test {
protected:
    void TearDown() override {
        gui_.reset();
        wm_.reset();
    }

    // A screen of its own with openbox managing it.
    void open_screen(int width, int height) {
        screen_ = std::make_unique<testx::Xvfb>(width, height);
        d_ = screen_->client();
        wm_ = std::make_unique<e2e::Process>(
            std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
            std::map<std::string, std::string>{{"DISPLAY", screen_->display_name()}},
            root_.path() / "openbox.log");
        ASSERT_TRUE(eventually([&] {
            return longs(DefaultRootWindow(d_), "_NET_SUPPORTING_WM_CHECK").size() == 1;
        })) << "openbox did not start"
            << root_.logs();
    }

    // The program with no rendezvous service to reach (the demo presets give it the state to show).
    void start_gui(const std::map<std::string, std::string>& extra) {
        std::map<std::string, std::string> env = {
            {"ProgramData", (root_.path() / "pd").string()},
            {"APPDATA", (root_.path() / "ad").string()},
            {"HOME", (root_.path() / "home").string()},
            {"XDG_CONFIG_HOME", (root_.path() / "cf").string()},
            {"TMPDIR", root_.path().string()},
            {"DISPLAY", screen_->display_name()},
            {"QLM_API_BASE", "http://127.0.0.1:9"},
            {"QLM_WS_URL", "ws://127.0.0.1:9/ws"},
            {"QLM_NO_UPDATE_CHECK", ""},
            {"NO_COLOR", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"},
        };
        for (const auto& [k, v] : extra)
            env[k] = v;
        gui_ = std::make_unique<e2e::Process>(std::vector<std::string>{QLM_BINARY_DIR "/quillmaren"}, env,
                                              root_.path() / "gui.log");
    }

    Window wait_window(std::string_view title, bool mapped = true) {
        Window w = 0;
        EXPECT_TRUE(eventually([&] {
            return (w = e2e::find_window(d_, title)) != 0 && (!mapped || viewable(w));
        })) << "no window \""
            << title << "\"" << root_.logs();
        return w;
    }
    testx::Rgb pixel(Window w, int x, int y) {
        testx::Rgb c{};
        if (XImage* img = XGetImage(d_, w, x, y, 1, 1, AllPlanes, ZPixmap)) {
            const unsigned long px = XGetPixel(img, 0, 0);
            c = {std::uint8_t(px >> 16), std::uint8_t(px >> 8), std::uint8_t(px)};
            XDestroyImage(img);
        }
        return c;
    }

    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

    std::vector<long> longs(Window w, const char* prop) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(d_, w, atom(prop), 0, 64, False, AnyPropertyType, &type, &format, &n, &after,
                               &data) == Success &&
            data && format == 32)
            out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
        if (data) XFree(data);
        return out;
    }
    std::optional<std::string> text(Window w, const char* prop) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> out;
        if (XGetWindowProperty(d_, w, atom(prop), 0, 1024, False, AnyPropertyType, &type, &format, &n, &after,
                               &data) == Success &&
            type != None)
            out = std::string(data ? reinterpret_cast<char*>(data) : "", n);
        if (data) XFree(data);
        return out;
    }
    bool viewable(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
    }
    bool iconic(Window w) {
        const auto state = longs(w, "WM_STATE");
        return !state.empty() && state[0] == IconicState;
    }
    // The window with the frame the window manager put around it, on the screen.
    Rect frame_of(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(d_, w, &a);
        Window child = 0;
        Rect r{0, 0, a.width, a.height};
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &r.x, &r.y, &child);
        const auto e = longs(w, "_NET_FRAME_EXTENTS"); // left, right, top, bottom
        if (e.size() == 4)
            r = Rect{r.x - int(e[0]), r.y - int(e[2]), r.w + int(e[0] + e[1]), r.h + int(e[2] + e[3])};
        return r;
    }
    Rect work_area() {
        const auto a = longs(DefaultRootWindow(d_), "_NET_WORKAREA");
        if (a.size() < 4) return Rect{0, 0, DisplayWidth(d_, 0), DisplayHeight(d_, 0)};
        return Rect{int(a[0]), int(a[1]), int(a[2]), int(a[3])};
    }
    // A press and a release at (x, y) inside `w`, paced like a hand.
    void click(Window w, int x, int y) {
        Window child = 0;
        int rx = 0, ry = 0;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(d_, -1, rx, ry, CurrentTime);
        XSync(d_, False);
        std::this_thread::sleep_for(100ms);
        XTestFakeButtonEvent(d_, 1, True, CurrentTime);
        XSync(d_, False);
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(d_, 1, False, CurrentTime);
        XSync(d_, False);
    }
    void key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        XSync(d_, False);
    }
    // An ordinary application window of the test's own, the way xmessage opens one.
    Window open_window(const char* name, unsigned long colour) {
        Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 40, 60, 300, 120, 0, 0, colour);
        XStoreName(d_, w, name);
        XMapWindow(d_, w);
        XSync(d_, False);
        return w;
    }
    testx::Shot shot(const std::string& name) {
        XSync(d_, False);
        testx::Shot s = testx::grab_root(d_);
        fs::create_directories(shots_);
        testx::save_png(s, shots_ / (name + ".png"));
        return s;
    }

    e2e::ScratchRoot root_{"qlm-desktop"};
    fs::path shots_ = fs::path(QLM_BINARY_DIR) / "gui_desktop_x";
    std::unique_ptr<testx::Xvfb> screen_;
    Display* d_ = nullptr;
    std::unique_ptr<e2e::Process> wm_, gui_;
};

// While this PC is controlled its main window is minimised and keeps drawing frames (the status blinks);
// it must leave the window manager alone meanwhile, so that a window opened on the desktop is mapped
// and the main window comes back when asked.
TEST_F(Desktop, AControlledHostLeavesTheWindowManagerFreeForItsDesktop) {
    open_screen(1280, 720);
    start_gui({{"QLM_GUI_DEMO_CONTROLLED", ""}});
    const Window main = wait_window(MAIN_TITLE, false); // it may be minimised before it is seen
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(eventually([&] { return iconic(main); })) << "not minimised" << root_.logs();

    // From here every rewrite of the size hints reaches this connection.
    Display* spy = XOpenDisplay(screen_->display_name().c_str());
    ASSERT_NE(spy, nullptr);
    XSelectInput(spy, main, PropertyChangeMask);
    XSync(spy, False);
    const Atom hints = XInternAtom(spy, "WM_NORMAL_HINTS", False);
    int rewrites = 0;
    auto count = [&] {
        while (XPending(spy)) {
            XEvent e;
            XNextEvent(spy, &e);
            rewrites += e.type == PropertyNotify && e.xproperty.atom == hints;
        }
    };

    const Window other = open_window("a window of the desktop", 0x3c78d8);
    EXPECT_TRUE(eventually([&] {
        count();
        return viewable(other);
    })) << "the desktop's new window was never mapped";
    shot("controlled-host-with-a-new-window");

    // Brought back the way a task bar does it.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = main;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2; // from a pager
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d_, False);
    // Back and drawn: the card's header band in the light palette.
    EXPECT_TRUE(eventually([&] {
        count();
        return viewable(main) && !iconic(main) && pixel(main, 200, 8) == testx::Rgb{238, 242, 246};
    })) << "the main window stayed hidden";
    count();
    shot("controlled-host-restored");
    EXPECT_LE(rewrites, 3) << "size hints rewritten while minimised";
    XCloseDisplay(spy);
    XDestroyWindow(d_, other);
}

// On a 1280 x 720 screen with a 40-point panel at its top, the 1180 x 800 remote-screen window and the
// main window widened to 1100 by the chat lie, frames included, within the work area; the remote
// window keeps its width, which fits.
TEST_F(Desktop, WindowsLieWithinTheWorkArea) {
    open_screen(1280, 720);
    const Window panel = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1280, 40, 0, 0, 0x202020);
    const long dock = static_cast<long>(atom("_NET_WM_WINDOW_TYPE_DOCK"));
    XChangeProperty(d_, panel, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    const long strut[12] = {0, 0, 40, 0, 0, 0, 0, 0, 0, 1279, 0, 0};
    XChangeProperty(d_, panel, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 12);
    XSizeHints at{};
    at.flags = USPosition;
    XSetWMNormalHints(d_, panel, &at);
    // A map request made while openbox is still starting up can be dropped: it is made again until the
    // panel is managed.
    int polls = 0;
    ASSERT_TRUE(eventually([&] {
        if (polls++ % 20 == 0 && !viewable(panel)) XMapWindow(d_, panel);
        XSync(d_, False);
        return work_area().y == 40;
    })) << "openbox kept the whole screen";
    const Rect area = work_area();

    start_gui({{"QLM_GUI_DEMO_SESSION", ""}, {"QLM_GUI_CHAT", ""}});
    const Window remote = wait_window(REMOTE_TITLE);
    const Window main = wait_window(MAIN_TITLE);
    ASSERT_TRUE(remote && main);
    EXPECT_TRUE(eventually([&] { return frame_of(remote).inside(area) && frame_of(main).inside(area); }))
        << "work area " << area << ", remote window " << frame_of(remote) << ", main window "
        << frame_of(main);
    XWindowAttributes a{};
    XGetWindowAttributes(d_, main, &a);
    EXPECT_EQ(a.width, 1100) << "the chat's width";
    // Drawn at that width: the card's header band and the chat's white header.
    EXPECT_TRUE(eventually([&] {
        return pixel(main, 200, 8) == testx::Rgb{238, 242, 246} &&
               pixel(main, 1050, 8) == testx::Rgb{255, 255, 255};
    }));
    XGetWindowAttributes(d_, remote, &a);
    EXPECT_EQ(a.width, 1180);
    EXPECT_LT(a.height, 800);
    shot("windows-in-the-work-area");
}

// The folder picker says nothing of its own in its title bar: no title at all, not the program's ID.
TEST_F(Desktop, TheFolderPickerHasNoTitle) {
    open_screen(1280, 720);
    start_gui({{"QLM_GUI_SETTINGS", ""}, {"QLM_GUI_SETTINGS_TAB", "4"}});
    const Window main = wait_window(MAIN_TITLE);
    ASSERT_NE(main, 0u);
    // The Device & Sound tab's last row holds Browse, in the light accent tint, once the window has grown
    // to the tab's height.
    const int bx = 726 - 39, by = 366 + 25;
    ASSERT_TRUE(eventually([&] {
        return pixel(main, bx - 30, by - 10) == testx::Rgb{238, 247, 242};
    })) << root_.logs();
    const auto before = longs(DefaultRootWindow(d_), "_NET_CLIENT_LIST");
    click(main, bx, by);
    std::optional<Window> picker;
    ASSERT_TRUE(eventually([&] {
        for (long w : longs(DefaultRootWindow(d_), "_NET_CLIENT_LIST"))
            if (std::find(before.begin(), before.end(), w) == before.end() && viewable(Window(w)))
                picker = Window(w);
        return picker.has_value();
    })) << "no folder picker"
        << root_.logs();
    shot("folder-picker");
    EXPECT_EQ(text(*picker, "_NET_WM_NAME").value_or(""), "");
    EXPECT_EQ(text(*picker, "WM_NAME").value_or(""), "");
    key(XK_Escape);
    EXPECT_TRUE(eventually([&] { return !viewable(*picker); })) << "the picker did not close";
}

} // namespace
