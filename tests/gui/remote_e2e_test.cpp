// The desktop GUI's remote-screen window as a user drives it: our rendezvous server on loopback,
// `quillmaren host` on an X screen of its own, the GUI on another, connected through the server. Real
// X input on the remote window must reach a receiver client on the host's screen; a file dropped by
// a small XDND drag source and a file list pasted with Ctrl+V must arrive in the host's
// received-files folder; the Action menu's screenshots, the favourite star and Disconnect must do
// what they say.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <png.h>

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
constexpr int CW = 1400, CH = 900; // the controller's screen

using testx::grab_root;
using testx::Shot;

std::optional<std::pair<int, int>> png_size(const fs::path& p) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, p.c_str())) return std::nullopt;
    std::vector<std::uint8_t> buf(PNG_IMAGE_SIZE(img));
    img.format = PNG_FORMAT_RGBA;
    if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return std::nullopt;
    return std::pair{static_cast<int>(img.width), static_cast<int>(img.height)};
}

bool near(testx::Rgb a, testx::Rgb b, int tol = 30) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// Real input on the controller's X server.
struct Input {
    Display* d;
    void move(int x, int y) {
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XSync(d, False);
    }
    void button(unsigned b) {
        XTestFakeButtonEvent(d, b, True, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(60ms); // as a hand does; the window manager sees the press first
        XTestFakeButtonEvent(d, b, False, CurrentTime);
        XSync(d, False);
    }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
        XSync(d, False);
    }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
    }
    void click_at(int x, int y) {
        move(x, y);
        std::this_thread::sleep_for(150ms); // a frame sees the hover before the press
        button(1);
        std::this_thread::sleep_for(150ms);
    }
};

// A drag source that drops one file on `target` at root (x, y) the XDND way; true once the target
// said it finished.
bool xdnd_drop(Display* d, Window target, int x, int y, const std::string& uri) {
    const Window root = DefaultRootWindow(d);
    const Window src = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    auto atom = [&](const char* n) { return XInternAtom(d, n, False); };
    const Atom selection = atom("XdndSelection"), uri_list = atom("text/uri-list");
    XSetSelectionOwner(d, selection, src, CurrentTime);
    auto message = [&](const char* type, long l1, long l2, long l3, long l4) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.display = d;
        e.xclient.window = target;
        e.xclient.message_type = atom(type);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(src);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(d, target, False, NoEventMask, &e);
        XFlush(d);
    };
    message("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
    message("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime,
            static_cast<long>(atom("XdndActionCopy")));
    bool status = false, finished = false, dropped = false;
    for (auto end = Clock::now() + 30s; !finished && Clock::now() < end;) {
        if (status && !dropped) {
            std::this_thread::sleep_for(300ms); // let the window show its drop hint for a frame
            message("XdndDrop", 0, CurrentTime, 0, 0);
            dropped = true;
        }
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ClientMessage && e.xclient.message_type == atom("XdndStatus")) status = true;
            if (e.type == ClientMessage && e.xclient.message_type == atom("XdndFinished")) finished = true;
            if (e.type == SelectionRequest) {
                const XSelectionRequestEvent& r = e.xselectionrequest;
                XEvent n{};
                n.xselection.type = SelectionNotify;
                n.xselection.requestor = r.requestor;
                n.xselection.selection = r.selection;
                n.xselection.target = r.target;
                n.xselection.time = r.time;
                n.xselection.property = None;
                if (r.target == uri_list) {
                    XChangeProperty(d, r.requestor, r.property, uri_list, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(uri.data()),
                                    static_cast<int>(uri.size()));
                    n.xselection.property = r.property;
                }
                XSendEvent(d, r.requestor, False, NoEventMask, &n);
                XFlush(d);
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    XDestroyWindow(d, src);
    XFlush(d);
    return finished;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

bool wait_for_file(const fs::path& p, const std::string& content, std::chrono::seconds timeout) {
    for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(100ms))
        if (fs::exists(p) && e2e::read_all(p) == content) return true;
    return false;
}

class RemoteWindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qlm-remote-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure() && !std::getenv("QLM_E2E_KEEP"))
            fs::remove_all(root_, ec);
        else
            std::cerr << "e2e scratch kept at " << root_ << "\n";
    }
    fs::path root_;
};

} // namespace

TEST_F(RemoteWindowE2E, PictureInputFilesScreenshotsFavouriteAndDisconnect) {
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(HW, HH);
    ASSERT_NE(host_screen.client(), nullptr);
    const std::vector<testx::Block> blocks = testx::quadrant_blocks(HW, HH);
    for (const auto& b : blocks)
        host_screen.fill_window(b.x, b.y, b.w, b.h, b.colour);
    testx::Xvfb ctl_screen(CW, CH);
    ASSERT_NE(ctl_screen.client(), nullptr);
    Display* cd = ctl_screen.client();
    Input in{cd};
    in.move(2, 2);
    // Full screen is the window manager's to grant.
    e2e::Process wm({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", ctl_screen.display_name()}},
                    root_ / "openbox.log");
    const Atom wm_check = XInternAtom(cd, "_NET_SUPPORTING_WM_CHECK", False);
    bool wm_up = false;
    for (auto end = Clock::now() + 30s; !wm_up && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        wm_up = XGetWindowProperty(cd, DefaultRootWindow(cd), wm_check, 0, 1, False, XA_WINDOW, &type,
                                   &format, &count, &left, &data) == Success &&
                count == 1;
        if (data) XFree(data);
    }
    ASSERT_TRUE(wm_up) << "openbox did not start";

    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    auto host_env = e2e::pc_env(root_ / "host-pc", server, host_screen.display_name());
    host_env["QLM_AUTO_ACCEPT"] = "1";
    const fs::path host_log = root_ / "host.log";
    auto logs = [&] {
        std::string all;
        for (const char* n : {"host.log", "gui.log"})
            if (fs::exists(root_ / n)) all += std::string("\n--- ") + n + ":\n" + e2e::read_all(root_ / n);
        return all;
    };
    e2e::Process host({bin, "host"}, host_env, host_log);
    const std::string id = e2e::wait_for_id(host_log, host, 60s);
    ASSERT_FALSE(id.empty()) << logs();

    auto gui_env = e2e::pc_env(root_ / "ctl-pc", server, ctl_screen.display_name());
    gui_env["QLM_NO_UPDATE_CHECK"] = "";
    gui_env["QLM_GUI_CONNECT"] = id;
    gui_env["XDG_CONFIG_HOME"] = (root_ / "ctl-pc" / "config").string();
    e2e::Process gui({bin}, gui_env, root_ / "gui.log");

    // The remote window and where it is.
    const std::string remote_title = "Quillmaren 1.0.78 \u2014 " + e2e::grouped(id);
    unsigned long win = 0;
    for (auto end = Clock::now() + 60s; !win && Clock::now() < end; std::this_thread::sleep_for(100ms))
        win = e2e::find_window(cd, remote_title);
    ASSERT_NE(win, 0u) << logs();
    auto origin = [&] {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(cd, win, DefaultRootWindow(cd), 0, 0, &x, &y, &child);
        return std::pair{x, y};
    };
    auto [wx, wy] = origin();
    const int ww = 1180, wh = 800;
    XSetInputFocus(cd, win, RevertToPointerRoot, CurrentTime);
    XSync(cd, False);

    // 1. The window's pixels show the host's screen, stretched.
    auto picture_shown = [&](const Shot& s) {
        for (const auto& b : blocks) {
            const int x = wx + (b.x + b.w / 2) * ww / HW, y = wy + (b.y + b.h / 2) * wh / HH;
            if (!near(s.at(x, y), b.colour)) return false;
        }
        return true;
    };
    Shot shot;
    bool shown = false;
    for (auto end = Clock::now() + 60s; !shown && Clock::now() < end && gui.running();) {
        std::this_thread::sleep_for(200ms);
        shot = grab_root(cd);
        shown = picture_shown(shot);
    }
    testx::save_png(shot, root_ / "controller-picture.png");
    ASSERT_TRUE(shown) << "no host picture in the window; see " << root_ << logs();

    // The toolbar's right end, found on screen: the bar is the dark band over the green block.
    const int bar_y = wy + 26;
    int bar_right = 0;
    for (int x = wx + ww - 1; x > wx + ww / 2 && !bar_right; --x) {
        const testx::Rgb c = shot.at(x, bar_y);
        if (c.r < 70 && c.g < 70 && c.b < 70) bar_right = x + 1;
    }
    ASSERT_GT(bar_right, 0);
    // Offsets from the window's left edge (the window may move when it leaves full screen).
    const int action_dx = bar_right - 392 - wx, fav_dx = bar_right - 319 - wx, fs_dx = bar_right - 161 - wx,
              disc_dx = bar_right - 92 - wx;

    // 2. Pointer, buttons, wheel, text and named keys reach a client on the host's screen.
    ::setenv("DISPLAY", host_screen.display_name().c_str(), 1);
    auto receiver = testsupport::XReceiver::start(QLM_X_RECEIVER, 0, 0, HW, HH);
    ASSERT_TRUE(receiver) << "receiver did not start";
    in.move(wx + ww / 2, wy + wh / 2);
    auto lines = receiver->read_until(
        [](const std::string& l) {
            int x = 0, y = 0;
            return std::sscanf(l.c_str(), "motion %d %d", &x, &y) == 2 && std::abs(x - HW / 2) <= 2 &&
                   std::abs(y - HH / 2) <= 2;
        },
        30s);
    ASSERT_FALSE(lines.empty()) << logs();
    std::this_thread::sleep_for(200ms);
    in.button(1);
    in.button(4);
    in.tap(XK_a);
    in.tap(XK_space);
    in.tap(XK_b);
    in.tap(XK_Return);
    lines =
        receiver->read_until([](const std::string& l) { return l.rfind("key release Return", 0) == 0; }, 30s);
    auto has_line = [&](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has_line("button press 1"));
    EXPECT_TRUE(has_line("button release 1"));
    EXPECT_TRUE(has_line("button press 4"));
    EXPECT_TRUE(has_line("key press Return"));
    std::string typed = testsupport::typed_text(lines);
    std::erase(typed, '\r');
    EXPECT_EQ(typed, "a b"); // one space for the space bar

    // 3. Full screen by the toolbar; Escape leaves it, and only its release reaches the host.
    in.click_at(wx + fs_dx, bar_y);
    XWindowAttributes attrs{};
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
        XGetWindowAttributes(cd, win, &attrs);
        if (attrs.width == CW) break;
    }
    EXPECT_EQ(attrs.width, CW) << "the window did not go full screen";
    // The host's X server drops the release of a key that is not down: Escape is held there first, so
    // the forwarded release shows, and a forwarded press would show as a second press.
    receiver->drain();
    Display* hd = host_screen.client();
    XTestFakeKeyEvent(hd, XKeysymToKeycode(hd, XK_Escape), True, CurrentTime);
    XSync(hd, False);
    in.move(CW / 2, CH / 2);
    std::this_thread::sleep_for(200ms);
    in.tap(XK_Escape);
    lines =
        receiver->read_until([](const std::string& l) { return l.rfind("key release Escape", 0) == 0; }, 30s);
    EXPECT_TRUE(has_line("key release Escape")) << logs();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("key press Escape", 0) == 0; }),
              1);
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
        XGetWindowAttributes(cd, win, &attrs);
        if (attrs.width == ww) break;
    }
    EXPECT_EQ(attrs.width, ww) << "Escape did not leave full screen";
    std::tie(wx, wy) = origin();
    receiver.reset();

    // 4. A file dropped on the window arrives whole in the host's received-files folder.
    const fs::path received = root_ / "host-pc" / "HOME" / "Downloads" / "Quillmaren";
    const fs::path payload = root_ / "ctl-pc" / "payload.bin";
    const std::string bytes = random_bytes(300'000, 1);
    std::ofstream(payload, std::ios::binary) << bytes;
    EXPECT_TRUE(xdnd_drop(cd, win, wx + ww / 2, wy + wh / 2, "file://" + payload.string() + "\r\n"));
    testx::save_png(grab_root(cd), root_ / "controller-after-drop.png");
    EXPECT_TRUE(wait_for_file(received / "payload.bin", bytes, 30s)) << logs();

    // 5. Ctrl+V with a file list on the controller's clipboard sends it.
    const fs::path clip = root_ / "ctl-pc" / "clip.txt";
    const std::string clip_bytes = random_bytes(5'000, 2);
    std::ofstream(clip, std::ios::binary) << clip_bytes;
    std::ofstream(root_ / "uris.txt") << "file://" << clip.string() << "\n";
    const std::string xclip = "DISPLAY=" + ctl_screen.display_name() +
                              " xclip -selection clipboard -t text/uri-list -i " +
                              (root_ / "uris.txt").string();
    ASSERT_EQ(std::system(xclip.c_str()), 0);
    in.move(wx + ww / 2, wy + wh / 2);
    std::this_thread::sleep_for(200ms);
    in.key(XK_Control_L, true);
    in.tap(XK_v);
    in.key(XK_Control_L, false);
    EXPECT_TRUE(wait_for_file(received / "clip.txt", clip_bytes, 30s)) << logs();
    EXPECT_TRUE(e2e::wait_for_text(host_log, "host clipboard set to 1 pasted file(s)", 30s, &host)) << logs();

    // 6. "Screenshot to Desktop" twice within a second: two PNGs of the picture's size.
    const fs::path desktop = root_ / "ctl-pc" / "HOME" / "Desktop";
    // The item is clicked once the menu shows and the next round starts once it has gone: on a busy
    // machine both clicks could otherwise reach the window within one frame, before the menu exists.
    // The menu is told by its own colours in a strip of its first row above the label, never by a
    // change from the picture, which keeps changing as the encoder adapts.
    const int item_x = wx + action_dx + 50, item_y = wy + 26 + 13 + 6 + 4 + 15;
    auto menu_shown = [&] {
        const Shot s = grab_root(cd);
        for (int x = item_x - 20; x < item_x + 20; ++x) {
            const testx::Rgb c = s.at(x, item_y - 11);
            if (!near(c, {32, 35, 42}, 6) && !near(c, {58, 63, 72}, 6)) return false;
        }
        return true;
    };
    auto until = [&](auto done) {
        for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(50ms))
            if (done()) return true;
        return false;
    };
    for (int i = 0; i < 2; ++i) {
        in.click_at(wx + action_dx, wy + 26);
        const bool opened = until(menu_shown);
        if (!opened) testx::save_png(grab_root(cd), root_ / "controller-no-menu.png");
        ASSERT_TRUE(opened) << "the action menu did not open; see " << root_ << logs();
        in.click_at(item_x, item_y);
        ASSERT_TRUE(until([&] { return !menu_shown(); })) << "the action menu did not close" << logs();
    }
    std::vector<fs::path> shots;
    for (auto end = Clock::now() + 30s; shots.size() < 2 && Clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
        shots.clear();
        if (fs::exists(desktop))
            for (const auto& e : fs::directory_iterator(desktop))
                shots.push_back(e.path());
    }
    ASSERT_EQ(shots.size(), 2u) << logs();
    for (const auto& p : shots) {
        EXPECT_EQ(p.filename().string().rfind("Quillmaren " + e2e::grouped(id) + " ", 0), 0u) << p;
        EXPECT_EQ(png_size(p), (std::pair{HW, HH})) << p;
    }

    // 7. The favourite star changes settings.json.
    const fs::path settings = root_ / "ctl-pc" / "ProgramData" / "quillmaren" / "settings.json";
    in.click_at(wx + fav_dx, wy + 26);
    bool favourite = false;
    for (auto end = Clock::now() + 30s; !favourite && Clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
        const std::string s = fs::exists(settings) ? e2e::read_all(settings) : "";
        const auto at = s.find("\"favorites\"");
        favourite = at != std::string::npos && s.find(id, at) != std::string::npos &&
                    s.find(id, at) < s.find(']', at);
    }
    EXPECT_TRUE(favourite) << (fs::exists(settings) ? e2e::read_all(settings) : "no settings.json");
    testx::save_png(grab_root(cd), root_ / "controller-end.png");

    // 8. Disconnect closes the window, and the host sees its peer leave.
    in.click_at(wx + disc_dx, wy + 26);
    bool gone = false;
    for (auto end = Clock::now() + 30s; !gone && Clock::now() < end; std::this_thread::sleep_for(100ms))
        gone = e2e::find_window(cd, remote_title) == 0;
    EXPECT_TRUE(gone) << logs();
    EXPECT_TRUE(e2e::wait_for_text(host_log, "remote peer disconnected", 30s, &host)) << logs();

    gui.stop();
    host.stop();
    server.stop();
}

namespace {

// How often `needle` occurs in `text` from `from` on.
std::size_t count_from(const std::string& text, const std::string& needle, std::size_t from = 0) {
    std::size_t n = 0;
    for (auto at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

// A still remote screen is not put on the screen again: the host keeps sending its unchanged picture,
// and the window neither uploads nor presents it; a change on the host's screen is uploaded and shown,
// and where only part of the picture changed, only that part is drawn again.
// The GUI's debug lines count both.
TEST_F(RemoteWindowE2E, AStillRemoteScreenIsNotDrawnAgainAndAChangeIsDrawnWhereItIs) {
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(HW, HH);
    ASSERT_NE(host_screen.client(), nullptr);
    for (const auto& b : testx::quadrant_blocks(HW, HH))
        host_screen.fill_window(b.x, b.y, b.w, b.h, b.colour);
    testx::Xvfb ctl_screen(CW, CH);
    ASSERT_NE(ctl_screen.client(), nullptr);

    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    auto host_env = e2e::pc_env(root_ / "host-pc", server, host_screen.display_name());
    host_env["QLM_AUTO_ACCEPT"] = "1";
    // The capture at every frame interval: the still screen's picture comes again at each one, many
    // repeats in a short time (the capture on change repeats it every 400 ms only).
    host_env["QLM_CAPTURE"] = "gdi";
    const fs::path host_log = root_ / "host.log", gui_log = root_ / "gui.log";
    auto logs = [&] {
        std::string all;
        for (const auto& p : {host_log, gui_log})
            if (fs::exists(p)) all += "\n--- " + p.filename().string() + ":\n" + e2e::read_all(p);
        return all;
    };
    e2e::Process host({bin, "host"}, host_env, host_log);
    const std::string id = e2e::wait_for_id(host_log, host, 60s);
    ASSERT_FALSE(id.empty()) << logs();

    auto gui_env = e2e::pc_env(root_ / "ctl-pc", server, ctl_screen.display_name());
    gui_env["QLM_NO_UPDATE_CHECK"] = "1";
    gui_env["QLM_GUI_CONNECT"] = id;
    gui_env["QLM_LOG"] = "info,quillmaren::gui::present=debug";
    e2e::Process gui({bin}, gui_env, gui_log);
    const std::string presented = "presented remote-" + id;

    // The first picture, then enough repeats of it to have drawn many frames at any pace.
    ASSERT_TRUE(e2e::wait_for_text(gui_log, " uploaded", 60s, &gui)) << logs();
    std::string text = e2e::read_all(gui_log);
    const std::size_t first = text.find(" uploaded");
    constexpr std::size_t REPEATS = 60;
    for (auto end = Clock::now() + 90s;
         count_from(text, " unchanged", first) < REPEATS && Clock::now() < end && gui.running();) {
        std::this_thread::sleep_for(100ms);
        text = e2e::read_all(gui_log);
    }
    const std::size_t repeats = count_from(text, " unchanged", first);
    ASSERT_GE(repeats, REPEATS) << "the host sent no repeated pictures" << logs();
    const std::size_t uploads = count_from(text, " uploaded", first);
    const std::size_t presents = count_from(text, presented, first);
    std::cout << repeats << " repeated pictures, " << uploads << " uploads and " << presents
              << " presents of the remote window after the first picture\n";
    // The encoder still refines a still picture now and then (each such picture differs and is shown),
    // and a window is shown again once a second; all of that is far fewer than the pictures.
    EXPECT_LE(uploads, REPEATS / 4) << "a still screen was uploaded again";
    EXPECT_LE(presents, REPEATS / 3) << "a still screen was presented again and again";

    // A change on part of the host's screen comes through, drawn again only where it is; the rest of
    // the window keeps what it showed. Read off the controller's screen, as its user sees it.
    Display* cd = ctl_screen.client();
    const unsigned long win = e2e::find_window(cd, "Quillmaren 1.0.78 \u2014 " + e2e::grouped(id));
    ASSERT_NE(win, 0u) << logs();
    XWindowAttributes wa{};
    XGetWindowAttributes(cd, win, &wa);
    int wx = 0, wy = 0;
    Window child = 0;
    XTranslateCoordinates(cd, win, DefaultRootWindow(cd), 0, 0, &wx, &wy, &child);
    const auto blocks = testx::quadrant_blocks(HW, HH);
    // The colour the controller's screen shows at the host's (x, y).
    auto seen_at = [&](const Shot& shot, int x, int y) {
        return shot.at(wx + x * wa.width / HW, wy + y * wa.height / HH);
    };
    constexpr int BOX = HW / 5;
    constexpr testx::Rgb WHITE{250, 250, 250};
    // The whole screen as the host shows it with the box at (bx, by), on a grid that leaves out the
    // edges, which the codec and the scaling blur: a strip left over from a part drawn again shows.
    auto matches = [&](const Shot& shot, int bx, int by) {
        constexpr int EDGE = 6;
        const auto off_edge = [](int v, int edge) { return std::abs(v - edge) > EDGE; };
        constexpr int BAR = HH / 10; // the window's bar lies over the top of the picture
        for (int y = BAR; y < HH - EDGE; y += 8)
            for (int x = EDGE; x < HW - EDGE; x += 8) {
                if (!off_edge(x, HW / 2) || !off_edge(y, HH / 2) || !off_edge(x, bx) ||
                    !off_edge(x, bx + BOX) || !off_edge(y, by) || !off_edge(y, by + BOX))
                    continue;
                const bool in_box = x > bx && x < bx + BOX && y > by && y < by + BOX;
                testx::Rgb want = WHITE;
                if (!in_box)
                    for (const auto& b : blocks)
                        if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) want = b.colour;
                if (!near(seen_at(shot, x, y), want)) return false;
            }
        return true;
    };
    const std::size_t mark = text.size();
    XWarpPointer(cd, None, DefaultRootWindow(cd), 0, 0, 0, 0, 0, 0); // the pointer off the picture
    XSync(cd, False);
    // On the red, the green and the blue quadrant in turn.
    const std::pair<int, int> places[] = {{HW / 8, HH / 8}, {HW * 5 / 8, HH / 8}, {HW / 8, HH * 5 / 8}};
    const unsigned long box = host_screen.fill_window(places[0].first, places[0].second, BOX, BOX, WHITE);
    for (const auto& [bx, by] : places) {
        XMoveWindow(host_screen.client(), box, bx, by);
        XSync(host_screen.client(), False);
        // Each present of the window is read off the screen, until one shows the box where the host has it.
        bool shown = false;
        Shot shot;
        for (auto end = Clock::now() + 60s; !shown && Clock::now() < end && gui.running();) {
            const std::size_t presents = count_from(e2e::read_all(gui_log), presented);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (!e2e::wait_for_text(gui_log, presented, left, &gui, presents + 1)) break;
            shot = grab_root(cd);
            shown = matches(shot, bx, by);
        }
        if (!shown) shot = grab_root(cd);
        testx::save_png(shot,
                        root_ / ("controller-box-" + std::to_string(bx) + "-" + std::to_string(by) + ".png"));
        ASSERT_TRUE(shown) << "the box at " << bx << "," << by << " was not shown as the host shows it; see "
                           << root_ << logs();
    }
    // A software renderer keeps the rest of the last frame, so those pictures were drawn in part.
    text = e2e::read_all(gui_log);
    EXPECT_GT(count_from(text, presented + " (", mark), 0u);
    EXPECT_GT(count_from(text, " in part", mark), 0u) << "no picture was drawn in part" << logs();
    gui.stop();
    host.stop();
}
