// What hours of a session leave in memory: one session of a moving screen (a window travelling over a
// 1920x1080 host screen, shown in the controller's default window on a screen of its own), the resident
// memory of host and controller sampled every 10 s and printed every minute, and at the end the growth
// per minute over the second half (the least-squares slope of those samples), when start-up buffers
// have long filled. How each process ended is printed with it (an exit status or a signal), and the
// count of the kernel's OOM kills, so a process gone without a word is still accounted for. Ends by
// itself; every wait is bounded.
//
//   scripts/run-in-env build-rel/bench_soak [--minutes N=30]
//
// QLM_BENCH_APP names another application binary; QLM_BENCH_HOST_WRAPPER runs the host under a
// profiler (see our_session.hpp).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "build_type.hpp"
#include "moving_scene.hpp"
#include "our_session.hpp"
#include "proc_figures.hpp"
#include "support/e2e.hpp"
#include "support/rendezvous.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Sample {
    double minute, host, ctl;
};

// MiB per minute: the least-squares slope of `pick` over the samples from `from` minutes on.
template <class Pick> double slope(const std::vector<Sample>& s, double from, Pick pick) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Sample& p : s) {
        if (p.minute < from) continue;
        const double y = pick(p);
        n += 1;
        sx += p.minute;
        sy += y;
        sxx += p.minute * p.minute;
        sxy += p.minute * y;
    }
    const double d = n * sxx - sx * sx;
    return n < 2 || d == 0 ? 0.0 : (n * sxy - sx * sy) / d;
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 30;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string_view(argv[i]) == "--minutes") minutes = std::max(1.0, std::atof(argv[i + 1]));
    const char* app_env = std::getenv("QLM_BENCH_APP");
    const std::string app =
        app_env && *app_env ? std::string(app_env) : std::string(QLM_BINARY_DIR) + "/quillmaren";

    const bench::ScratchDir scratch("soak");
    if (scratch.path.empty()) return 1;
    const fs::path& root = scratch.path;
    testsupport::Rendezvous server;
    bench::MovingScene scene(true);
    if (!scene.ok()) return 1;
    bench::Mover& mover = *scene.mover;

    bench::OurSession s(app, app, root, server, scene.host.display_name(), scene.viewer.display_name());
    if (!scene.shows(s)) {
        std::fprintf(stderr, "no session: %s\n%s\n", s.error.c_str(), s.logs().c_str());
        return 1;
    }

    std::printf("soak: one session of a moving %dx%d screen for %.0f min; build: %s; application %s\n",
                bench::MovingScene::HOST_W, bench::MovingScene::HOST_H, minutes, bench::BUILD_LABEL,
                app.c_str());
    std::printf("  load average at start: %s; OOM kills in this memory cgroup so far: %s\n",
                bench::load_average().c_str(), bench::oom_kills_text().c_str());
    std::fflush(stdout);
    std::vector<Sample> samples;
    const auto t0 = Clock::now();
    double next_print = 0;
    for (;;) {
        mover.keep_moving(10s);
        const double at = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
        if (!s.host->running() || !s.ctl->running()) {
            std::printf(
                "  %5.1f min: the %s ended; host: %s, controller: %s; OOM kills in this memory cgroup "
                "so far: %s; load %s\nthe ends of the logs:\n%s\n",
                at, s.host->running() ? "controller" : "host", s.host->how_ended().c_str(),
                s.ctl->how_ended().c_str(), bench::oom_kills_text().c_str(), bench::load_average().c_str(),
                s.log_tails().c_str());
            return 1;
        }
        samples.push_back({at, bench::rss_mib(s.host->pid()), bench::rss_mib(s.ctl->pid())});
        if (at >= next_print) {
            std::printf("  %5.1f min: host %7.1f MiB, controller %7.1f MiB, %lld frames sent; load %s\n", at,
                        samples.back().host, samples.back().ctl, bench::streamed(s.host_log),
                        bench::load_average().c_str());
            std::fflush(stdout);
            next_print += 1;
        }
        if (at >= minutes) break;
    }
    s.stop();
    server.stop();
    std::printf("  asked to end: host %s, controller %s; OOM kills in this memory cgroup: %s\n",
                s.host->how_ended().c_str(), s.ctl->how_ended().c_str(), bench::oom_kills_text().c_str());
    const double half = minutes / 2;
    std::printf("growth over the second half (from %.1f min), MiB per minute: host %+.3f, controller %+.3f "
                "(goal for the host: at most 0.1)\n",
                half, slope(samples, half, [](const Sample& p) { return p.host; }),
                slope(samples, half, [](const Sample& p) { return p.ctl; }));
    std::printf("  resident at the start / end: host %.1f / %.1f MiB, controller %.1f / %.1f MiB\n",
                samples.front().host, samples.back().host, samples.front().ctl, samples.back().ctl);
    std::printf("  load average at end: %s\n", bench::load_average().c_str());
    return 0;
}
