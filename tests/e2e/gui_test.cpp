// The whole product as two users run it: our rendezvous server and two desktop-GUI processes, each on
// an X screen of its own with openbox and a speaker and microphone of its own on the sound server; the
// host with a session bus of its own on which a notification daemon runs. Driven by real X input only,
// and read through window properties, screenshots, files, logs and the sound that reaches each PC's
// speaker: the controller's user types the host's ID into the card, the host's user allows the request,
// the controller's remote-screen window shows the host's screen, the two chat both ways (a toast on the
// host's bus), the controller calls from the remote window's toolbar and the host accepts in the
// incoming-call window, voice goes both ways, and closing the remote-screen window ends the host's
// controlled state and leaves the session's note on its card.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/pulse.hpp" // before Xlib, whose macros break gtest

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/shot.hpp"
#include "support/x11.hpp"
#include "support/xdnd_drop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Screens of different shapes, so the remote window has to scale the picture unevenly.
constexpr int HW = 1440, HH = 810; // the host's: wide enough for a main window grown by its chat
constexpr int CW = 1600, CH = 900; // the controller's
constexpr std::string_view REQUEST_TITLE = "Quillmaren \u2014 Connection request";
constexpr std::string_view CALL_TITLE = "Quillmaren \u2014 Incoming call";
constexpr std::string_view MAIN_TITLE = "Quillmaren  1.0.78";
// Inside the main window (760 x 350): the card's partner field.
constexpr int PARTNER_X = 500, PARTNER_Y = 138;
// Inside the main window: where the card writes the last session's note.
constexpr int NOTE_X = 28, NOTE_Y = 196, NOTE_W = 320, NOTE_H = 34;
// Inside the main window: where the card writes an error (below the Connect button).
constexpr int ERROR_X = 400, ERROR_Y = 245, ERROR_W = 350, ERROR_H = 50;
// Inside the main window: the header's chat tool; the card's end-the-session button while controlled.
constexpr int CHAT_TOOL_X = 659, CHAT_TOOL_Y = 26, END_X = 361, END_Y = 190;
// From the middle of the main window: the file-transfer card's Deny button.
constexpr int DENY_DX = 82, DENY_DY = 45;
// Inside the main window: around the footer's status dot.
constexpr int STATUS_X = 26, STATUS_Y = 314, STATUS_W = 20;
// Inside the request window (460 x 432): the middle of Allow.
constexpr int ALLOW_X = 137, ALLOW_Y = 345;
// Inside the incoming-call window (360 x 224): the middle of the Accept disc.
constexpr int ACCEPT_X = 111, ACCEPT_Y = 132;
// The remote window's toolbar: its middle line, and the middles of the call and chat buttons from the
// toolbar's right end.
constexpr int BAR_Y = 26, CALL_DX = -279, CHAT_DX = -220;
// Inside a main window with the chat open (1100 wide, 350 high): the input field, and the message list.
constexpr int FIELD_X = 850, FIELD_Y = 318;
constexpr int LIST_X0 = 772, LIST_X1 = 1088, LIST_Y0 = 64, LIST_Y1 = 286;
// The remote window's password card: a column inside its left margin, from the window's middle; from
// the card's top, the middles of its text field and of its Connect button; from the window's middle,
// the band of the refusal line (the card is 28 points taller with it, and stays centred).
constexpr int CARD_DX = -155, FIELD_DY = 73, CONNECT_DY = 124, REFUSAL_DY = 58, REFUSAL_H = 26;
// The partner's bubbles and the own ones in the light palette.
constexpr testx::Rgb PARTNER_BUBBLE{233, 236, 241}, OWN_BUBBLE{43, 191, 134};

template <class Pred> bool eventually(Pred&& pred, std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit;;) {
        if (pred()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
}

using e2e::Geometry;
using e2e::geometry;

bool near(testx::Rgb a, testx::Rgb b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// Pixels of a screenshot's rectangle for which `pick` holds.
template <class Pick> int count_pixels(const testx::Shot& s, int x, int y, int w, int h, Pick&& pick) {
    int n = 0;
    for (int j = std::max(y, 0); j < std::min(y + h, s.h); ++j)
        for (int i = std::max(x, 0); i < std::min(x + w, s.w); ++i)
            n += pick(s.at(i, j));
    return n;
}

// The host's screen: eight blocks in colours far apart, so that lossy coding cannot blur one into
// another; the top right one light, so the dark toolbar stands out over it.
std::vector<testx::Block> host_blocks() {
    const testx::Rgb colours[] = {{230, 30, 30},  {30, 200, 40},  {30, 40, 220},  {240, 240, 240},
                                  {240, 220, 30}, {220, 40, 200}, {40, 210, 220}, {120, 120, 120}};
    std::vector<testx::Block> blocks;
    for (int i = 0; i < 8; ++i)
        blocks.push_back({(i % 4) * HW / 4, (i / 4) * HH / 2, HW / 4, HH / 2, colours[i]});
    return blocks;
}

// The blocks of the host's screen that the remote window at `g` does not show: their middles, scaled
// to the window, must have the block's colour within codec tolerance.
std::string picture_faults(const testx::Shot& s, const Geometry& g, const std::vector<testx::Block>& blocks) {
    std::string faults;
    for (const auto& b : blocks) {
        const testx::Block scaled{g.x + b.x * g.width / HW, g.y + b.y * g.height / HH, b.w * g.width / HW,
                                  b.h * g.height / HH, b.colour};
        if (scaled.x < 0 || scaled.y < 0 || scaled.x + scaled.w > s.w || scaled.y + scaled.h > s.h) {
            faults += " a block is off the screen;";
            continue;
        }
        const testx::Rgb got = testx::middle_mean(s.rgba.data(), s.w, scaled);
        if (!near(got, b.colour, 30))
            faults += " block at " + std::to_string(b.x) + "," + std::to_string(b.y) + " shows " +
                      std::to_string(got.r) + "/" + std::to_string(got.g) + "/" + std::to_string(got.b) + ";";
    }
    return faults;
}

// The 20 ms windows of a 48 kHz recording that carry the 1 kHz test tone at about its level.
std::size_t tone_windows(const std::vector<std::int16_t>& s) {
    std::size_t n = 0;
    for (std::size_t at = 0; at + 960 <= s.size(); at += 960) {
        const std::vector<std::int16_t> w(s.begin() + static_cast<std::ptrdiff_t>(at),
                                          s.begin() + static_cast<std::ptrdiff_t>(at + 960));
        const double f = audio_test::frequency(w), r = audio_test::rms(w);
        n += std::abs(f - 1000.0) <= 10.0 && r > 6000 && r < 11000;
    }
    return n;
}

// A PC's own sound devices on the one sound server: the speaker its calls play into, and a microphone
// fed by a sink of its own (what is played into `feed` is what the microphone hears).
struct PcAudio {
    std::string speaker, feed, mic;
};

class GuiEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qlm-gui-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        procs_.clear();
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
            pactl({"unload-module", *it});
        std::error_code ec;
        if (!HasFailure() && !std::getenv("QLM_E2E_KEEP"))
            fs::remove_all(root_, ec);
        else
            std::cerr << "gui e2e scratch kept at " << root_ << "\n";
    }

    e2e::Process& start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        const std::string& log) {
        procs_.push_back(std::make_unique<e2e::Process>(argv, env, root_ / log));
        return *procs_.back();
    }
    // A short tool run to its end, bounded; its output, or nullopt when it failed.
    std::optional<std::string> run(const std::vector<std::string>& argv, const std::string& display) {
        e2e::Process p(argv, {{"DISPLAY", display}}, root_ / "tools.log");
        if (p.wait_exit(10s) != std::optional<int>(0)) return std::nullopt;
        return e2e::read_all(root_ / "tools.log");
    }
    std::optional<std::string> pactl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, "");
    }
    // A hand moves there, rests while a frame sees the hover, and clicks. (No --sync: it waits for ever
    // when the pointer is there already.)
    bool click(const std::string& display, int x, int y) {
        return run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2",
                    "click", "1"},
                   display)
            .has_value();
    }
    bool type_line(const std::string& display, const std::string& text) {
        return run({"/usr/bin/xdotool", "type", "--delay", "30", text}, display) &&
               run({"/usr/bin/xdotool", "key", "Return"}, display);
    }
    void activate(const std::string& display, unsigned long w) {
        if (!run({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(w)}, display))
            run({"/usr/bin/xdotool", "windowmap", "--sync", std::to_string(w)}, display);
    }
    // The window the window manager has made active on `display`, or 0.
    unsigned long active_on(const std::string& display) {
        auto out = run({"/usr/bin/xdotool", "getactivewindow"}, display);
        return out ? std::strtoul(out->c_str(), nullptr, 10) : 0;
    }
    // Drops `file` on the remote window's middle, as from a file manager.
    bool drop_on_remote(const fs::path& file) {
        auto g = geometry(cd_, remote_);
        return g && testx::xdnd_drop(cd_, remote_, g->x + g->width / 2, g->y + g->height / 2,
                                     "file://" + file.string() + "\r\n");
    }
    void shot(Display* d, const std::string& name) { testx::save_png(testx::grab_root(d), root_ / name); }
    std::string logs() {
        std::string all;
        for (const char* name : {"server.log", "host.log", "controller.log", "notifications.log"})
            if (fs::exists(root_ / name))
                all += std::string("\n--- ") + name + ":\n" + e2e::read_all(root_ / name);
        return all;
    }

    // A speaker and a microphone of the PC's own, named after this test so a parallel run cannot meet
    // them; unloaded in TearDown.
    PcAudio pc_audio(const std::string& pc) {
        const std::string base = "qlm_e2e" + std::to_string(getpid()) + "_" + pc;
        PcAudio a{base + "_speaker", base + "_feed", base + "_mic"};
        auto load = [&](const std::vector<std::string>& args) {
            std::vector<std::string> all{"load-module"};
            all.insert(all.end(), args.begin(), args.end());
            auto out = pactl(all);
            EXPECT_TRUE(out) << "pactl load-module " << args[0] << " failed";
            if (!out) return;
            while (!out->empty() && (out->back() == '\n' || out->back() == ' '))
                out->pop_back();
            modules_.push_back(*out);
        };
        load({"module-null-sink", "sink_name=" + a.speaker, "rate=48000", "channels=1"});
        load({"module-null-sink", "sink_name=" + a.feed, "rate=48000", "channels=1"});
        load({"module-remap-source", "master=" + a.feed + ".monitor", "source_name=" + a.mic});
        return a;
    }

    // The files and environment of a PC of its own on `display`, its calls on `audio`; `settings` adds
    // fields to its settings file.
    std::map<std::string, std::string> pc(const char* name, const std::string& display, const PcAudio& audio,
                                          const std::string& settings = "") {
        std::map<std::string, std::string> env;
        for (const char* dir : {"ProgramData", "APPDATA", "HOME", "TMPDIR"}) {
            fs::create_directories(root_ / name / dir);
            env[dir] = (root_ / name / dir).string();
        }
        fs::create_directories(root_ / name / "ProgramData" / "quillmaren");
        std::ofstream(root_ / name / "ProgramData" / "quillmaren" / "settings.json")
            << "{\"audio_input_device\": \"" << audio.mic << "\", \"audio_output_device\": \""
            << audio.speaker << "\"" << settings << "}";
        env["QLM_API_BASE"] = "http://127.0.0.1:" + std::to_string(port_);
        env["QLM_WS_URL"] = "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
        env["QLM_ICE_ADDRESSES"] = "127.0.0.1";
        env["QLM_NO_UPDATE_CHECK"] = "1";
        env["DISPLAY"] = display;
        env["ASAN_OPTIONS"] = "detect_leaks=0";
        return env;
    }

    // What the chat's message list of a main window shows in `colour`, read where the window is now.
    int in_list(Display* d, unsigned long w, testx::Rgb colour) {
        auto g = geometry(d, w);
        if (!g || !g->viewable || g->x < 0 || g->y < 0) return 0;
        const testx::Shot s = testx::grab_root(d);
        if (g->x + LIST_X1 > s.w || g->y + LIST_Y1 > s.h) return 0;
        return count_pixels(s, g->x + LIST_X0, g->y + LIST_Y0, LIST_X1 - LIST_X0, LIST_Y1 - LIST_Y0,
                            [&](testx::Rgb c) { return near(c, colour, 2); });
    }

    // The colour of the remote toolbar's call disc: +1 green (no call), -1 red (a call), 0 neither.
    int call_disc() {
        auto g = geometry(cd_, remote_);
        if (!g) return 0;
        const testx::Shot s = testx::grab_root(cd_);
        const int x = g->x + bar_right_dx_ + CALL_DX - 12, y = g->y + BAR_Y - 12;
        const int green = count_pixels(s, x, y, 24, 24, [](testx::Rgb c) { return c.g > 140 && c.r < 110; });
        const int red = count_pixels(s, x, y, 24, 24, [](testx::Rgb c) { return c.r > 150 && c.g < 110; });
        return green > 150 ? 1 : red > 150 ? -1 : 0;
    }

    // ---- the world ----------------------------------------------------------------------------------

    // A free port for the server, found by a server of the fixture's that goes again at once.
    void pick_port() {
        testsupport::Rendezvous probe;
        port_ = probe.port();
        probe.stop();
    }
    // The server on that port, so its log names the devices that come on line.
    void start_server() {
        auto& server = start({testsupport::Rendezvous::binary(), "--listen",
                              "127.0.0.1:" + std::to_string(port_), "--db", ":memory:"},
                             {}, "server.log");
        ASSERT_TRUE(e2e::wait_for_text(root_ / "server.log", "listening on", 15s, &server)) << logs();
    }
    // How many times the server has welcomed a device.
    std::size_t online_count() {
        const std::string log = e2e::read_all(root_ / "server.log");
        std::size_t n = 0;
        for (auto at = log.find(" online as "); at != std::string::npos; at = log.find(" online as ", at + 1))
            ++n;
        return n;
    }
    // A screen of the host's size with openbox on it, the host's.
    void host_screen() {
        host_screen_.emplace(HW, HH);
        ASSERT_NE(host_screen_->client(), nullptr);
        hd_ = host_screen_->client();
        hdisp_ = host_screen_->display_name();
        start({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", hdisp_}}, "openbox-host.log");
    }
    // The footer's status dot of a main window is green: the program is on line with the service.
    bool status_green(Display* d, unsigned long main) {
        auto g = geometry(d, main);
        if (!g || !g->viewable) return false;
        const testx::Shot shot = testx::grab_root(d);
        return count_pixels(shot, g->x + STATUS_X, g->y + STATUS_Y, STATUS_W, STATUS_W,
                            [](testx::Rgb c) { return c.g > 140 && c.r < 110; }) > 20;
    }

    void start_world() {
        pick_port();
        ASSERT_NO_FATAL_FAILURE(start_server());

        ASSERT_NO_FATAL_FAILURE(host_screen());
        ctl_screen_.emplace(CW, CH);
        ASSERT_NE(ctl_screen_->client(), nullptr);
        cd_ = ctl_screen_->client();
        cdisp_ = ctl_screen_->display_name();
        start({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", cdisp_}}, "openbox-controller.log");
        host_screen_->set_background(host_blocks());

        // The host's own session bus, a notification daemon on it, and a monitor of what reaches it.
        const std::string bus = "unix:path=" + (root_ / "host-bus").string();
        start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, {},
              "bus.log");
        ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "host-bus"); }, 10s)) << logs();
        start({"/usr/lib/notification-daemon/notification-daemon"},
              {{"DISPLAY", hdisp_}, {"DBUS_SESSION_BUS_ADDRESS", bus}}, "notification-daemon.log");
        start({"/usr/bin/dbus-monitor", "--address", bus,
               "interface='org.freedesktop.Notifications',member='Notify'"},
              {}, "notifications.log");

        host_audio_ = pc_audio("host");
        ctl_audio_ = pc_audio("controller");
        ASSERT_FALSE(HasFailure()) << "no sound devices of the PCs' own";

        // The blocks are the host's wallpaper, which a session would otherwise hide.
        auto host_env = pc("host-pc", hdisp_, host_audio_, ", \"remove_wallpaper\": false");
        host_env.merge(host_extra_);
        host_env["DBUS_SESSION_BUS_ADDRESS"] = bus;
        host_env["QLM_CHAT_RECV_OUT"] = (root_ / "host-chat.txt").string();
        host_ = &start({bin_}, host_env, "host.log");

        ASSERT_TRUE(eventually(
            [&] {
                const std::string log = e2e::read_all(root_ / "server.log");
                const auto at = log.find("device ");
                const auto end = log.find(" online", at);
                if (at == std::string::npos || end == std::string::npos) return false;
                id_ = log.substr(at + 7, end - at - 7);
                return true;
            },
            30s))
            << "the host GUI did not come on line" << logs();
    }

    // ---- the steps ----------------------------------------------------------------------------------

    // 1. The controller asks for the host. The partner field is the home card's; until it is there the
    // start switch stands in for typing the ID and clicking Connect.
    // 1. The controller's user types the host's ID into the card's partner field and presses Enter.
    void ask_for_host() {
        // Before any session the host's card has no note.
        unsigned long host_main = 0;
        EXPECT_TRUE(eventually(
            [&] {
                host_main = e2e::find_window(hd_, MAIN_TITLE);
                return note_pixels(host_main) >= 0;
            },
            30s))
            << logs();
        EXPECT_LE(note_pixels(host_main), 30);
        ASSERT_NO_FATAL_FAILURE(start_controller());
        ASSERT_NO_FATAL_FAILURE(type_partner_id());
    }
    // The controller's GUI, once its card shows it on line.
    void start_controller() {
        controller_ = &start({bin_}, pc("controller-pc", cdisp_, ctl_audio_), "controller.log");
        std::optional<Geometry> g;
        ASSERT_TRUE(eventually(
            [&] {
                ctl_main_ = e2e::find_window(cd_, MAIN_TITLE);
                return (g = geometry(cd_, ctl_main_)) && g->viewable;
            },
            30s))
            << "no main window on the controller's screen" << logs();
        // The card is ready once its footer's status dot turns green (connected to the service).
        ASSERT_TRUE(eventually([&] { return status_green(cd_, ctl_main_); }, 30s))
            << "the controller's card never showed itself connected" << logs();
    }
    // Red pixels where the card of `main` on `d` writes its status under Connect.
    int error_pixels(Display* d, unsigned long main) {
        auto g = geometry(d, main);
        if (!g || !g->viewable) return 0;
        return count_pixels(testx::grab_root(d), g->x + ERROR_X, g->y + ERROR_Y, ERROR_W, ERROR_H,
                            [](testx::Rgb c) { return c.r > 180 && c.g < 110 && c.b < 110; });
    }
    void type_partner_id() {
        activate(cdisp_, ctl_main_);
        auto g = geometry(cd_, ctl_main_);
        ASSERT_TRUE(g && g->viewable) << logs();
        ASSERT_TRUE(click(cdisp_, g->x + PARTNER_X, g->y + PARTNER_Y));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(type_line(cdisp_, e2e::grouped(id_)));
    }

    // 2. The host's request window; its user clicks Allow once it is armed.
    void allow_request() {
        unsigned long request = 0;
        ASSERT_TRUE(eventually([&] { return (request = e2e::find_window(hd_, REQUEST_TITLE)) != 0; }, 30s))
            << "no request window on the host's screen" << logs();
        std::optional<Geometry> g;
        ASSERT_TRUE(eventually([&] { return (g = geometry(hd_, request)) && g->viewable; }, 10s)) << logs();
        EXPECT_EQ(g->width, 460);
        EXPECT_EQ(g->height, 432);
        // Allow ignores clicks until it has been on screen for its arming delay, which on a busy
        // machine starts late: click again until the window goes.
        bool gone = false;
        for (int i = 0; i < 15 && !gone; ++i) {
            ASSERT_TRUE(click(hdisp_, g->x + ALLOW_X, g->y + ALLOW_Y));
            gone = eventually([&] { return e2e::find_window(hd_, REQUEST_TITLE) == 0; }, 2s);
        }
        EXPECT_TRUE(gone) << "the request window stayed" << logs();
    }

    // 3. The controller's remote-screen window shows the host's screen, stretched to the window; the
    // host minimised itself when control began.
    void see_host_screen() {
        remote_title_ = "Quillmaren 1.0.78 \u2014 " + e2e::grouped(id_);
        ASSERT_TRUE(eventually([&] { return (remote_ = e2e::find_window(cd_, remote_title_)) != 0; }, 30s))
            << "no remote-screen window on the controller's screen" << logs();
        host_main_ = e2e::find_window(hd_, MAIN_TITLE);
        ASSERT_NE(host_main_, 0u) << logs();
        EXPECT_TRUE(eventually(
            [&] {
                auto g = geometry(hd_, host_main_);
                return g && !g->viewable;
            },
            15s))
            << "the host's main window was not minimised" << logs();

        const auto blocks = host_blocks();
        testx::Shot s;
        std::optional<Geometry> g;
        std::string faults = "no picture";
        eventually(
            [&] {
                g = geometry(cd_, remote_);
                s = testx::grab_root(cd_);
                faults = g && g->viewable ? picture_faults(s, *g, blocks) : "the window is not shown";
                return faults.empty();
            },
            30s);
        testx::save_png(s, root_ / "controller-picture.png");
        shot(hd_, "host-screen.png");
        ASSERT_EQ(faults, "") << "the remote window does not show the host's screen; see " << root_ << logs();

        // The toolbar's right end, found on screen: the dark band over the light top right block.
        for (int x = g->x + g->width - 1; x > g->x + g->width / 2 && !bar_right_dx_; --x) {
            const testx::Rgb c = s.at(x, g->y + BAR_Y);
            if (c.r < 70 && c.g < 70 && c.b < 70) bar_right_dx_ = x + 1 - g->x;
        }
        ASSERT_GT(bar_right_dx_, 0) << "no toolbar on the remote window";
    }

    // 4. The controller opens the chat from the remote window's toolbar and types a line; it reaches the
    // host, opens its chat with a toast on its bus, and the host's typed reply comes back.
    void chat_both_ways() {
        ctl_main_ = e2e::find_window(cd_, MAIN_TITLE);
        ASSERT_NE(ctl_main_, 0u) << logs();
        auto rg = geometry(cd_, remote_);
        ASSERT_TRUE(rg);
        ASSERT_TRUE(click(cdisp_, rg->x + bar_right_dx_ + CHAT_DX, rg->y + BAR_Y));
        std::optional<Geometry> cg;
        ASSERT_TRUE(eventually([&] { return (cg = geometry(cd_, ctl_main_)) && cg->width == 1100; }, 15s))
            << "the toolbar's chat button did not open the controller's chat" << logs();
        activate(cdisp_, ctl_main_);
        ASSERT_TRUE(eventually([&] { return (cg = geometry(cd_, ctl_main_)) && cg->viewable; }, 10s));
        ASSERT_TRUE(click(cdisp_, cg->x + FIELD_X, cg->y + FIELD_Y));
        ASSERT_TRUE(type_line(cdisp_, "hello from the controller"));
        EXPECT_TRUE(eventually([&] { return in_list(cd_, ctl_main_, OWN_BUBBLE) > 200; }, 15s))
            << "the controller's line is not in its own chat" << logs();
        shot(cd_, "controller-chat.png");

        EXPECT_TRUE(e2e::wait_for_text(root_ / "host-chat.txt", "hello from the controller", 30s, host_))
            << logs();
        EXPECT_TRUE(eventually(
            [&] {
                auto g = geometry(hd_, host_main_);
                return g && g->width == 1100;
            },
            15s))
            << "the host's chat did not open" << logs();
        EXPECT_TRUE(e2e::wait_for_text(root_ / "notifications.log", "Chat with", 15s)) << logs();
        EXPECT_TRUE(e2e::wait_for_text(root_ / "notifications.log", "Tallowmere.Quillmaren", 5s)) << logs();

        // The host's user brings the window back and answers in the chat field.
        activate(hdisp_, host_main_);
        std::optional<Geometry> hg;
        ASSERT_TRUE(eventually(
            [&] { return (hg = geometry(hd_, host_main_)) && hg->viewable && hg->width == 1100; }, 10s))
            << logs();
        EXPECT_TRUE(eventually([&] { return in_list(hd_, host_main_, PARTNER_BUBBLE) > 200; }, 10s))
            << "no bubble of the controller's line in the host's chat";
        hg = geometry(hd_, host_main_);
        ASSERT_TRUE(click(hdisp_, hg->x + FIELD_X, hg->y + FIELD_Y));
        ASSERT_TRUE(type_line(hdisp_, "hi back from the host"));
        EXPECT_TRUE(eventually([&] { return in_list(hd_, host_main_, OWN_BUBBLE) > 200; }, 15s))
            << "the host's reply is not in its own chat" << logs();
        shot(hd_, "host-chat.png");

        EXPECT_TRUE(eventually([&] { return in_list(cd_, ctl_main_, PARTNER_BUBBLE) > 200; }, 15s))
            << "the host's reply is not in the controller's chat" << logs();
    }

    // 5. The controller calls from the remote window's toolbar; the host's incoming-call window rings and
    // its user accepts; each PC's microphone is heard on the other's speaker; the controller hangs up.
    void call_both_ways() {
        activate(cdisp_, remote_);
        ASSERT_TRUE(eventually([&] { return call_disc() == 1; }, 10s))
            << "no call button on the remote window's toolbar; see " << root_;
        auto rg = geometry(cd_, remote_);
        ASSERT_TRUE(rg);
        // The call is refused while the voice channel is still opening: then the button stays as it was
        // and the user clicks again.
        unsigned long ring = 0;
        for (int attempt = 0; attempt < 3 && !ring; ++attempt) {
            if (call_disc() == 1) {
                ASSERT_TRUE(click(cdisp_, rg->x + bar_right_dx_ + CALL_DX, rg->y + BAR_Y));
            }
            eventually([&] { return (ring = e2e::find_window(hd_, CALL_TITLE)) != 0; }, 5s);
        }
        shot(cd_, "controller-calling.png");
        ASSERT_NE(ring, 0u) << "no incoming-call window on the host's screen" << logs();
        EXPECT_EQ(call_disc(), -1) << "the toolbar does not show the call going on";
        std::optional<Geometry> g;
        ASSERT_TRUE(eventually([&] { return (g = geometry(hd_, ring)) && g->viewable; }, 10s)) << logs();
        EXPECT_EQ(g->width, 360);
        EXPECT_EQ(g->height, 224);
        shot(hd_, "host-ringing.png");
        ASSERT_TRUE(click(hdisp_, g->x + ACCEPT_X, g->y + ACCEPT_Y));
        EXPECT_TRUE(eventually([&] { return e2e::find_window(hd_, CALL_TITLE) == 0; }, 10s))
            << "the incoming-call window stayed" << logs();

        // A tone into each microphone; at least half a second of it on the other PC's speaker.
        audio_test::Recorder at_host(host_audio_.speaker + ".monitor"),
            at_ctl(ctl_audio_.speaker + ".monitor");
        audio_test::Tone into_ctl(ctl_audio_.feed), into_host(host_audio_.feed);
        ASSERT_EQ(at_host.error() + at_ctl.error() + into_ctl.error() + into_host.error(), "");
        EXPECT_TRUE(eventually([&] { return tone_windows(at_host.samples()) >= 25; }, 20s))
            << "the controller's voice does not reach the host's speaker: " << tone_windows(at_host.samples())
            << " windows of tone" << logs();
        EXPECT_TRUE(eventually([&] { return tone_windows(at_ctl.samples()) >= 25; }, 10s))
            << "the host's voice does not reach the controller's speaker: " << tone_windows(at_ctl.samples())
            << " windows of tone" << logs();

        ASSERT_TRUE(click(cdisp_, rg->x + bar_right_dx_ + CALL_DX, rg->y + BAR_Y));
        EXPECT_TRUE(eventually([&] { return call_disc() == 1; }, 10s)) << "hanging up did not end the call";
    }

    // 6. Closing the remote-screen window ends the host's controlled state: its chat partner goes, so
    // the chat closes and the main window is 760 wide again.
    void close_remote() {
        e2e::request_close(cd_, remote_);
        EXPECT_TRUE(eventually([&] { return e2e::find_window(cd_, remote_title_) == 0; }, 15s)) << logs();
        EXPECT_TRUE(eventually(
            [&] {
                auto g = geometry(hd_, host_main_);
                return g && g->width == 760;
            },
            20s))
            << "the host still counts as controlled" << logs();
        // The host's card says how long the session lasted: a green line below the share hint.
        EXPECT_TRUE(eventually([&] { return note_pixels(host_main_) > 30; }, 15s))
            << "no last-session note on the host's card" << logs();
    }

    // ---- the remote window's password card ---------------------------------------------------------

    bool host_shown() {
        auto g = geometry(hd_, host_main_);
        return g && g->viewable;
    }
    // The remote window shows its password card, and the host has minimised itself for the session.
    void await_card() {
        remote_title_ = "Quillmaren 1.0.78 \u2014 " + e2e::grouped(id_);
        ASSERT_TRUE(eventually([&] { return (remote_ = e2e::find_window(cd_, remote_title_)) != 0; }, 30s))
            << "no remote-screen window on the controller's screen" << logs();
        ASSERT_TRUE(eventually(
            [&] {
                auto g = geometry(cd_, remote_);
                if (!g || !g->viewable) return false;
                // The card's margin, and the window's background beside it (a window not drawn yet
                // may be all white).
                const testx::Shot s = testx::grab_root(cd_);
                const int cx = g->x + g->width / 2, cy = g->y + g->height / 2;
                return near(s.at(cx + CARD_DX, cy), {255, 255, 255}, 8) &&
                       near(s.at(cx + CARD_DX - 20, cy), {16, 16, 16}, 8);
            },
            30s))
            << "no password card in the remote window" << logs();
        host_main_ = e2e::find_window(hd_, MAIN_TITLE);
        EXPECT_TRUE(eventually([&] { return !host_shown(); }, 15s)) << "the host did not minimise" << logs();
    }
    // Types into the card's field and presses its Connect button.
    void give_password(const std::string& password) {
        auto g = geometry(cd_, remote_);
        ASSERT_TRUE(g) << logs();
        activate(cdisp_, remote_);
        // The card's top: up its margin from the middle while it is white.
        const testx::Shot s = testx::grab_root(cd_);
        const int cx = g->x + g->width / 2;
        int top = g->y + g->height / 2;
        while (top > g->y && near(s.at(cx + CARD_DX, top - 1), {255, 255, 255}, 8))
            --top;
        ASSERT_TRUE(click(cdisp_, cx, top + FIELD_DY));
        ASSERT_TRUE(run({"/usr/bin/xdotool", "type", "--delay", "30", password}, cdisp_));
        ASSERT_TRUE(click(cdisp_, cx, top + CONNECT_DY));
    }
    // Pixels of the card's refusal line for which `pick` holds.
    template <class Pick> int refusal_pixels(Pick&& pick) {
        auto g = geometry(cd_, remote_);
        if (!g || !g->viewable) return 0;
        const testx::Shot s = testx::grab_root(cd_);
        return count_pixels(s, g->x + g->width / 2 - 150, g->y + g->height / 2 + REFUSAL_DY, 300, REFUSAL_H,
                            pick);
    }
    static bool red(testx::Rgb c) { return c.r > 170 && c.g < 120 && c.b < 120; }
    static bool amber(testx::Rgb c) { return c.r > 170 && c.g > 100 && c.g < 175 && c.b < 90; }

    // Green pixels where the card writes the last session's note; -1 while the window is not shown.
    int note_pixels(unsigned long main) {
        auto g = geometry(hd_, main);
        if (!g || !g->viewable) return -1;
        const testx::Shot shot = testx::grab_root(hd_);
        return count_pixels(shot, g->x + NOTE_X, g->y + NOTE_Y, NOTE_W, NOTE_H,
                            [](testx::Rgb c) { return c.g > 140 && c.r < 110; });
    }

    fs::path root_;
    std::map<std::string, std::string> host_extra_; // more of the host's environment
    std::vector<std::unique_ptr<e2e::Process>> procs_;
    std::vector<std::string> modules_;
    const std::string bin_ = std::string(QLM_BINARY_DIR) + "/quillmaren";
    std::uint16_t port_ = 0;
    std::optional<testx::Xvfb> host_screen_, ctl_screen_;
    Display* hd_ = nullptr;
    Display* cd_ = nullptr;
    std::string hdisp_, cdisp_, id_, remote_title_;
    PcAudio host_audio_, ctl_audio_;
    e2e::Process* host_ = nullptr;
    e2e::Process* controller_ = nullptr;
    unsigned long remote_ = 0, host_main_ = 0, ctl_main_ = 0;
    int bar_right_dx_ = 0; // the toolbar's right end from the remote window's left edge
};

TEST_F(GuiEndToEnd, ConnectAllowSeeChatCallAndCloseAsUsersDo) {
    ASSERT_NO_FATAL_FAILURE(start_world());
    ASSERT_NO_FATAL_FAILURE(ask_for_host());
    ASSERT_NO_FATAL_FAILURE(allow_request());
    ASSERT_NO_FATAL_FAILURE(see_host_screen());
    ASSERT_NO_FATAL_FAILURE(chat_both_ways());
    ASSERT_NO_FATAL_FAILURE(call_both_ways());
    ASSERT_NO_FATAL_FAILURE(close_remote());
    EXPECT_TRUE(host_->running()) << logs();
    EXPECT_TRUE(controller_->running()) << logs();
}

// Each side is told what the other did. The host's user learns who came in and how, and is asked for
// files by a window that comes back without taking the keyboard; the sender's remote window says what
// became of each drop, a refusal and a drop after it included. The host's chat lines, a burst of them,
// leave the controller's keyboard in the window its user types in. The host ending the session is
// said on the controller's card.
TEST_F(GuiEndToEnd, EachSideIsToldWhatTheOtherDid) {
    ASSERT_NO_FATAL_FAILURE(start_world());
    ASSERT_NO_FATAL_FAILURE(ask_for_host());
    ASSERT_NO_FATAL_FAILURE(allow_request());
    ASSERT_NO_FATAL_FAILURE(see_host_screen());
    const fs::path notes = root_ / "notifications.log";

    // 1. A toast names the controller and says that the host's user let it in.
    const std::string ctl_id = e2e::wait_for_online(root_ / "controller.log", nullptr, 10s);
    ASSERT_FALSE(ctl_id.empty()) << logs();
    EXPECT_TRUE(e2e::wait_for_text(notes, "is now controlling this PC (you approved the request)", 15s))
        << logs();
    EXPECT_TRUE(e2e::wait_for_text(notes, "ID " + e2e::grouped(ctl_id), 5s)) << logs();

    // 2. A file dropped on the remote window: the host's window comes back, not active, with its card
    // and a toast; the sender's window says that it waits for the answer.
    const fs::path payload = root_ / "controller-pc" / "HOME" / "report.txt";
    std::ofstream(payload) << "the numbers";
    ASSERT_TRUE(drop_on_remote(payload)) << logs();
    EXPECT_TRUE(eventually([&] { return host_shown(); }, 15s))
        << "the file request left the host's window away";
    EXPECT_TRUE(e2e::wait_for_text(notes, "wants to send files to this PC", 15s)) << logs();
    EXPECT_NE(active_on(hdisp_), host_main_) << "the file request took the host's keyboard";
    EXPECT_TRUE(e2e::wait_for_text(root_ / "controller.log", "to accept the files", 15s)) << logs();
    shot(hd_, "host-file-request.png");
    shot(cd_, "controller-file-asking.png");

    // 3. The host's user denies: the sender's window says so; a second drop says why nothing goes.
    auto hg = geometry(hd_, host_main_);
    ASSERT_TRUE(hg && hg->viewable);
    ASSERT_TRUE(click(hdisp_, hg->x + hg->width / 2 + DENY_DX, hg->y + hg->height / 2 + DENY_DY));
    EXPECT_TRUE(e2e::wait_for_text(root_ / "controller.log", "declined the files", 15s)) << logs();
    shot(cd_, "controller-file-declined.png");
    ASSERT_TRUE(drop_on_remote(payload)) << logs();
    EXPECT_TRUE(e2e::wait_for_text(root_ / "controller.log", "declined files earlier in this session", 15s))
        << logs();
    shot(cd_, "controller-file-declined-before.png");

    // 4. The controller's user types in a window of its own while the host's user sends a line about
    // every 0.3 s: that window stays the active one, and the controller's chat shows.
    const Window own = XCreateSimpleWindow(cd_, DefaultRootWindow(cd_), 80, 80, 420, 220, 0, 0, 0xffffff);
    XStoreName(cd_, own, "own work");
    XMapWindow(cd_, own);
    XSync(cd_, False);
    ASSERT_TRUE(eventually(
        [&] {
            activate(cdisp_, own);
            return active_on(cdisp_) == own;
        },
        15s))
        << "the controller's own window could not be made active";
    ASSERT_TRUE(click(hdisp_, hg->x + CHAT_TOOL_X, hg->y + CHAT_TOOL_Y));
    ASSERT_TRUE(eventually([&] { return (hg = geometry(hd_, host_main_)) && hg->width == 1100; }, 15s))
        << "the host's chat did not open" << logs();
    activate(hdisp_, host_main_);
    hg = geometry(hd_, host_main_);
    ASSERT_TRUE(click(hdisp_, hg->x + FIELD_X, hg->y + FIELD_Y));
    int taken = 0;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(type_line(hdisp_, "line " + std::to_string(i)));
        run({"/usr/bin/xdotool", "type", "--delay", "20", "typing "}, cdisp_);
        taken += active_on(cdisp_) != own;
    }
    std::optional<Geometry> cg;
    EXPECT_TRUE(eventually([&] { return (cg = geometry(cd_, ctl_main_)) && cg->width == 1100; }, 15s))
        << "the controller's chat did not show the host's lines" << logs();
    EXPECT_EQ(taken, 0) << "the host's chat took the controller's keyboard in " << taken << " of 8 looks";
    EXPECT_EQ(active_on(cdisp_), own);
    shot(cd_, "controller-chat-burst.png");

    // 5. The host's user ends the session: the remote window goes and the controller's card says why.
    activate(hdisp_, host_main_);
    hg = geometry(hd_, host_main_);
    ASSERT_TRUE(click(hdisp_, hg->x + END_X, hg->y + END_Y));
    EXPECT_TRUE(eventually([&] { return e2e::find_window(cd_, remote_title_) == 0; }, 15s)) << logs();
    EXPECT_TRUE(eventually(
        [&] {
            const std::string log = e2e::read_all(root_ / "controller.log");
            return log.find("the session with " + id_ + " ended") != std::string::npos;
        },
        15s))
        << logs();
    EXPECT_TRUE(eventually([&] { return error_pixels(cd_, ctl_main_) > 40; }, 15s))
        << "the card does not say the session ended";
    shot(cd_, "controller-session-ended.png");
    XDestroyWindow(cd_, own);
    XSync(cd_, False);
    EXPECT_TRUE(host_->running()) << logs();
    EXPECT_TRUE(controller_->running()) << logs();
}

// What the controller's user reads is what happened: a mistyped ID is said to be one and stays in the
// field to be mended; a request the host's user leaves unanswered is said to be so, not declined.
TEST_F(GuiEndToEnd, AMistypedIdAndARequestLeftUnansweredAreSaidAsTheyAre) {
    ASSERT_NO_FATAL_FAILURE(start_world());
    ASSERT_NO_FATAL_FAILURE(start_controller());
    activate(cdisp_, ctl_main_);
    auto g = geometry(cd_, ctl_main_);
    ASSERT_TRUE(g && g->viewable) << logs();
    ASSERT_TRUE(click(cdisp_, g->x + PARTNER_X, g->y + PARTNER_Y));
    ASSERT_TRUE(type_line(cdisp_, "12a 456"));
    EXPECT_TRUE(eventually([&] { return error_pixels(cd_, ctl_main_) > 40; }, 15s))
        << "the card does not say what is wrong with the ID" << logs();
    // The typed text is still in the field: dark ink inside the field's box.
    const auto field_ink = [&] {
        auto at = geometry(cd_, ctl_main_);
        if (!at || !at->viewable) return 0;
        return count_pixels(testx::grab_root(cd_), at->x + 400, at->y + 124, 200, 28,
                            [](testx::Rgb c) { return c.r < 90 && c.g < 90 && c.b < 110; });
    };
    EXPECT_GT(field_ink(), 30) << "the field lost what was typed";
    shot(cd_, "controller-mistyped-id.png");

    // Mended: the whole text replaced by the right ID. The host's user sees the request and lets it be.
    ASSERT_TRUE(click(cdisp_, g->x + PARTNER_X, g->y + PARTNER_Y));
    ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "--delay", "60", "ctrl+a", "BackSpace"}, cdisp_));
    ASSERT_TRUE(type_line(cdisp_, e2e::grouped(id_)));
    ASSERT_TRUE(eventually([&] { return e2e::find_window(hd_, REQUEST_TITLE) != 0; }, 30s))
        << "no request window on the host's screen" << logs();
    EXPECT_TRUE(e2e::wait_for_text(root_ / "controller.log",
                                   "the remote PC did not answer the request in time", 120s))
        << logs();
    EXPECT_TRUE(eventually([&] { return error_pixels(cd_, ctl_main_) > 40; }, 15s)) << logs();
    EXPECT_EQ(e2e::read_all(root_ / "controller.log").find("declined the connection"), std::string::npos);
    shot(cd_, "controller-request-unanswered.png");
    EXPECT_TRUE(host_->running()) << logs();
    EXPECT_TRUE(controller_->running()) << logs();
}

// A wrong password given on the remote window's card: the card says so, the host leaves its
// controlled state at once, and the right password given on the same card then opens the session.
// Five wrong ones later the host's lock-out refuses even the right one, and the card says that.
TEST_F(GuiEndToEnd, AWrongPasswordTheLockOutAndTheRightOneOnTheCard) {
    const std::string right = "the right one";
    host_extra_ = {{"QLM_PASSWORD", right}, {"QLM_GUI_AUTOACCEPT", "1"}};
    ASSERT_NO_FATAL_FAILURE(start_world());
    ASSERT_NO_FATAL_FAILURE(ask_for_host());
    ASSERT_NO_FATAL_FAILURE(await_card());

    ASSERT_NO_FATAL_FAILURE(give_password("not it"));
    EXPECT_TRUE(eventually([&] { return refusal_pixels(red) > 40; }, 30s))
        << "the card does not say that the password was wrong; see " << root_ << logs();
    shot(cd_, "wrong-password-card.png");
    EXPECT_TRUE(eventually([&] { return host_shown(); }, 20s))
        << "the host still counts as controlled by a session it refused" << logs();
    EXPECT_NE(e2e::find_window(cd_, remote_title_), 0u) << "the window went instead of asking again";

    ASSERT_NO_FATAL_FAILURE(give_password(right));
    std::string faults = "no picture";
    eventually(
        [&] {
            auto g = geometry(cd_, remote_);
            faults =
                g && g->viewable ? picture_faults(testx::grab_root(cd_), *g, host_blocks()) : "not shown";
            return faults.empty();
        },
        30s);
    ASSERT_EQ(faults, "") << "the right password did not open the session; see " << root_ << logs();
    EXPECT_TRUE(eventually([&] { return !host_shown(); }, 15s)) << logs();
    // Let in without its user being asked, the host's user is told all the same.
    EXPECT_TRUE(e2e::wait_for_text(root_ / "notifications.log",
                                   "is now controlling this PC (came in with the password)", 15s))
        << logs();
    e2e::request_close(cd_, remote_);
    ASSERT_TRUE(eventually([&] { return e2e::find_window(cd_, remote_title_) == 0; }, 15s)) << logs();
    EXPECT_TRUE(eventually([&] { return host_shown(); }, 20s)) << logs();

    // The success cleared the count: five wrong ones now begin the lock-out.
    ASSERT_NO_FATAL_FAILURE(type_partner_id());
    ASSERT_NO_FATAL_FAILURE(await_card());
    for (std::size_t n = 2; n <= 6; ++n) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(give_password("wrong " + std::to_string(n)));
        ASSERT_TRUE(e2e::wait_for_text(root_ / "host.log", "controller failed password auth", 30s, host_, n))
            << logs();
        ASSERT_TRUE(eventually([&] { return refusal_pixels(red) > 40; }, 30s)) << logs();
    }
    // The host's user learns of them, and of the lock-out they began.
    EXPECT_TRUE(e2e::wait_for_text(root_ / "notifications.log",
                                   "wrong passwords in a row were given for this PC", 15s))
        << logs();
    EXPECT_TRUE(e2e::wait_for_text(root_ / "notifications.log",
                                   "5 wrong passwords were given for this PC: it takes none for 30 s", 15s))
        << logs();
    ASSERT_NO_FATAL_FAILURE(give_password(right));
    ASSERT_TRUE(e2e::wait_for_text(root_ / "host.log", "unattended auth locked out", 30s, host_)) << logs();
    EXPECT_TRUE(eventually([&] { return refusal_pixels(amber) > 40 && refusal_pixels(red) == 0; }, 30s))
        << "the card does not say that the host is locked; see " << root_ << logs();
    shot(cd_, "locked-out-card.png");
    EXPECT_TRUE(eventually([&] { return host_shown(); }, 20s)) << logs();
    EXPECT_TRUE(host_->running()) << logs();
    EXPECT_TRUE(controller_->running()) << logs();
}

// A second start on the same PC (the same data folder) wakes the running copy's minimised window and
// ends with status 0, without ever coming on line under the first copy's ID.
TEST_F(GuiEndToEnd, ASecondCopyOnThePcWakesTheFirstAndEnds) {
    pick_port();
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(host_screen());
    const auto env = pc("one-pc", hdisp_, PcAudio{});
    host_ = &start({bin_}, env, "host.log");
    ASSERT_TRUE(eventually([&] { return online_count() == 1; }, 30s)) << logs();
    ASSERT_TRUE(
        eventually([&] { return (host_main_ = e2e::find_window(hd_, MAIN_TITLE)) && host_shown(); }, 30s))
        << logs();
    ASSERT_TRUE(run({"/usr/bin/xdotool", "windowminimize", std::to_string(host_main_)}, hdisp_));
    ASSERT_TRUE(eventually([&] { return !host_shown(); }, 10s)) << "the window could not be minimised";

    auto& second = start({bin_}, env, "controller.log");
    EXPECT_EQ(second.wait_exit(60s), std::optional<int>(0)) << logs();
    EXPECT_TRUE(eventually([&] { return host_shown(); }, 15s)) << "the running copy's window was not woken";
    EXPECT_EQ(online_count(), 1u) << "the second copy came on line" << logs();
    EXPECT_TRUE(host_->running()) << logs();
}

// A GUI started while the service cannot be reached (a PC that starts before its network) shows the
// failed registration and comes on line once the service is up, without a restart.
TEST_F(GuiEndToEnd, AStartWhileTheServiceIsDownComesOnLineOnceItIsUp) {
    pick_port();
    ASSERT_NO_FATAL_FAILURE(host_screen());
    host_ = &start({bin_}, pc("late-pc", hdisp_, PcAudio{}), "host.log");
    ASSERT_TRUE(
        eventually([&] { return (host_main_ = e2e::find_window(hd_, MAIN_TITLE)) && host_shown(); }, 30s))
        << logs();
    // The card shows the failed registration in red.
    auto error_pixels = [&] {
        auto g = geometry(hd_, host_main_);
        if (!g || !g->viewable) return 0;
        return count_pixels(testx::grab_root(hd_), g->x + ERROR_X, g->y + ERROR_Y, ERROR_W, ERROR_H,
                            [](testx::Rgb c) { return c.r > 180 && c.g < 110 && c.b < 110; });
    };
    ASSERT_TRUE(eventually([&] { return error_pixels() > 40; }, 60s)) << "no error on the card" << logs();
    shot(hd_, "registration-failed.png");
    EXPECT_FALSE(status_green(hd_, host_main_));
    // The header's two dots say it too.
    auto header_dots = [&](auto pick) {
        auto g = geometry(hd_, host_main_);
        if (!g || !g->viewable) return 0;
        const testx::Shot shot = testx::grab_root(hd_);
        return count_pixels(shot, g->x + 32, g->y + 23, 7, 7, pick) +
               count_pixels(shot, g->x + 413, g->y + 23, 7, 7, pick);
    };
    const auto red = [](testx::Rgb c) { return c.r > 180 && c.g < 110 && c.b < 110; };
    const auto green = [](testx::Rgb c) { return c.g > 140 && c.r < 110; };
    EXPECT_GT(header_dots(red), 40) << "the header's dots stay green while the service is not reached";

    ASSERT_NO_FATAL_FAILURE(start_server());
    EXPECT_TRUE(eventually([&] { return online_count() == 1; }, 60s))
        << "registration was not tried again" << logs();
    EXPECT_TRUE(eventually([&] { return status_green(hd_, host_main_) && error_pixels() == 0; }, 30s))
        << logs();
    EXPECT_TRUE(eventually([&] { return header_dots(green) > 40; }, 15s)) << logs();
}

// A GUI killed in the middle of a receive leaves its hidden partial file behind, which nothing holds;
// the next start removes it, but not one that a transfer in another process holds, nor the user's files.
TEST_F(GuiEndToEnd, TheNextStartRemovesThePartialFileAKilledRunLeft) {
    pick_port(); // no service: the start-up does this before it goes on line
    ASSERT_NO_FATAL_FAILURE(host_screen());
    const auto env = pc("left-pc", hdisp_, PcAudio{});
    const fs::path received = fs::path(env.at("HOME")) / "Downloads" / "Quillmaren";
    fs::create_directories(received);
    const std::string stale = ".qlm-partial-00000000000000aa", held = ".qlm-partial-00000000000000bb";
    for (const auto& name : {stale, held, std::string("mine.txt")})
        std::ofstream(received / name) << std::string(20 << 10, 'p');
    const int lock = ::open((received / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    host_ = &start({bin_}, env, "host.log");
    ASSERT_TRUE(
        eventually([&] { return (host_main_ = e2e::find_window(hd_, MAIN_TITLE)) && host_shown(); }, 30s))
        << logs();
    EXPECT_FALSE(fs::exists(received / stale));
    EXPECT_TRUE(fs::exists(received / held)) << "a held partial file is not stale";
    EXPECT_TRUE(fs::exists(received / "mine.txt"));
    EXPECT_NE(e2e::read_all(root_ / "host.log").find("removed 1 partial file(s) left by an earlier run"),
              std::string::npos)
        << logs();
    ::close(lock);
}

} // namespace
