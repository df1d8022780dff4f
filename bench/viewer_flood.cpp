// What a host that floods its controller costs the controller, and how soon the controller then shows
// the picture that follows. A host of this process, online on our rendezvous server, feeds its real
// host session 3840x2160 pictures of noise as fast as its connection takes them for N s, then one small
// picture every 100 ms; `quillmaren connect`, a real process on an X screen of its own, shows them and
// reports its heap in use. The delay runs from the switch to the small picture to the viewer's own
// time stamp of "picture size now 640x360" (the goal: within a second). Ends by itself; every wait is
// bounded.
//
//   scripts/run-in-env build-rel/bench_viewer_flood [--seconds N=20] [--rounds N=3]

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_type.hpp"
#include "median.hpp"
#include "our_session.hpp"
#include "support/e2e.hpp"
#include "support/host_driver.hpp"
#include "support/picture_flood.hpp"
#include "support/rendezvous.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::median;

struct Round {
    long flooded = 0;
    double heap_before = 0, heap_most = 0; // MiB
    double delay_ms = -1;                  // -1: not shown within a minute
    std::optional<int> exit;
};

std::optional<Round> one_round(int seconds, const fs::path& root) {
    testsupport::Rendezvous server;
    testx::Xvfb viewer_screen(1600, 1000);
    if (!viewer_screen.client()) return std::nullopt;
    e2e::PictureFlood flood;
    if (!flood.ok()) {
        std::fprintf(stderr, "the pictures could not be encoded\n");
        return std::nullopt;
    }
    e2e::HostDriver host(server, (root / "host").string(), flood.feed());
    auto env = e2e::pc_env(root / "viewer-pc", server, viewer_screen.display_name());
    env["QLM_LOG"] = "info,quillmaren::codec=debug";
    const fs::path heap = root / "heap", log = root / "viewer.log";
    e2e::add_heap_probe(env, heap);
    e2e::Process viewer({std::string(QLM_BINARY_DIR) + "/quillmaren", "connect", std::to_string(host.id())},
                        env, log);
    // The first large picture, then a few seconds of them at five a second, so what showing one costs
    // is in place.
    if (!e2e::wait_for_text(log, "first frame 3840x2160", 120s, &viewer)) {
        std::fprintf(stderr, "no first picture:\n%s\n", e2e::read_all(log).c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(3s);
    Round r;
    const auto before = e2e::heap_kb(heap);
    if (!before) {
        std::fprintf(stderr, "the heap probe reported nothing\n");
        return std::nullopt;
    }
    long most = *before;
    flood.flood();
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end && viewer.running();) {
        most = std::max(most, e2e::heap_kb(heap).value_or(0));
        std::this_thread::sleep_for(100ms);
    }
    flood.after();
    const auto sent = std::chrono::system_clock::now();
    const std::string line = "picture size now 640x360";
    if (e2e::wait_for_text(log, line, 60s, &viewer))
        if (const auto at = e2e::logged_at(log, line))
            r.delay_ms = std::chrono::duration<double, std::milli>(*at - sent).count();
    most = std::max(most, e2e::heap_kb(heap).value_or(0));
    r.flooded = flood.flooded();
    r.heap_before = static_cast<double>(*before) / 1024;
    r.heap_most = static_cast<double>(most) / 1024;
    if (viewer.running() && ::kill(viewer.pid(), SIGTERM) == 0) r.exit = viewer.wait_exit(30s);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 20, rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    std::printf(
        "viewer flood: %d s of 3840x2160 pictures as fast as the host's connection takes them; build: "
        "%s; load %s\n",
        seconds, bench::BUILD_LABEL, bench::load_average().c_str());
    std::vector<double> delays;
    for (int i = 0; i < rounds; ++i) {
        const bench::ScratchDir scratch("viewer-flood");
        if (scratch.path.empty()) return 1;
        const auto r = one_round(seconds, scratch.path);
        if (!r) return 1;
        std::printf("round %d: %ld pictures; viewer heap %.0f MiB before, %.0f MiB at most; the next picture "
                    "after %.0f ms; SIGTERM exit %d; load %s\n",
                    i + 1, r->flooded, r->heap_before, r->heap_most, r->delay_ms, r->exit.value_or(-1),
                    bench::load_average().c_str());
        std::fflush(stdout);
        delays.push_back(r->delay_ms < 0 ? 60'000 : r->delay_ms);
    }
    std::printf("the next picture after the flood: median %.0f ms over %d rounds (goal: at most 1000 ms)\n",
                median(delays), rounds);
    return 0;
}
