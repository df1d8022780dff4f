// What the desktop GUI costs beside the plain programs, on real sessions: our rendezvous server on
// loopback, each PC on an X screen of its own with openbox, and in turns
//   - as controller: `quillmaren connect ID` and the desktop GUI told to connect, against `quillmaren host`;
//   - as host: `quillmaren host` and the desktop GUI accepting by itself, controlled by `quillmaren connect`;
// each on a still and on a moving remote screen (a window crossing the host's screen), and the main
// window alone without a session; and, over five starts, the time from the main window's mapping to
// its first drawn frame (the first picture in it that is not the black of an empty GL window). Prints for
// each the CPU of the measured program (user + system from /proc, as % of one core), of the host's X server,
// the resident memory, the ratios GUI / plain, and the load average. Ends by itself; every wait is bounded.
//
//   scripts/run-in-env build-rel/bench_gui_cost [--seconds N] [--only first-frame|controller|host|alone]
//       [--still-only|--moving-only] [quillmaren binary]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "build_type.hpp"
#include "foundation/config.hpp"
#include "proc_figures.hpp"
#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int W = 1920, H = 1080, BOX_W = 700, BOX_H = 500;

using bench::cpu_ms;
using bench::rss_mib;
using bench::streamed;

struct Figures {
    double cpu = -1, x_cpu = -1, rss = -1;
};

enum class Role { Controller, Host, Alone };

std::string main_title() {
    return "Quillmaren  " + std::string(config::VERSION);
}

// Of the window's middle, the share of pixels that are not black.
double drawn_share(Display* d, unsigned long w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 8 || a.height < 8)
        return -1;
    XImage* img = XGetImage(d, w, a.width / 4, a.height / 4, a.width / 2, a.height / 2, AllPlanes, ZPixmap);
    if (!img) return 0;
    long lit = 0, all = 0;
    for (int y = 0; y < img->height; y += 4)
        for (int x = 0; x < img->width; x += 4, ++all)
            if ((XGetPixel(img, x, y) & 0xFFFFFF) != 0) ++lit;
    XDestroyImage(img);
    return all ? double(lit) / double(all) : 0;
}

// Milliseconds from the main window's mapping to its first drawn frame, or -1.
double first_frame_ms(const std::string& bin, const fs::path& root) {
    fs::create_directories(root);
    testsupport::Rendezvous server;
    testx::Xvfb screen(W, H);
    Display* d = screen.client();
    if (!d) return -1;
    e2e::Process wm({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", screen.display_name()}},
                    root / "openbox.log");
    auto env = e2e::pc_env(root / "pc", server, screen.display_name());
    env["QLM_NO_UPDATE_CHECK"] = "1";
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    e2e::Process gui({bin}, env, root / "gui.log");
    std::optional<Clock::time_point> mapped;
    unsigned long w = 0;
    for (auto end = Clock::now() + 60s; Clock::now() < end && gui.running();) {
        if (!w) w = e2e::find_window(d, main_title());
        const double share = w ? drawn_share(d, w) : -1;
        if (share >= 0 && !mapped) mapped = Clock::now();
        if (share > 0.5) return std::chrono::duration<double, std::milli>(Clock::now() - *mapped).count();
        std::this_thread::sleep_for(2ms);
    }
    return -1;
}

// One run: `gui` says which program plays the measured role.
std::optional<Figures> run(const std::string& bin, Role role, bool gui, bool moving, int seconds,
                           const fs::path& root) {
    fs::create_directories(root);
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(W, H), ctl_screen(W, H);
    Display* hd = host_screen.client();
    if (!hd || !ctl_screen.client()) return std::nullopt;
    host_screen.set_background(testx::quadrant_blocks(W, H));
    const unsigned long box = host_screen.fill_window(100, 100, BOX_W, BOX_H, {230, 200, 40});
    e2e::Process wm_host({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", host_screen.display_name()}},
                         root / "openbox-host.log");
    e2e::Process wm_ctl({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", ctl_screen.display_name()}},
                        root / "openbox-controller.log");

    auto host_env = e2e::pc_env(root / "host-pc", server, host_screen.display_name());
    auto ctl_env = e2e::pc_env(root / "controller-pc", server, ctl_screen.display_name());
    for (auto* env : {&host_env, &ctl_env}) {
        (*env)["QLM_NO_UPDATE_CHECK"] = "1";
        env->erase("DBUS_SESSION_BUS_ADDRESS"); // no tray host: no tray and no repaints of its own
    }
    const fs::path host_log = root / "host.log", ctl_log = root / "controller.log";
    std::optional<e2e::Process> host, ctl;
    pid_t measured = -1;

    if (role == Role::Alone) {
        ctl.emplace(std::vector<std::string>{bin}, ctl_env, ctl_log);
        measured = ctl->pid();
        // The window and the backend's first attempts settle.
        for (auto end = Clock::now() + 30s;
             Clock::now() < end && !e2e::find_window(ctl_screen.client(), main_title());)
            std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(3s);
    } else {
        std::string id;
        if (role == Role::Host && gui) {
            // The GUI keeps the ID the server gives its device; `quillmaren id` on the same PC asks first.
            const fs::path id_out = root / "id.txt";
            {
                e2e::Process ask({bin, "id"}, host_env, id_out);
                ask.wait_exit(30s);
            }
            // Its log shares the file; the ID is the line of digits alone.
            std::ifstream in(id_out);
            for (std::string line; std::getline(in, line);)
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) id = line;
            host_env["QLM_GUI_AUTOACCEPT"] = "1";
            host.emplace(std::vector<std::string>{bin}, host_env, host_log);
            // A request before its welcome finds the device off line.
            const std::string online = "online as " + id + "\n";
            for (auto end = Clock::now() + 60s; Clock::now() < end && host->running() &&
                                                e2e::read_all(host_log).find(online) == std::string::npos;)
                std::this_thread::sleep_for(100ms);
        } else {
            host_env["QLM_AUTO_ACCEPT"] = "1";
            host.emplace(std::vector<std::string>{bin, "host"}, host_env, host_log);
            id = e2e::wait_for_id(host_log, *host, 60s);
        }
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
            std::fprintf(stderr, "gui_cost: no host ID; logs in %s\n", root.c_str());
            return std::nullopt;
        }
        if (role == Role::Controller && gui) {
            ctl_env["QLM_GUI_CONNECT"] = id;
            ctl.emplace(std::vector<std::string>{bin}, ctl_env, ctl_log);
        } else {
            // The GUI host comes on line after its window: the viewer asks until a session runs.
            ctl.emplace(std::vector<std::string>{bin, "connect", id}, ctl_env, ctl_log);
        }
        measured = role == Role::Host ? host->pid() : ctl->pid();
        // The host writes its counts only while it streams.
        bool shown = false;
        for (auto end = Clock::now() + 60s; !shown && Clock::now() < end && host->running();) {
            shown =
                streamed(host_log) > 0 || e2e::read_all(host_log).find("first frame") != std::string::npos;
            if (shown) break;
            // A viewer that asked before the GUI host was on line ends; it asks again.
            if (!ctl->running() && !(role == Role::Controller && gui)) {
                ctl.reset();
                ctl.emplace(std::vector<std::string>{bin, "connect", id}, ctl_env, ctl_log);
                if (role == Role::Controller) measured = ctl->pid();
            }
            std::this_thread::sleep_for(100ms);
        }
        if (!shown) {
            std::fprintf(stderr, "gui_cost: no session; logs in %s\n", root.c_str());
            return std::nullopt;
        }
        std::this_thread::sleep_for(3s); // the start-up keyframes settle
    }

    int step = 0;
    auto mover = [&] {
        if (!moving) {
            std::this_thread::sleep_for(15ms);
            return;
        }
        const double a = ++step * 0.05;
        XMoveWindow(hd, box, static_cast<int>((W - BOX_W) / 2 * (1 + std::sin(a))),
                    static_cast<int>((H - BOX_H) / 2 * (1 + std::cos(a * 1.3))));
        XSync(hd, False);
        std::this_thread::sleep_for(15ms);
    };
    const auto c0 = cpu_ms(measured), x0 = cpu_ms(host_screen.pid());
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(seconds))
        mover();
    const auto c1 = cpu_ms(measured), x1 = cpu_ms(host_screen.pid());
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!c0 || !c1 || !x0 || !x1) {
        std::fprintf(stderr, "gui_cost: the measured program ended; logs in %s\n", root.c_str());
        return std::nullopt;
    }
    Figures f;
    f.cpu = 100 * (*c1 - *c0) / wall;
    f.x_cpu = 100 * (*x1 - *x0) / wall;
    f.rss = rss_mib(measured);
    ctl->stop();
    if (host) host->stop();
    server.stop();
    return f;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 12;
    std::string only; // empty: every part
    std::vector<bool> kinds{false, true};
    std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(3, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--first-frame-only")
            only = "first-frame";
        else if (a == "--still-only")
            kinds = {false};
        else if (a == "--moving-only")
            kinds = {true};
        else
            bin = fs::absolute(a).string();
    }
    char tmpl[] = "/tmp/qlm-gui-cost-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    std::printf("binary %s (bench build %s), %d s a run; load at start %s\n", bin.c_str(), bench::BUILD_TYPE,
                seconds, bench::load_average().c_str());
    std::fflush(stdout);
    bool failed = false;
    int n = 0;
    auto one = [&](Role role, bool gui, bool moving) {
        auto f = run(bin, role, gui, moving, seconds, root / ("run" + std::to_string(++n)));
        if (!f) failed = true;
        return f.value_or(Figures{});
    };
    auto ratio = [](double a, double b) { return b > 0 && a >= 0 ? a / b : -1; };
    std::vector<double> starts;
    const auto wanted = [&](std::string_view part) { return only.empty() || only == part; };
    for (int i = 0; i < 5 && wanted("first-frame"); ++i) {
        starts.push_back(first_frame_ms(bin, root / ("start" + std::to_string(i))));
        if (starts.back() < 0) failed = true;
    }
    std::sort(starts.begin(), starts.end());
    if (!starts.empty()) {
        std::printf("main window, mapping to first frame: median %.0f ms of 5 starts (", starts[2]);
        for (double ms : starts)
            std::printf(" %.0f", ms);
        std::printf(" ms); load %s\n", bench::load_average().c_str());
        std::fflush(stdout);
    }
    for (bool moving : kinds) {
        const char* kind = moving ? "moving" : "still";
        if (wanted("controller")) {
            const Figures viewer = one(Role::Controller, false, moving),
                          gui_ctl = one(Role::Controller, true, moving);
            std::printf(
                "controller, %-6s remote screen: GUI %6.1f %% RSS %6.1f MiB | viewer %6.1f %% RSS %6.1f MiB"
                " | ratio CPU %.2f RSS %.2f\n",
                kind, gui_ctl.cpu, gui_ctl.rss, viewer.cpu, viewer.rss, ratio(gui_ctl.cpu, viewer.cpu),
                ratio(gui_ctl.rss, viewer.rss));
            std::fflush(stdout);
        }
        if (!wanted("host")) continue;
        const Figures term = one(Role::Host, false, moving), gui_host = one(Role::Host, true, moving);
        std::printf("host,       %-6s screen:        GUI %6.1f %% (X %5.1f %%) RSS %6.1f MiB | terminal host"
                    " %6.1f %% (X %5.1f %%) RSS %6.1f MiB | ratio CPU %.2f X %.2f\n",
                    kind, gui_host.cpu, gui_host.x_cpu, gui_host.rss, term.cpu, term.x_cpu, term.rss,
                    ratio(gui_host.cpu, term.cpu), ratio(gui_host.x_cpu, term.x_cpu));
        std::fflush(stdout);
    }
    if (wanted("alone")) {
        const Figures alone = one(Role::Alone, true, false);
        std::printf("main window alone, no session: %.2f %% of a core, RSS %.1f MiB\n", alone.cpu, alone.rss);
    }
    std::printf("load average at the end: %s\n", bench::load_average().c_str());
    std::error_code ec;
    if (!failed) fs::remove_all(root, ec);
    return failed ? 1 : 0;
}
