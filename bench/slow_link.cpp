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
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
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
#include "support/rendezvous.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int W = 1280, H = 720;
constexpr const char* NS_HOST = "qlmsl-h";
constexpr const char* NS_VIEWER = "qlmsl-v";
constexpr const char* HOST_ADDR = "10.77.0.1";
constexpr const char* VIEWER_ADDR = "10.77.0.2";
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

long long tx_bytes() {
    try {
        return std::stoll(net("txbytes"));
    } catch (...) {
        return -1;
    }
}

double secs(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Full-screen noise that changes every 0.1 s: a few pictures of random pixels, drawn in turn, so that
// every picture differs from the one before it everywhere.
class Noise {
public:
    Noise(Display* d, unsigned long window) : d_(d), w_(window) {
        std::mt19937 rng(7);
        const int screen = DefaultScreen(d);
        GC gc = XCreateGC(d, window, 0, nullptr);
        for (auto& pm : maps_) {
            pm = XCreatePixmap(d, window, W, H, static_cast<unsigned>(DefaultDepth(d, screen)));
            XImage* img =
                XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                             ZPixmap, 0, nullptr, W, H, 32, 0);
            img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * H));
            auto* words = reinterpret_cast<std::uint32_t*>(img->data);
            for (std::size_t i = 0; i < static_cast<std::size_t>(img->bytes_per_line / 4) * H; ++i)
                words[i] = rng();
            XPutImage(d, pm, gc, img, 0, 0, 0, 0, W, H);
            XDestroyImage(img);
        }
        XFreeGC(d, gc);
        XSync(d, False);
    }
    ~Noise() {
        for (auto pm : maps_)
            XFreePixmap(d_, pm);
    }
    // Noise for `d`, calling `between` while it waits for the next picture.
    void run(Clock::duration d, const std::function<void()>& between = {}) {
        GC gc = XCreateGC(d_, w_, 0, nullptr);
        std::size_t n = 0;
        for (auto end = Clock::now() + d; Clock::now() < end;) {
            XCopyArea(d_, maps_[n++ % maps_.size()], w_, gc, 0, 0, W, H, 0, 0);
            XSync(d_, False);
            const auto next = Clock::now() + 100ms;
            while (Clock::now() < next) {
                if (between) between();
                std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), 10ms));
            }
        }
        XFreeGC(d_, gc);
    }

private:
    Display* d_;
    unsigned long w_;
    std::array<unsigned long, 6> maps_{};
};

void fill(Display* d, unsigned long window, testx::Rgb c) {
    GC gc = XCreateGC(d, window, 0, nullptr);
    XSetForeground(d, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
    XFillRectangle(d, window, gc, 0, 0, W, H);
    XFreeGC(d, gc);
    XSync(d, False);
}

// Whether the viewer's window shows `c` at three places across it.
bool shows(Display* vd, unsigned long window, testx::Rgb c) {
    for (auto [x, y] : {std::pair{W / 4, H / 4}, std::pair{W / 2, H / 2}, std::pair{3 * W / 4, 3 * H / 4}})
        if (!bench::near(bench::patch_colour(vd, window, x, y), c)) return false;
    return true;
}

// Seconds until the viewer shows `c`, at most `limit`.
std::optional<double> time_to(Display* vd, unsigned long window, testx::Rgb c, Clock::duration limit) {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
        if (shows(vd, window, c)) return secs(Clock::now() - t0);
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

struct Session {
    bench::ScratchDir scratch{"slow-link"};
    testx::Xvfb host_screen{W, H};
    testx::Xvfb viewer_screen{W, H};
    std::optional<testsupport::Rendezvous> server;
    std::unique_ptr<e2e::Process> host, ctl;
    fs::path host_log, ctl_log;
    unsigned long screen = 0, window = 0; // the host's full-screen window, the viewer's window
    std::string error;

    std::vector<std::string> in_ns(const char* ns, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {bench::on_path("ip"), "netns", "exec", ns});
        return argv;
    }

    // With `scene` the host's screen gets detail and a window to move (returned in `screen`);
    // without, one full-screen window of its own.
    Session(const std::string& bin, bool detailed) {
        Display* hd = host_screen.client();
        Display* vd = viewer_screen.client();
        if (scratch.path.empty() || !hd || !vd) {
            error = "no scratch folder or no X screens";
            return;
        }
        if (detailed) {
            host_screen.set_background(testx::quadrant_blocks(W, H));
            host_screen.paint_pattern(0, 0, W, H);
            screen = host_screen.fill_window(100, 100, 480, 340, COLOURS[0]);
            host_screen.paint_pattern(0, 0, 480, 340, screen);
        } else {
            screen = host_screen.fill_window(0, 0, W, H, COLOURS[0]);
        }
        const fs::path root = scratch.path;
        // The server lives on the viewer's PC, so signalling crosses the link like the media.
        const std::string real = testsupport::Rendezvous::binary();
        const fs::path wrapper = root / "rendezvous";
        std::ofstream(wrapper) << "#!/bin/sh\nexec " << bench::on_path("ip") << " netns exec " << NS_VIEWER
                               << " '" << real << "' \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        setenv("QLM_RENDEZVOUS_BIN", wrapper.c_str(), 1);
        try {
            testsupport::RendezvousOptions opts;
            opts.listen = VIEWER_ADDR;
            opts.extra_args = {"--registrations-per-address", "1000000"};
            server.emplace(opts);
        } catch (const std::exception& e) {
            error = e.what();
            return;
        }
        host_log = root / "host.log";
        ctl_log = root / "controller.log";
        auto env = e2e::pc_env(root / "host-pc", *server, host_screen.display_name());
        env["QLM_AUTO_ACCEPT"] = "1";
        env["QLM_ICE_ADDRESSES"] = HOST_ADDR;
        if (const char* f = std::getenv("QLM_BENCH_LOG")) env["QLM_LOG"] = f;
        host = std::make_unique<e2e::Process>(in_ns(NS_HOST, {bin, "host"}), env, host_log);
        const std::string id = e2e::wait_for_id(host_log, *host, 60s);
        if (id.empty()) {
            error = "host printed no ID:\n" + e2e::read_all(host_log);
            return;
        }
        auto cenv = e2e::pc_env(root / "controller-pc", *server, viewer_screen.display_name());
        cenv["QLM_ICE_ADDRESSES"] = VIEWER_ADDR;
        if (const char* f = std::getenv("QLM_BENCH_LOG")) cenv["QLM_LOG"] = f;
        ctl = std::make_unique<e2e::Process>(in_ns(NS_VIEWER, {bin, "connect", id}), cenv, ctl_log);
        for (auto end = Clock::now() + 60s; !window && Clock::now() < end && ctl->running();
             std::this_thread::sleep_for(50ms))
            window = e2e::find_window(vd, bench::OUR_VIEWER_TITLE);
        const testx::Rgb first = detailed ? testx::pattern_at(W / 4, H / 4) : COLOURS[0];
        if (!window || (!detailed && !time_to(vd, window, first, 60s))) {
            error = "the viewer never showed the host's screen\n--- controller:\n" + e2e::read_all(ctl_log) +
                    "\n--- host:\n" + e2e::read_all(host_log);
            window = 0;
        }
    }
    bool ok() const { return window != 0; }
    ~Session() {
        if (ctl) {
            kill(ctl->pid(), SIGCONT);
            ctl->stop();
        }
        if (host) host->stop();
        if (server) server->stop();
        unsetenv("QLM_RENDEZVOUS_BIN");
    }
    void keep_logs(const std::string& tag) {
        if (const char* keep = std::getenv("QLM_BENCH_KEEP_LOGS"); keep && *keep) {
            std::error_code ec;
            fs::copy_file(host_log, fs::path(keep) / (tag + "-host.log"),
                          fs::copy_options::overwrite_existing, ec);
            fs::copy_file(ctl_log, fs::path(keep) / (tag + "-controller.log"),
                          fs::copy_options::overwrite_existing, ec);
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
    Session s(bin, false);
    if (!s.ok()) {
        std::fprintf(stderr, "no session: %s\n", s.error.c_str());
        return std::nullopt;
    }
    Display* hd = s.host_screen.client();
    Display* vd = s.viewer_screen.client();
    Noise noise(hd, s.screen);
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
    fill(hd, s.screen, COLOURS[1]);
    f.seconds = time_to(vd, s.window, COLOURS[1], 40s);
    f.bytes = tx_bytes() - b0;
    if (rate != "off") {
        net("rate off");
        fill(hd, s.screen, COLOURS[2]);
        f.after = time_to(vd, s.window, COLOURS[2], 20s);
    }
    s.keep_logs(tag);
    return f;
}

// The longest time the viewer's picture stood still while the host's window kept moving.
std::optional<Figure> longest_freeze(const std::string& bin, int seconds, const std::string& tag) {
    net("loss 3");
    net("delay 50");
    std::optional<Figure> out;
    {
        Session s(bin, true);
        if (!s.ok()) {
            std::fprintf(stderr, "no session: %s\n", s.error.c_str());
        } else {
            Display* hd = s.host_screen.client();
            Display* vd = s.viewer_screen.client();
            bench::Mover mover(hd, s.screen, W, H, 480, 340);
            mover.keep_moving(2s); // the start-up settles
            const long long b0 = tx_bytes();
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
            s.keep_logs(tag);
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
