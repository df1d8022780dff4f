// What a user waits for: a change on the host's 1920x1080 screen until the controller's window shows
// it. Runs the rendezvous server, `quillmaren host` and `quillmaren connect` as real processes on
// loopback, each PC on an X screen of its own, then flips the colour of one square on the host's
// screen 200 times. After each flip it polls the viewer's window (XGetImage of a small patch) until
// the new colour is there, so decode, scaling and drawing count too; the slot is never read directly.
// Prints the median and 95th percentile, and the host's CPU time per frame sent, from /proc and the
// host's own "streamed N frames" lines. Ends by itself; every wait is bounded.
//
//   scripts/run-in-env build-rel/bench_e2e_latency [changes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int HOST_W = 1920, HOST_H = 1080;
// The viewer opens at 1280x720; a screen of that size holds it whole at the origin.
constexpr int VIEW_W = 1280, VIEW_H = 720;
constexpr const char* VIEWER_TITLE = "quillmaren \u2014 remote";
// The square that changes, in host pixels, away from the centre where the viewer puts the pointer.
constexpr int SQ_X = 200, SQ_Y = 200, SQ_SIZE = 400;
// Two colours far apart in every channel, so lossy coding never confuses them.
constexpr testx::Rgb COLOURS[2] = {{220, 40, 40}, {40, 60, 220}};

int fail(const std::string& what) {
    std::fprintf(stderr, "e2e_latency: %s\n", what.c_str());
    return 1;
}

// User plus system time of a process, in milliseconds.
std::optional<double> cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')'); // the command name may hold spaces
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13; ++i)
        rest >> field;
    if (!(rest >> utime >> stime)) return std::nullopt;
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The count of the host's last "host: streamed N frames" line, or -1.
long long streamed_frames(const fs::path& host_log) {
    const std::string text = e2e::read_all(host_log);
    const std::string key = "host: streamed ";
    auto at = text.rfind(key);
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + key.size());
}

// Waits for the host's next statistics line and reads its CPU time at that moment.
std::optional<std::pair<long long, double>> frames_and_cpu(const fs::path& host_log, e2e::Process& host) {
    const long long before = streamed_frames(host_log);
    for (auto end = Clock::now() + 15s; Clock::now() < end && host.running();) {
        const long long now = streamed_frames(host_log);
        if (now != before && now >= 0) {
            auto cpu = cpu_ms(host.pid());
            if (!cpu) return std::nullopt;
            return std::pair{now, *cpu};
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// Mean colour of a small patch of the window around (x, y).
testx::Rgb patch_colour(Display* d, unsigned long window, int x, int y) {
    constexpr int P = 8;
    XImage* img = XGetImage(d, window, x - P / 2, y - P / 2, P, P, AllPlanes, ZPixmap);
    if (!img) return {0, 0, 0};
    unsigned long sum[3] = {0, 0, 0};
    for (int py = 0; py < P; ++py)
        for (int px = 0; px < P; ++px) {
            unsigned long v = XGetPixel(img, px, py);
            sum[0] += (v >> 16) & 0xff;
            sum[1] += (v >> 8) & 0xff;
            sum[2] += v & 0xff;
        }
    XDestroyImage(img);
    return {static_cast<uint8_t>(sum[0] / (P * P)), static_cast<uint8_t>(sum[1] / (P * P)),
            static_cast<uint8_t>(sum[2] / (P * P))};
}

bool near(testx::Rgb a, testx::Rgb b) {
    return std::abs(a.r - b.r) <= 40 && std::abs(a.g - b.g) <= 40 && std::abs(a.b - b.b) <= 40;
}

void fill(Display* d, unsigned long window, testx::Rgb c) {
    GC gc = XCreateGC(d, window, 0, nullptr);
    XSetForeground(d, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
    XFillRectangle(d, window, gc, 0, 0, SQ_SIZE, SQ_SIZE);
    XFreeGC(d, gc);
    XSync(d, False);
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

} // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    char tmpl[] = "/tmp/qlm-e2e-latency-XXXXXX";
    if (!mkdtemp(tmpl)) return fail("no scratch folder");
    const fs::path root = tmpl;

    testsupport::Rendezvous server;
    testx::Xvfb host_screen(HOST_W, HOST_H);
    testx::Xvfb viewer_screen(VIEW_W, VIEW_H);
    Display* hd = host_screen.client();
    Display* vd = viewer_screen.client();
    if (!hd || !vd) return fail("Xvfb did not start");
    // Detail everywhere, as on a real desktop, and the square on top.
    host_screen.paint_pattern(0, 0, HOST_W, HOST_H);
    const unsigned long square = host_screen.fill_window(SQ_X, SQ_Y, SQ_SIZE, SQ_SIZE, COLOURS[0]);

    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    auto host_env = e2e::pc_env(root / "host-pc", server, host_screen.display_name());
    host_env["QLM_AUTO_ACCEPT"] = "1";
    const fs::path host_log = root / "host.log";
    e2e::Process host({bin, "host"}, host_env, host_log);
    const std::string id = e2e::wait_for_id(host_log, host, 60s);
    if (id.empty()) return fail("host printed no ID:\n" + e2e::read_all(host_log));

    const fs::path ctl_log = root / "controller.log";
    e2e::Process controller({bin, "connect", id},
                            e2e::pc_env(root / "controller-pc", server, viewer_screen.display_name()),
                            ctl_log);

    // Where the square's middle lands in the viewer's window.
    const int vx = (SQ_X + SQ_SIZE / 2) * VIEW_W / HOST_W, vy = (SQ_Y + SQ_SIZE / 2) * VIEW_H / HOST_H;
    unsigned long window = 0;
    bool showing = false;
    for (auto end = Clock::now() + 60s; !showing && Clock::now() < end && controller.running();) {
        if (!window) window = e2e::find_window(vd, VIEWER_TITLE);
        showing = window && near(patch_colour(vd, window, vx, vy), COLOURS[0]);
        if (!showing) std::this_thread::sleep_for(50ms);
    }
    if (!showing)
        return fail("the viewer never showed the host's screen\n--- controller:\n" + e2e::read_all(ctl_log) +
                    "\n--- host:\n" + e2e::read_all(host_log));
    std::this_thread::sleep_for(1s); // let the start-up keyframes settle

    auto start = frames_and_cpu(host_log, host);
    if (!start) return fail("the host logs no frame counts");

    // A random pause before each flip, so the flips do not lock onto the capture's beat.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> pause_ms(0, 40);
    std::vector<double> latencies;
    int missed = 0;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
        const testx::Rgb want = COLOURS[(i + 1) % 2];
        fill(hd, square, want);
        const auto t0 = Clock::now();
        bool seen = false;
        for (auto end = t0 + 3s; !seen && Clock::now() < end;) {
            seen = near(patch_colour(vd, window, vx, vy), want);
            if (!seen) std::this_thread::sleep_for(500us);
        }
        if (!seen) {
            ++missed;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    auto finish = frames_and_cpu(host_log, host);
    controller.stop();
    host.stop();
    server.stop();
    if (latencies.empty()) return fail("no change reached the viewer");

    std::printf("e2e latency, %d changes of a %dx%d square on a %dx%d host screen (viewer %dx%d):\n", changes,
                SQ_SIZE, SQ_SIZE, HOST_W, HOST_H, VIEW_W, VIEW_H);
    std::printf("  median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms, missed %d (none within 3 s)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.95),
                *std::min_element(latencies.begin(), latencies.end()),
                *std::max_element(latencies.begin(), latencies.end()), missed);
    if (finish && finish->first > start->first) {
        const long long frames = finish->first - start->first;
        const double cpu = finish->second - start->second;
        std::printf("  host CPU %.0f ms over %lld frames sent: %.2f ms per frame\n", cpu, frames,
                    cpu / static_cast<double>(frames));
    } else {
        std::printf("  host CPU per frame: no frame counts at the end\n");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
