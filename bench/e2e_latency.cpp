// What a user waits for: a change on the host's 1920x1080 screen until the controller's window shows
// it, on both capture paths side by side. Each session runs the rendezvous server, `quillmaren host`
// and `quillmaren connect` as real processes on loopback, each PC on an X screen of its own, then
// flips the colour of one square on the host's screen `changes` times. After each flip it polls the
// viewer's window (XGetImage of a small patch) until the new colour is there, so decode, scaling and
// drawing count too; the slot is never read directly. The default capture (on change, with the
// terminal host's hardware-acceleration setting) and the capture at every frame interval
// (QLM_CAPTURE=gdi) take turns, `runs` sessions each, so that both see the same machine load.
// Prints per session and per path the median and 95th percentile, the changes never shown within 3 s,
// and the host's CPU time per frame sent, from /proc and the host's own "streamed N frames" lines;
// also the build it ran and the load average. Ends by itself; every wait is bounded.
//
//   scripts/run-in-env build-rel/bench_e2e_latency [changes] [runs]
//
// QLM_BENCH_APP names another application binary to measure (an older build, say); the default is the
// one built beside this benchmark. QLM_BENCH_KEEP_LOGS names a folder that keeps each session's logs;
// QLM_BENCH_PATH ("default" or "gdi") measures one path alone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "build_type.hpp"
#include "flip.hpp"
#include "our_session.hpp"
#include "proc_figures.hpp"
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

// Waits for the host's next statistics line and reads its CPU time at that moment.
std::optional<std::pair<long long, double>> frames_and_cpu(const fs::path& host_log, e2e::Process& host) {
    const long long before = bench::streamed(host_log);
    for (auto end = Clock::now() + 15s; Clock::now() < end && host.running();) {
        const long long now = bench::streamed(host_log);
        if (now != before && now >= 0) {
            auto cpu = bench::cpu_ms(host.pid());
            if (!cpu) return std::nullopt;
            return std::pair{now, *cpu};
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

struct Outcome {
    std::vector<double> latencies;
    int missed = 0;
    std::optional<double> cpu_per_frame;
    std::string rate;      // the host's last encoder adaptation, the operating point at the end
    int decode_errors = 0; // the controller's "h264 decode" warnings: pictures lost on the way
    std::string video_rx;  // the controller's last receive statistics (access units dropped)
    std::vector<std::chrono::system_clock::time_point> misses; // when each missed change gave up
};

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::string last_line_with(const std::string& text, const std::string& needle) {
    const auto at = text.rfind(needle);
    if (at == std::string::npos) return "none";
    const auto end = text.find('\n', at);
    return text.substr(at + needle.size(),
                       end == std::string::npos ? std::string::npos : end - at - needle.size());
}

struct PathTotals {
    std::vector<double> medians, p95s, cpu;
    std::vector<double> all;
    int missed = 0, sessions = 0, failed = 0;
};

double median_of(std::vector<double> v) {
    return v.empty() ? 0.0 : bench::percentile(std::move(v), 0.5);
}

// One whole session on `bin`, with the default capture or the one at every frame interval.
std::optional<Outcome> run_session(const std::string& bin, bool gdi, int changes, unsigned seed,
                                   std::string& error) {
    const bench::ScratchDir scratch("e2e-latency");
    if (scratch.path.empty()) {
        error = "no scratch folder";
        return std::nullopt;
    }
    const fs::path& root = scratch.path;

    testsupport::Rendezvous server;
    testx::Xvfb host_screen(HOST_W, HOST_H);
    testx::Xvfb viewer_screen(VIEW_W, VIEW_H);
    Display* hd = host_screen.client();
    Display* vd = viewer_screen.client();
    if (!hd || !vd) {
        error = "Xvfb did not start";
        return std::nullopt;
    }
    // Detail everywhere, as on a real desktop, and the square on top.
    host_screen.paint_pattern(0, 0, HOST_W, HOST_H);
    const unsigned long square = host_screen.fill_window(bench::SQ_X, bench::SQ_Y, bench::SQ_SIZE,
                                                         bench::SQ_SIZE, bench::FLIP_COLOURS[0]);

    auto host_env = e2e::pc_env(root / "host-pc", server, host_screen.display_name());
    host_env["QLM_AUTO_ACCEPT"] = "1";
    // Any value other than "dxgi" and "gdi" leaves the choice to the setting, also one inherited
    // from the caller.
    host_env["QLM_CAPTURE"] = gdi ? "gdi" : "";
    const fs::path host_log = root / "host.log";
    e2e::Process host({bin, "host"}, host_env, host_log);
    const std::string id = e2e::wait_for_id(host_log, host, 60s);
    if (id.empty()) {
        error = "host printed no ID:\n" + e2e::read_all(host_log);
        return std::nullopt;
    }

    const fs::path ctl_log = root / "controller.log";
    e2e::Process controller({bin, "connect", id},
                            e2e::pc_env(root / "controller-pc", server, viewer_screen.display_name()),
                            ctl_log);

    // Where the square's middle lands in the viewer's window.
    const int vx = (bench::SQ_X + bench::SQ_SIZE / 2) * VIEW_W / HOST_W,
              vy = (bench::SQ_Y + bench::SQ_SIZE / 2) * VIEW_H / HOST_H;
    unsigned long window = 0;
    bool showing = false;
    for (auto end = Clock::now() + 60s; !showing && Clock::now() < end && controller.running();) {
        if (!window) window = e2e::find_window(vd, VIEWER_TITLE);
        showing = window && bench::near(bench::patch_colour(vd, window, vx, vy), bench::FLIP_COLOURS[0]);
        if (!showing) std::this_thread::sleep_for(50ms);
    }
    if (!showing) {
        error = "the viewer never showed the host's screen\n--- controller:\n" + e2e::read_all(ctl_log) +
                "\n--- host:\n" + e2e::read_all(host_log);
        return std::nullopt;
    }
    std::this_thread::sleep_for(1s); // let the start-up keyframes settle

    auto start = frames_and_cpu(host_log, host);
    if (!start) {
        error = "the host logs no frame counts";
        return std::nullopt;
    }

    const bench::Flips flips = bench::flip_square(hd, square, vd, window, vx, vy, changes, seed);
    Outcome out;
    out.latencies = flips.latencies;
    out.missed = flips.missed;
    out.misses = flips.misses;

    auto finish = frames_and_cpu(host_log, host);
    controller.stop();
    host.stop();
    server.stop();
    if (finish && finish->first > start->first)
        out.cpu_per_frame =
            (finish->second - start->second) / static_cast<double>(finish->first - start->first);
    if (const char* keep = std::getenv("QLM_BENCH_KEEP_LOGS"); keep && *keep) {
        std::error_code ec;
        const std::string tag = std::string(gdi ? "gdi-" : "default-") + std::to_string(seed);
        fs::copy_file(host_log, fs::path(keep) / (tag + "-host.log"), fs::copy_options::overwrite_existing, ec);
        fs::copy_file(ctl_log, fs::path(keep) / (tag + "-controller.log"), fs::copy_options::overwrite_existing, ec);
    }
    out.rate = last_line_with(e2e::read_all(host_log), "encoder adapted: ");
    out.decode_errors = count_of(e2e::read_all(ctl_log), "h264 decode");
    out.video_rx = last_line_with(e2e::read_all(ctl_log), "video rx: ");
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int runs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 20) : 3;
    const char* app = std::getenv("QLM_BENCH_APP");
    const std::string bin = app && *app ? std::string(app) : std::string(QLM_BINARY_DIR) + "/quillmaren";

    std::printf("e2e latency, %d changes of a %dx%d square on a %dx%d host screen (viewer %dx%d), %d runs\n",
                changes, bench::SQ_SIZE, bench::SQ_SIZE, HOST_W, HOST_H, VIEW_W, VIEW_H, runs);
    std::printf("  build: %s; application %s\n", bench::BUILD_LABEL, bin.c_str());
    std::printf("  load average at start: %s\n", bench::load_average().c_str());
    std::fflush(stdout);

    const char* names[2] = {"default", "gdi"};
    const char* only = std::getenv("QLM_BENCH_PATH"); // "default" or "gdi": that path alone
    PathTotals totals[2];
    for (int run = 0; run < runs; ++run) {
        // The paths take turns in alternating order, so neither always goes first.
        for (int k = 0; k < 2; ++k) {
            const int path = (run % 2 == 0) ? k : 1 - k;
            if (only && std::string_view(only) != names[path]) continue;
            std::string error;
            auto out = run_session(bin, path == 1, changes, static_cast<unsigned>(run + 1), error);
            PathTotals& t = totals[path];
            ++t.sessions;
            if (!out || out->latencies.empty()) {
                ++t.failed;
                if (out) t.missed += out->missed;
                std::printf("  run %d %-7s: failed: %s\n", run + 1, names[path],
                            out ? "no change reached the viewer" : error.c_str());
                std::fflush(stdout);
                continue;
            }
            const double med = bench::percentile(out->latencies, 0.5),
                         p95 = bench::percentile(out->latencies, 0.95);
            t.medians.push_back(med);
            t.p95s.push_back(p95);
            t.missed += out->missed;
            t.all.insert(t.all.end(), out->latencies.begin(), out->latencies.end());
            if (out->cpu_per_frame) t.cpu.push_back(*out->cpu_per_frame);
            char cpu[32] = "n/a";
            if (out->cpu_per_frame) std::snprintf(cpu, sizeof cpu, "%.2f", *out->cpu_per_frame);
            std::printf(
                "  run %d %-7s: median %6.1f ms, p95 %6.1f ms, min %5.1f, max %6.1f, missed %d (none "
                "within 3 s), host CPU %s ms per frame sent; encoder at the end %s, %d decode errors; "
                "load %s\n",
                run + 1, names[path], med, p95,
                *std::min_element(out->latencies.begin(), out->latencies.end()),
                *std::max_element(out->latencies.begin(), out->latencies.end()), out->missed, cpu,
                out->rate.c_str(), out->decode_errors, bench::load_average().c_str());
            std::printf("           controller: %s\n", out->video_rx.c_str());
            for (const auto& m : out->misses) {
                const std::time_t t = std::chrono::system_clock::to_time_t(m);
                char when[32];
                std::strftime(when, sizeof when, "%H:%M:%S", std::gmtime(&t));
                std::printf("           a change missed, given up at %s UTC\n", when);
            }
            std::fflush(stdout);
        }
    }

    std::printf("  load average at end: %s\n", bench::load_average().c_str());
    std::printf("summary (median of the runs' figures; pooled = over all changes of the path):\n");
    for (int path = 0; path < 2; ++path) {
        const PathTotals& t = totals[path];
        if (t.medians.empty()) {
            std::printf("  %-7s: no session completed (%d failed)\n", names[path], t.failed);
            continue;
        }
        std::printf("  %-7s: median %6.1f ms, p95 %6.1f ms (pooled median %.1f, p95 %.1f), missed %d of %d, "
                    "host CPU %.2f ms per frame sent, %d of %d sessions failed\n",
                    names[path], median_of(t.medians), median_of(t.p95s), median_of(t.all),
                    t.all.empty() ? 0.0 : bench::percentile(t.all, 0.95), t.missed, changes * t.sessions,
                    median_of(t.cpu), t.failed, t.sessions);
    }
    return 0;
}
