// Ours beside what a user on a LAN would pick instead: x11vnc and TigerVNC's scraping server
// (X0tigervnc), each shown in TigerVNC's viewer, all at their defaults (the scraping server offers no
// password, as x11vnc does). Each system in turn serves a 1920x1080 Xvfb screen to a viewer on a
// second 1920x1080 screen, all on loopback. Per turn:
//  - latency: the flip-a-square probe of bench_e2e_latency (median and 95th percentile);
//  - still: the screen left alone, CPU of host and viewer as % of a core, and bytes per second;
//  - moving: a window travelling over the screen, the same figures.
// Bytes are those loopback carried (its transmit counter) in a network namespace of this run's own,
// so nothing else on the machine counts; everything runs pinned to two cores (QLM_BENCH_CPUS, "0,1"
// unless set). The systems take turns, in rotating order, `--runs` times; the table at the end holds
// the medians of the turns. Ends by itself; every wait is bounded.
//
//   bench/setup-vnc      (installs the reference servers and viewer from Debian)
//   scripts/run-in-env build-rel/bench_vs_vnc [--changes N] [--seconds N] [--runs N] [--only NAME]
//
// QLM_BENCH_APP names another application binary to measure; the default is the one built beside it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "build_type.hpp"
#include "flip.hpp"
#include "mover.hpp"
#include "our_session.hpp"
#include "proc_figures.hpp"
#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int W = 1920, H = 1080;
constexpr int BOX_W = 700, BOX_H = 500;
constexpr int VNC_PORT = 5931;

enum System { OURS, X11VNC, TIGERVNC, SYSTEMS };
constexpr const char* NAMES[SYSTEMS] = {"ours", "x11vnc", "tigervnc"};
constexpr const char* TITLES[SYSTEMS] = {"ours (default)", "x11vnc", "TigerVNC scraping"};

// Its own network namespace with loopback up, so that loopback's counters are this run's alone.
bool own_loopback() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}

// Pins this process, and so all it starts, to the cores named in `list` ("0,1").
bool pin(const std::string& list, std::string& pinned) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(list);
    for (std::string core; std::getline(in, core, ',');)
        if (!core.empty()) CPU_SET(std::atoi(core.c_str()), &set);
    pinned = list;
    return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

// Whether a server accepts connections on the loopback port.
bool accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Bytes loopback sent, from this namespace's /proc/net/dev.
unsigned long long loopback_bytes() {
    std::ifstream in("/proc/self/net/dev");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos) continue;
        std::istringstream f(line.substr(colon + 1));
        unsigned long long v = 0, tx = 0;
        for (int i = 0; i < 9 && (f >> v); ++i)
            tx = v; // the ninth figure is the transmitted bytes
        return tx;
    }
    return 0;
}

// The largest viewable top-level window of a screen: the viewer's, on a screen that shows nothing else.
unsigned long viewer_window(Display* d, int& width, int& height) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    unsigned long best = 0;
    long best_area = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (static_cast<long>(a.width) * a.height > best_area) {
            best_area = static_cast<long>(a.width) * a.height;
            best = children[i];
            width = a.width;
            height = a.height;
        }
    }
    if (children) XFree(children);
    return best;
}

// One turn of a system: its processes, and what the turn measured.
struct Turn {
    bench::Flips flips;
    double still_host = -1, still_viewer = -1, still_x = -1, still_bps = -1;
    double move_host = -1, move_viewer = -1, move_x = -1, move_bps = -1;
    int decode_errors = 0;
};

struct Pids {
    pid_t host, viewer, xserver;
};

// CPU of host, viewer and the host's X server as % of a core, and bytes per second on loopback, while
// `during` runs for `span`.
template <class Fn>
void measure(const Pids& p, std::chrono::seconds span, Fn during, double& host, double& viewer,
             double& xserver, double& bps) {
    const auto h0 = bench::cpu_ms(p.host), v0 = bench::cpu_ms(p.viewer), x0 = bench::cpu_ms(p.xserver);
    const auto b0 = loopback_bytes();
    const auto t0 = Clock::now();
    during(span);
    const auto h1 = bench::cpu_ms(p.host), v1 = bench::cpu_ms(p.viewer), x1 = bench::cpu_ms(p.xserver);
    const auto b1 = loopback_bytes();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (h0 && h1) host = 100.0 * (*h1 - *h0) / ms;
    if (v0 && v1) viewer = 100.0 * (*v1 - *v0) / ms;
    if (x0 && x1) xserver = 100.0 * (*x1 - *x0) / ms;
    bps = static_cast<double>(b1 - b0) * 1000.0 / ms;
}

std::optional<Turn> run_turn(System sys, const std::string& app, int changes, std::chrono::seconds span,
                             unsigned seed, std::string& error) {
    const bench::ScratchDir scratch("vs-vnc");
    if (scratch.path.empty()) {
        error = "no scratch folder";
        return std::nullopt;
    }
    const fs::path& root = scratch.path;

    testx::Xvfb host_screen(W, H);
    testx::Xvfb viewer_screen(W, H);
    Display* hd = host_screen.client();
    Display* vd = viewer_screen.client();
    if (!hd || !vd) {
        error = "Xvfb did not start";
        return std::nullopt;
    }
    // Detail everywhere, as on a real desktop, blocks where a moved window uncovers the background.
    host_screen.set_background(testx::quadrant_blocks(W, H));
    host_screen.paint_pattern(0, 0, W, H);
    const unsigned long box =
        host_screen.fill_window(W - BOX_W - 100, H - BOX_H - 100, BOX_W, BOX_H, {230, 200, 40});
    host_screen.paint_pattern(0, 0, BOX_W, BOX_H, box); // a window with detail, moved as a user drags one
    const unsigned long square = host_screen.fill_window(bench::SQ_X, bench::SQ_Y, bench::SQ_SIZE,
                                                         bench::SQ_SIZE, bench::FLIP_COLOURS[0]);

    std::unique_ptr<testsupport::Rendezvous> server;
    std::unique_ptr<bench::OurSession> ours;
    std::unique_ptr<e2e::Process> vnc_server, vnc_viewer;
    const fs::path server_log = root / "server.log", viewer_log = root / "viewer.log";
    Pids pids{};
    if (sys == OURS) {
        server = std::make_unique<testsupport::Rendezvous>();
        ours = std::make_unique<bench::OurSession>(app, app, root, *server, host_screen.display_name(),
                                                   viewer_screen.display_name());
        if (!ours->started()) {
            error = ours->error;
            return std::nullopt;
        }
        pids = {ours->host->pid(), ours->ctl->pid(), host_screen.pid()};
    } else {
        const std::string port = std::to_string(VNC_PORT);
        // The scraping server itself: its wrapper script would start it in the background.
        std::vector<std::string> argv = sys == X11VNC ? std::vector<std::string>{bench::on_path("x11vnc"),
                                                                                 "-display",
                                                                                 host_screen.display_name(),
                                                                                 "-rfbport",
                                                                                 port,
                                                                                 "-localhost",
                                                                                 "-forever",
                                                                                 "-shared"}
                                                      : std::vector<std::string>{bench::on_path("X0tigervnc"),
                                                                                 "-display",
                                                                                 host_screen.display_name(),
                                                                                 "-rfbport",
                                                                                 port,
                                                                                 "-localhost",
                                                                                 "-SecurityTypes",
                                                                                 "None"};
        vnc_server = std::make_unique<e2e::Process>(argv, std::map<std::string, std::string>{}, server_log);
        // The viewer gets one try; the server must be listening first.
        bool listening = false;
        for (auto end = Clock::now() + 30s; !listening && Clock::now() < end && vnc_server->running();) {
            listening = accepts(VNC_PORT);
            if (!listening) std::this_thread::sleep_for(50ms);
        }
        if (!listening) {
            error = "the VNC server did not listen:\n" + e2e::read_all(server_log);
            return std::nullopt;
        }
        vnc_viewer = std::make_unique<e2e::Process>(
            std::vector<std::string>{bench::on_path("xtigervncviewer"), "127.0.0.1::" + port},
            std::map<std::string, std::string>{{"DISPLAY", viewer_screen.display_name()}}, viewer_log);
        pids = {vnc_server->pid(), vnc_viewer->pid(), host_screen.pid()};
    }
    const auto logs = [&] {
        return ours ? ours->logs()
                    : "--- viewer:\n" + e2e::read_all(viewer_log) + "\n--- server:\n" +
                          e2e::read_all(server_log);
    };

    // Where the square's middle lands in the viewer's window, which shows the whole screen scaled to it.
    unsigned long window = 0;
    int ww = 0, wh = 0, vx = 0, vy = 0;
    bool showing = false;
    for (auto end = Clock::now() + 60s; !showing && Clock::now() < end;) {
        window = viewer_window(vd, ww, wh);
        vx = (bench::SQ_X + bench::SQ_SIZE / 2) * ww / W;
        vy = (bench::SQ_Y + bench::SQ_SIZE / 2) * wh / H;
        showing = window && bench::near(bench::patch_colour(vd, window, vx, vy), bench::FLIP_COLOURS[0]);
        if (!showing) std::this_thread::sleep_for(50ms);
    }
    if (!showing) {
        error = "the viewer never showed the host's screen\n" + logs();
        return std::nullopt;
    }
    std::this_thread::sleep_for(2s); // the start-up pictures settle

    Turn t;
    t.flips = bench::flip_square(hd, square, vd, window, vx, vy, changes, seed);
    std::this_thread::sleep_for(2s); // the last change's refinements pass
    measure(
        pids, span, [](auto s) { std::this_thread::sleep_for(s); }, t.still_host, t.still_viewer, t.still_x,
        t.still_bps);
    bench::Mover mover(hd, box, W, H, BOX_W, BOX_H);
    mover.keep_moving(2s);
    measure(
        pids, span, [&](auto s) { mover.keep_moving(s); }, t.move_host, t.move_viewer, t.move_x, t.move_bps);
    if (ours) {
        ours->stop();
        const std::string ctl = e2e::read_all(ours->ctl_log);
        for (auto at = ctl.find("h264 decode"); at != std::string::npos; at = ctl.find("h264 decode", at + 1))
            ++t.decode_errors;
    }
    if (vnc_viewer) vnc_viewer->stop();
    if (vnc_server) vnc_server->stop();
    if (server) server->stop();
    return t;
}

double median(std::vector<double> v) {
    return bench::percentile(std::move(v), 0.5);
}

} // namespace

int main(int argc, char** argv) {
    int changes = 100, seconds = 15, runs = 2;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--changes")
            changes = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--seconds")
            seconds = std::max(3, std::atoi(argv[i + 1]));
        else if (a == "--runs")
            runs = std::clamp(std::atoi(argv[i + 1]), 1, 20);
        else if (a == "--only")
            only = argv[i + 1];
    }
    const char* app_env = std::getenv("QLM_BENCH_APP");
    const std::string app =
        app_env && *app_env ? std::string(app_env) : std::string(QLM_BINARY_DIR) + "/quillmaren";
    const char* cpus = std::getenv("QLM_BENCH_CPUS");
    std::string pinned;
    const bool is_pinned = pin(cpus && *cpus ? cpus : "0,1", pinned);
    const bool own_lo = own_loopback();

    std::printf(
        "ours beside VNC: %dx%d host and viewer screens, %d changes of a %dx%d square, %d s still and %d s "
        "moving per turn, %d runs\n",
        W, H, changes, bench::SQ_SIZE, bench::SQ_SIZE, seconds, seconds, runs);
    std::printf("  build: %s; application %s\n", bench::BUILD_LABEL, app.c_str());
    std::printf("  pinned to cores %s: %s; loopback %s\n", pinned.c_str(), is_pinned ? "yes" : "NO",
                own_lo ? "of its own" : "SHARED with the machine (bytes count others' traffic too)");
    std::printf("  load average at start: %s\n", bench::load_average().c_str());
    std::fflush(stdout);

    std::vector<Turn> got[SYSTEMS];
    for (int run = 0; run < runs; ++run)
        for (int k = 0; k < SYSTEMS; ++k) {
            const auto sys = static_cast<System>((run + k) % SYSTEMS);
            if (!only.empty() && only != NAMES[sys]) continue;
            std::string error;
            auto t = run_turn(sys, app, changes, std::chrono::seconds(seconds),
                              static_cast<unsigned>(run + 1), error);
            if (!t || t->flips.latencies.empty()) {
                std::printf("  run %d %-8s: failed: %s\n", run + 1, NAMES[sys],
                            t ? "no change reached the viewer" : error.c_str());
                std::fflush(stdout);
                continue;
            }
            std::printf(
                "  run %d %-8s: latency median %5.1f p95 %5.1f ms, missed %d; still host %5.1f viewer %5.1f "
                "X %5.1f %%, %7.3f MB/s; moving host %5.1f viewer %5.1f X %5.1f %%, %7.3f MB/s; %d decode "
                "errors; load %s\n",
                run + 1, NAMES[sys], bench::percentile(t->flips.latencies, 0.5),
                bench::percentile(t->flips.latencies, 0.95), t->flips.missed, t->still_host, t->still_viewer,
                t->still_x, t->still_bps / 1e6, t->move_host, t->move_viewer, t->move_x, t->move_bps / 1e6,
                t->decode_errors, bench::load_average().c_str());
            std::fflush(stdout);
            got[sys].push_back(*t);
        }
    std::printf("  load average at end: %s\n\n", bench::load_average().c_str());

    // The medians of the turns, as a table for the README.
    const auto col = [&](System s, auto field) {
        std::vector<double> v;
        for (const Turn& t : got[s])
            v.push_back(field(t));
        return median(v);
    };
    std::printf("| |");
    for (int s = 0; s < SYSTEMS; ++s)
        std::printf(" %s |", TITLES[s]);
    std::printf("\n|---|");
    for (int s = 0; s < SYSTEMS; ++s)
        std::printf("---|");
    const auto row = [&](const char* label, auto a, auto b, const char* fmt) {
        std::printf("\n| %s |", label);
        for (int s = 0; s < SYSTEMS; ++s) {
            if (got[s].empty()) {
                std::printf(" n/a |");
                continue;
            }
            std::printf(fmt, col(static_cast<System>(s), a), col(static_cast<System>(s), b));
        }
    };
    row(
        "a change seen in the viewer: median / p95",
        [](const Turn& t) { return bench::percentile(t.flips.latencies, 0.5); },
        [](const Turn& t) { return bench::percentile(t.flips.latencies, 0.95); }, " %.1f / %.1f ms |");
    row(
        "still screen: host / viewer CPU, % of a core", [](const Turn& t) { return t.still_host; },
        [](const Turn& t) { return t.still_viewer; }, " %.1f / %.1f |");
    row(
        "moving screen: host / viewer CPU, % of a core", [](const Turn& t) { return t.move_host; },
        [](const Turn& t) { return t.move_viewer; }, " %.1f / %.1f |");
    row(
        "bytes on loopback, still / moving", [](const Turn& t) { return t.still_bps / 1e6; },
        [](const Turn& t) { return t.move_bps / 1e6; }, " %.3f / %.2f MB/s |");
    row(
        "the host's X server, still / moving, % of a core", [](const Turn& t) { return t.still_x; },
        [](const Turn& t) { return t.move_x; }, " %.1f / %.1f |");
    std::printf("\n");
    return 0;
}
