// The picture over a slow or lossy link, as a user on an ordinary home line meets it: our rendezvous
// server, `quillmaren host` and `quillmaren connect` as real processes, the host's PC and the viewer's
// PC in network namespaces of their own (bench/slow-link makes them, and sets the link's limits on
// the benchmark's word), each PC on a 1280x720 X screen of its own. Three cases:
//
//   slow     the link cut to 1.5 Mbit/s (tc tbf, 50 ms queue, tail drops); the host's screen shows new
//            full-screen noise every 0.1 s for S seconds, then one solid colour, the limit kept: the
//            time until the viewer's window shows the colour. Then the limit is lifted and another
//            colour is shown: a picture that stays frozen once the link is back shows here.
//   stopped  no limit; the viewer is stopped (SIGSTOP) 0.3 s of every 0.4 s while the noise runs, then
//            let run: the time to the colour, beside the same session left alone ("unhindered").
//   loss     3 % of the packets dropped each way at random (nftables) and 50 ms of delay each way
//            (wirefilter); a window moves over a detailed screen for S seconds: the longest time the
//            viewer's picture did not change.
//
// Prints each run, the medians and the bytes the host put on the link. Every wait is bounded; every
// process it starts is stopped.
//
//   bench/slow-link run build-rel-dev/bench_slow_link [--runs N] [--seconds S] [--cases slow,stopped,loss]
//
// QLM_BENCH_APP names another application binary to measure (an older build, say); QLM_BENCH_KEEP_LOGS
// a folder that keeps each session's logs; QLM_BENCH_LOG the log filter of both programs.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "build_type.hpp"
#include "flip.hpp"
#include "median.hpp"
#include "mover.hpp"
#include "our_session.hpp"
#include "proc_figures.hpp"
#include "support/e2e.hpp"
#include "support/netns_session.hpp"
#include "support/rendezvous.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using netns::H;
using netns::W;
const netns::Pcs PCS{"qlmsl-h", "qlmsl-v", "10.77.0.1", "10.77.0.2"};
constexpr testx::Rgb COLOURS[3] = {{230, 200, 40}, {40, 60, 220}, {200, 40, 160}};

std::string g_net; // the setup script

// Runs the setup script with `args`; its standard output.
std::string net(const std::string& args) {
    std::string out;
    if (FILE* p = popen(("'" + g_net + "' " + args).c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// Packets the loss rules dropped and packets that reached either PC, so far.
std::pair<long long, long long> loss_stat() {
    long long dropped = -1, arrived = -1;
    std::istringstream(net("lossstat")) >> dropped >> arrived;
    return {dropped, arrived};
}

long long tx_bytes() {
    try {
        return std::stoll(net("txbytes"));
    } catch (...) {
        return -1;
    }
}

// The time of day as the programs' logs write it, to find a freeze in them.
std::string wall_now() {
    const auto t = std::chrono::system_clock::now();
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&s, &tm);
    char out[32];
    std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(ms));
    return out;
}

double secs(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Seconds until the viewer shows `c`, at most `limit`.
std::optional<double> time_to(Display* vd, unsigned long window, testx::Rgb c, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    return netns::time_to(vd, window, c, [&] { return Clock::now() > end; });
}

// A session of `bin` in the setup's namespaces, its logs kept where QLM_BENCH_KEEP_LOGS says.
struct Session {
    bench::ScratchDir scratch{"slow-link"};
    std::optional<netns::Session> s;
    Session(const std::string& bin, testx::Rgb first) {
        std::map<std::string, std::string> env;
        if (const char* f = std::getenv("QLM_BENCH_LOG")) env["QLM_LOG"] = f;
        if (!scratch.path.empty()) s.emplace(bin, PCS, scratch.path, first, env);
    }
    bool ok() const { return s && s->ok(); }
    std::string error() const { return s ? s->error : "no scratch folder"; }
    void keep_logs(const std::string& tag) {
        if (const char* keep = std::getenv("QLM_BENCH_KEEP_LOGS"); keep && *keep && s) {
            std::error_code ec;
            for (const auto& [log, name] :
                 {std::pair{s->host_log, "-host.log"}, std::pair{s->ctl_log, "-controller.log"}})
                fs::copy_file(log, fs::path(keep) / (tag + name), fs::copy_options::overwrite_existing, ec);
        }
    }
};

struct Figure {
    std::optional<double> seconds; // nothing: not within the limit
    std::optional<double> after;   // slow: once the limit is lifted
    long long bytes = -1;
};

std::string show(const std::optional<double>& s) {
    return s ? std::to_string(*s).substr(0, std::to_string(*s).find('.') + 3) + " s" : "never";
}

// The noise, then the colour; `between` runs while the noise waits (the stopping of the viewer).
std::optional<Figure> noise_then_colour(const std::string& bin, int seconds, const std::string& rate,
                                        bool stop_viewer, const std::string& tag) {
    Session session(bin, COLOURS[0]);
    if (!session.ok()) {
        std::fprintf(stderr, "no session: %s\n", session.error().c_str());
        return std::nullopt;
    }
    netns::Session& s = *session.s;
    Display* hd = s.host_screen.client();
    Display* vd = s.viewer_screen.client();
    netns::Noise noise(hd, s.screen);
    net("rate " + rate);
    Figure f;
    const long long b0 = tx_bytes();
    const pid_t viewer = s.ctl->pid();
    auto t0 = Clock::now();
    bool stopped = false;
    noise.run(std::chrono::seconds(seconds), [&] {
        if (!stop_viewer) return;
        // 0.3 s of every 0.4 s stopped.
        const bool want =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() % 400 < 300;
        if (want != stopped) kill(viewer, want ? SIGSTOP : SIGCONT);
        stopped = want;
    });
    if (stopped) kill(viewer, SIGCONT);
    netns::fill(hd, s.screen, COLOURS[1]);
    f.seconds = time_to(vd, s.window, COLOURS[1], 40s);
    f.bytes = tx_bytes() - b0;
    if (rate != "off") {
        net("rate off");
        netns::fill(hd, s.screen, COLOURS[2]);
        f.after = time_to(vd, s.window, COLOURS[2], 20s);
    }
    session.keep_logs(tag);
    return f;
}

// The longest time the viewer's picture stood still while the host's window kept moving.
std::optional<Figure> longest_freeze(const std::string& bin, int seconds, const std::string& tag) {
    net("loss 3");
    net("delay 50");
    std::optional<Figure> out;
    {
        Session session(bin, COLOURS[0]);
        if (!session.ok()) {
            std::fprintf(stderr, "no session: %s\n", session.error().c_str());
        } else {
            netns::Session& s = *session.s;
            // A window travels over a detailed screen.
            s.host_screen.set_background(testx::quadrant_blocks(W, H));
            s.host_screen.paint_pattern(0, 0, W, H);
            XMoveResizeWindow(s.host_screen.client(), s.screen, 100, 100, 480, 340);
            s.host_screen.paint_pattern(0, 0, 480, 340, s.screen);
            Display* hd = s.host_screen.client();
            Display* vd = s.viewer_screen.client();
            bench::Mover mover(hd, s.screen, W, H, 480, 340);
            mover.keep_moving(2s); // the start-up settles
            const long long b0 = tx_bytes();
            const auto l0 = loss_stat();
            std::atomic<bool> done{false};
            Clock::duration longest{};
            std::thread watch([&] {
                std::size_t last_hash = 0;
                auto last_change = Clock::now();
                while (!done) {
                    XImage* img = XGetImage(vd, s.window, 0, 0, W, H, AllPlanes, ZPixmap);
                    if (img) {
                        const std::size_t h = std::hash<std::string_view>{}(std::string_view(
                            img->data, static_cast<std::size_t>(img->bytes_per_line) * img->height));
                        XDestroyImage(img);
                        const auto now = Clock::now();
                        if (h != last_hash) {
                            if (now - last_change > longest && std::getenv("QLM_BENCH_KEEP_LOGS"))
                                std::fprintf(stderr, "  a freeze of %.2f s ended at %s\n",
                                             secs(now - last_change), wall_now().c_str());
                            longest = std::max(longest, now - last_change);
                            last_change = now;
                            last_hash = h;
                        }
                    }
                    std::this_thread::sleep_for(5ms);
                }
                longest = std::max(longest, Clock::now() - last_change);
            });
            mover.keep_moving(std::chrono::seconds(seconds));
            done = true;
            watch.join();
            out = Figure{secs(longest), std::nullopt, tx_bytes() - b0};
            // What the link really lost, so that a run's figure can be read against it.
            const auto l1 = loss_stat();
            const long long arrived = l1.second - l0.second, dropped = l1.first - l0.first;
            if (l0.first >= 0 && l1.first >= 0 && arrived > 0)
                std::printf("  the link dropped %.1f %% of %lld packets\n", 100.0 * dropped / arrived, arrived);
            session.keep_logs(tag);
        }
    }
    net("loss off");
    net("delay 0");
    return out;
}

void summary(const char* what, const std::vector<Figure>& figs, bool after) {
    std::vector<double> got, aft;
    int never = 0, frozen = 0;
    double worst = 0, bytes = 0;
    for (const auto& f : figs) {
        if (f.seconds) {
            got.push_back(*f.seconds);
            worst = std::max(worst, *f.seconds);
        } else {
            ++never;
        }
        if (after && !f.after) ++frozen;
        if (f.after) aft.push_back(*f.after);
        bytes += static_cast<double>(f.bytes);
    }
    std::printf("  %-34s median %6.2f s, worst %6.2f s, %d of %zu never; %.1f MB sent a run", what,
                bench::median(got), worst, never, figs.size(),
                bytes / 1e6 / std::max<double>(1, figs.size()));
    if (after) std::printf("; limit lifted: median %.2f s, %d frozen", bench::median(aft), frozen);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5, seconds = 30;
    std::string cases = "slow,stopped,loss";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(3, std::atoi(argv[++i]));
        else if (a == "--cases" && i + 1 < argc)
            cases = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench/slow-link run bench_slow_link [--runs N] [--seconds S] "
                                 "[--cases slow,stopped,loss]\n");
            return 2;
        }
    }
    const char* netp = std::getenv("QLM_SLOW_LINK");
    if (!netp || geteuid() != 0) {
        std::fprintf(stderr, "bench_slow_link: run it through bench/slow-link run, as root\n");
        return 2;
    }
    g_net = netp;
    const char* app = std::getenv("QLM_BENCH_APP");
    const std::string bin =
        app && *app ? fs::absolute(app).string() : std::string(QLM_BINARY_DIR "/quillmaren");
    std::vector<Figure> slow, stopped, unhindered, loss;
    for (int r = 0; r < runs; ++r) {
        const std::string n = std::to_string(r + 1);
        if (cases.find("slow") != std::string::npos) {
            auto f = noise_then_colour(bin, seconds, "1500", false, "slow-" + n);
            if (!f) return 1;
            std::printf("run %d  slow link: colour after %s, %.1f MB sent; limit lifted: %s; load %s\n",
                        r + 1, show(f->seconds).c_str(), static_cast<double>(f->bytes) / 1e6,
                        show(f->after).c_str(), bench::load_average().c_str());
            slow.push_back(*f);
        }
        if (cases.find("stopped") != std::string::npos) {
            auto a = noise_then_colour(bin, seconds, "off", true, "stopped-" + n);
            auto b = noise_then_colour(bin, seconds, "off", false, "unhindered-" + n);
            if (!a || !b) return 1;
            std::printf("run %d  stopped viewer: caught up after %s (unhindered %s), %.1f / %.1f MB sent\n",
                        r + 1, show(a->seconds).c_str(), show(b->seconds).c_str(),
                        static_cast<double>(a->bytes) / 1e6, static_cast<double>(b->bytes) / 1e6);
            stopped.push_back(*a);
            unhindered.push_back(*b);
        }
        if (cases.find("loss") != std::string::npos) {
            auto f = longest_freeze(bin, seconds, "loss-" + n);
            if (!f) return 1;
            std::printf("run %d  3 %% loss, 50 ms delay each way: longest freeze %s, %.1f MB sent\n", r + 1,
                        show(f->seconds).c_str(), static_cast<double>(f->bytes) / 1e6);
            loss.push_back(*f);
        }
        std::fflush(stdout);
    }
    std::printf("\n%d runs of %d s, 1280x720 (driver build %s; %s):\n", runs, seconds, bench::BUILD_TYPE,
                bin.c_str());
    if (!slow.empty()) summary("1.5 Mbit/s, noise then colour:", slow, true);
    if (!stopped.empty()) summary("viewer stopped 0.3 s of 0.4 s:", stopped, false);
    if (!unhindered.empty()) summary("the same unhindered:", unhindered, false);
    if (!loss.empty()) summary("3 % loss + 50 ms, longest freeze:", loss, false);
    return 0;
}
