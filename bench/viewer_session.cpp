// What the controller spends on each picture of a real session: our rendezvous server, `quillmaren
// host` on a 1920x1080 X screen where a window keeps moving, and `quillmaren connect` showing it in
// its default 1280x720 window on a screen of its own. The controller's CPU time (user + system, from
// /proc) over a stretch of moving is divided by the pictures the host sent meanwhile (its "streamed N
// frames" lines); its resident memory is read at the end. Each given controller binary runs against
// the same host binary, in turns, so two builds compare side by side in one run. Then the window stops
// and both processes' CPU shares on the still screen are read over as long again; the host's share
// while moving is printed too.
//
//   scripts/run-in-env build/bench_viewer_session HOST_BIN CONTROLLER_BIN... [--seconds N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>

#include "build_type.hpp"
#include "mover.hpp"
#include "proc_figures.hpp"
#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int HOST_W = 1920, HOST_H = 1080, VIEW_W = 1280, VIEW_H = 720;
constexpr int BOX_W = 700, BOX_H = 500;
constexpr const char* VIEWER_TITLE = "quillmaren \u2014 remote";

using bench::cpu_ms;
using bench::rss_mib;
using bench::streamed;

struct Mark {
    long long frames;
    double cpu;
};

// Keeps the window moving while waiting for the host's next count line, then reads the controller's CPU.
std::optional<Mark> next_mark(bench::Mover& mover, const fs::path& host_log, e2e::Process& ctl) {
    const long long before = streamed(host_log);
    for (auto end = Clock::now() + 15s; Clock::now() < end && ctl.running();) {
        mover.step();
        const long long now = streamed(host_log);
        if (now != before && now >= 0) {
            auto cpu = cpu_ms(ctl.pid());
            if (!cpu) return std::nullopt;
            return Mark{now, *cpu};
        }
    }
    return std::nullopt;
}

struct RunResult {
    double ms_per_frame = -1, cpu_share = -1, rss = -1;
    long long frames = 0;
    // Shares of a core: the host while the window moves, both sides once the screen is still.
    double host_moving = -1, host_still = -1, ctl_still = -1;
};

// The CPU shares of the two processes over `s` of a still screen, in % of a core.
std::optional<std::pair<double, double>> still_shares(e2e::Process& host, e2e::Process& ctl,
                                                      std::chrono::seconds s) {
    const auto h0 = cpu_ms(host.pid()), c0 = cpu_ms(ctl.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(s);
    const auto h1 = cpu_ms(host.pid()), c1 = cpu_ms(ctl.pid());
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!h0 || !c0 || !h1 || !c1) return std::nullopt;
    return std::pair{100.0 * (*h1 - *h0) / wall, 100.0 * (*c1 - *c0) / wall};
}

std::optional<RunResult> one_run(const std::string& host_bin, const std::string& ctl_bin, int seconds,
                                 const fs::path& root) {
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(HOST_W, HOST_H);
    testx::Xvfb viewer_screen(VIEW_W, VIEW_H);
    Display* hd = host_screen.client();
    if (!hd || !viewer_screen.client()) return std::nullopt;
    host_screen.set_background(testx::quadrant_blocks(HOST_W, HOST_H));
    host_screen.paint_pattern(0, 0, HOST_W, HOST_H);
    const unsigned long box = host_screen.fill_window(100, 100, BOX_W, BOX_H, {230, 200, 40});
    bench::Mover mover(hd, box, HOST_W, HOST_H, BOX_W, BOX_H);

    fs::create_directories(root);
    auto host_env = e2e::pc_env(root / "host-pc", server, host_screen.display_name());
    host_env["QLM_AUTO_ACCEPT"] = "1";
    const fs::path host_log = root / "host.log", ctl_log = root / "controller.log";
    e2e::Process host({host_bin, "host"}, host_env, host_log);
    const std::string id = e2e::wait_for_id(host_log, host, 60s);
    if (id.empty()) {
        std::fprintf(stderr, "host printed no ID:\n%s\n", e2e::read_all(host_log).c_str());
        return std::nullopt;
    }
    e2e::Process ctl({ctl_bin, "connect", id},
                     e2e::pc_env(root / "controller-pc", server, viewer_screen.display_name()), ctl_log);
    bool shown = false;
    for (auto end = Clock::now() + 60s; !shown && Clock::now() < end && ctl.running();) {
        shown = e2e::find_window(viewer_screen.client(), VIEWER_TITLE) != 0 && streamed(host_log) > 0;
        if (!shown) std::this_thread::sleep_for(100ms);
    }
    if (!shown) {
        std::fprintf(stderr, "no session:\n--- controller:\n%s\n--- host:\n%s\n",
                     e2e::read_all(ctl_log).c_str(), e2e::read_all(host_log).c_str());
        return std::nullopt;
    }
    mover.keep_moving(2s); // the start-up keyframes settle
    const auto t0 = Clock::now();
    const auto host0 = cpu_ms(host.pid());
    const auto start = next_mark(mover, host_log, ctl);
    mover.keep_moving(std::chrono::seconds(seconds));
    const auto finish = next_mark(mover, host_log, ctl);
    const auto host1 = cpu_ms(host.pid());
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    RunResult r;
    r.rss = rss_mib(ctl.pid());
    if (host0 && host1) r.host_moving = 100.0 * (*host1 - *host0) / wall;
    // Then still: the last change settles, and both sides are watched doing nothing new.
    std::this_thread::sleep_for(2s);
    if (auto still = still_shares(host, ctl, std::chrono::seconds(seconds))) {
        r.host_still = still->first;
        r.ctl_still = still->second;
    }
    ctl.stop();
    host.stop();
    server.stop();
    if (!start || !finish || finish->frames <= start->frames) {
        std::fprintf(stderr, "no frame counts\n");
        return std::nullopt;
    }
    r.frames = finish->frames - start->frames;
    r.ms_per_frame = (finish->cpu - start->cpu) / static_cast<double>(r.frames);
    r.cpu_share = 100.0 * (finish->cpu - start->cpu) / wall;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> bins;
    int seconds = 12, rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(3, std::atoi(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            bins.push_back(fs::absolute(a).string());
    }
    if (bins.size() < 2) {
        std::fprintf(stderr,
                     "usage: bench_viewer_session HOST_BIN CONTROLLER_BIN... [--seconds N] [--rounds N]\n");
        return 2;
    }
    char tmpl[] = "/tmp/qlm-viewer-session-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    const std::string host_bin = bins[0];
    const std::vector<std::string> ctls(bins.begin() + 1, bins.end());
    std::map<std::string, std::vector<RunResult>> got;
    for (int r = 0; r < rounds; ++r)
        for (std::size_t c = 0; c < ctls.size(); ++c) {
            auto res = one_run(host_bin, ctls[c], seconds,
                               root / ("r" + std::to_string(r) + "c" + std::to_string(c)));
            if (!res) return 1;
            std::printf("round %d  %-50s %6.2f ms/frame  %5.1f %% of a core  %6.1f MiB  (%lld frames); host "
                        "moving %5.1f %%; still: host %5.1f %%, controller %5.1f %%; load %s\n",
                        r + 1, ctls[c].c_str(), res->ms_per_frame, res->cpu_share, res->rss, res->frames,
                        res->host_moving, res->host_still, res->ctl_still, bench::load_average().c_str());
            std::fflush(stdout);
            got[ctls[c]].push_back(*res);
        }
    std::printf("\ncontroller per picture, 1920x1080 shown at %dx%d, medians of %d rounds of %d s (driver "
                "build %s; host %s):\n",
                VIEW_W, VIEW_H, rounds, seconds, bench::BUILD_TYPE, host_bin.c_str());
    std::vector<double> firsts;
    for (const auto& c : ctls) {
        std::vector<double> ms, share, rss, hm, hs, cs;
        for (const RunResult& r : got[c]) {
            ms.push_back(r.ms_per_frame);
            share.push_back(r.cpu_share);
            rss.push_back(r.rss);
            hm.push_back(r.host_moving);
            hs.push_back(r.host_still);
            cs.push_back(r.ctl_still);
        }
        firsts.push_back(median(ms));
        std::printf("  %-50s %6.2f ms CPU per frame, %5.1f %% of a core, RSS %6.1f MiB\n", c.c_str(),
                    median(ms), median(share), median(rss));
        std::printf(
            "  %-50s host moving %5.1f %% of a core; still screen: host %5.1f %%, controller %5.1f %%\n", "",
            median(hm), median(hs), median(cs));
    }
    for (std::size_t c = 1; c < ctls.size(); ++c)
        std::printf("  %s / %s = %.2f\n", ctls[c].c_str(), ctls[0].c_str(), firsts[c] / firsts[0]);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
