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

#include "build_type.hpp"
#include "median.hpp"
#include "moving_scene.hpp"
#include "our_session.hpp"
#include "proc_figures.hpp"
#include "support/e2e.hpp"
#include "support/rendezvous.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::cpu_ms;
using bench::median;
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
    bench::MovingScene scene(false);
    if (!scene.ok()) return std::nullopt;
    bench::Mover& mover = *scene.mover;
    fs::create_directories(root);
    bench::OurSession s(host_bin, ctl_bin, root, server, scene.host.display_name(),
                        scene.viewer.display_name());
    if (!scene.shows(s)) {
        std::fprintf(stderr, "no session: %s\n%s\n", s.error.c_str(), s.logs().c_str());
        return std::nullopt;
    }
    e2e::Process &host = *s.host, &ctl = *s.ctl;
    const fs::path& host_log = s.host_log;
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
    s.stop();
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
                bench::MovingScene::VIEW_W, bench::MovingScene::VIEW_H, rounds, seconds, bench::BUILD_TYPE,
                host_bin.c_str());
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
