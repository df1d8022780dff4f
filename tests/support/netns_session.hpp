#pragma once
// A whole session across a link of its own: our rendezvous server, `quillmaren host` and `quillmaren
// connect` as real processes, the host's PC and the viewer's PC in two network namespaces (made by
// the caller), each PC on a 1280x720 X screen of its own; the server lives on the viewer's PC, so the
// signalling crosses the link like the media. With the scenes the slow-link test and benchmark share:
// full-screen noise that changes every 0.1 s, and one solid colour polled for on the viewer's window.

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/x11.hpp"

namespace netns {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int W = 1280, H = 720;
constexpr const char* VIEWER_TITLE = "quillmaren \u2014 remote";

// `ip`, wherever the system keeps it; empty when there is none.
inline std::string ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

// Full-screen noise that changes every 0.1 s: a few pictures of random pixels drawn in turn, so that
// every picture differs from the one before it everywhere.
class Noise {
public:
    Noise(Display* d, unsigned long window) : d_(d), w_(window) {
        std::mt19937 rng(7);
        const int screen = DefaultScreen(d);
        const auto depth = static_cast<unsigned>(DefaultDepth(d, screen));
        GC gc = XCreateGC(d, window, 0, nullptr);
        for (auto& pm : maps_) {
            pm = XCreatePixmap(d, window, W, H, depth);
            XImage* img = XCreateImage(d, DefaultVisual(d, screen), depth, ZPixmap, 0, nullptr, W, H, 32, 0);
            const std::size_t words = static_cast<std::size_t>(img->bytes_per_line / 4) * H;
            auto* data = static_cast<std::uint32_t*>(std::malloc(words * 4));
            for (std::size_t i = 0; i < words; ++i)
                data[i] = rng();
            img->data = reinterpret_cast<char*>(data);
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
    Noise(const Noise&) = delete;
    Noise& operator=(const Noise&) = delete;

    // Noise for `d`, calling `between` while it waits for the next picture.
    void run(Clock::duration d, const std::function<void()>& between = {}) {
        using namespace std::chrono_literals;
        GC gc = XCreateGC(d_, w_, 0, nullptr);
        std::size_t n = 0;
        for (auto end = Clock::now() + d; Clock::now() < end;) {
            XCopyArea(d_, maps_[n++ % maps_.size()], w_, gc, 0, 0, W, H, 0, 0);
            XSync(d_, False);
            for (const auto next = Clock::now() + 100ms; Clock::now() < next;) {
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

inline void fill(Display* d, unsigned long window, testx::Rgb c) {
    GC gc = XCreateGC(d, window, 0, nullptr);
    XSetForeground(d, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
    XFillRectangle(d, window, gc, 0, 0, W, H);
    XFreeGC(d, gc);
    XSync(d, False);
}

// Whether the viewer's window shows `c` at three places across it (the mean of a small patch each).
inline bool shows(Display* vd, unsigned long window, testx::Rgb c) {
    constexpr int P = 8;
    for (auto [x, y] : {std::pair{W / 4, H / 4}, std::pair{W / 2, H / 2}, std::pair{3 * W / 4, 3 * H / 4}}) {
        XImage* img = XGetImage(vd, window, x - P / 2, y - P / 2, P, P, AllPlanes, ZPixmap);
        if (!img) return false;
        long sum[3] = {0, 0, 0};
        for (int py = 0; py < P; ++py)
            for (int px = 0; px < P; ++px) {
                const unsigned long v = XGetPixel(img, px, py);
                sum[0] += static_cast<long>((v >> 16) & 0xff);
                sum[1] += static_cast<long>((v >> 8) & 0xff);
                sum[2] += static_cast<long>(v & 0xff);
            }
        XDestroyImage(img);
        if (std::abs(sum[0] / (P * P) - c.r) > 40 || std::abs(sum[1] / (P * P) - c.g) > 40 ||
            std::abs(sum[2] / (P * P) - c.b) > 40)
            return false;
    }
    return true;
}

// Seconds until the viewer shows `c`; nothing when `give_up` said so first.
inline std::optional<double> time_to(Display* vd, unsigned long window, testx::Rgb c,
                                     const std::function<bool()>& give_up) {
    using namespace std::chrono_literals;
    const auto t0 = Clock::now();
    while (!give_up()) {
        if (shows(vd, window, c)) return std::chrono::duration<double>(Clock::now() - t0).count();
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

struct Pcs {
    std::string host_ns, viewer_ns, host_addr, viewer_addr;
};

struct Session {
    std::string ip = ip_tool();
    fs::path root;
    testx::Xvfb host_screen{W, H};
    testx::Xvfb viewer_screen{W, H};
    std::optional<testsupport::Rendezvous> server;
    std::unique_ptr<e2e::Process> host, ctl;
    fs::path host_log, ctl_log;
    unsigned long screen = 0, window = 0; // the host's window in front, the viewer's window
    std::string error;

    std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {ip, "netns", "exec", ns});
        return argv;
    }

    // `first` is the colour of the host's full-screen window until the caller draws into it; the
    // session is up once the viewer shows it. `env` goes to both programs.
    Session(const std::string& bin, const Pcs& pcs, fs::path folder, testx::Rgb first,
            const std::map<std::string, std::string>& env = {})
        : root(std::move(folder)) {
        using namespace std::chrono_literals;
        Display* vd = viewer_screen.client();
        if (!host_screen.client() || !vd) {
            error = "no X screens";
            return;
        }
        screen = host_screen.fill_window(0, 0, W, H, first);
        const std::string real = testsupport::Rendezvous::binary();
        const fs::path wrapper = root / "rendezvous";
        std::ofstream(wrapper) << "#!/bin/sh\nexec " << ip << " netns exec " << pcs.viewer_ns << " '" << real
                               << "' \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        setenv("QLM_RENDEZVOUS_BIN", wrapper.c_str(), 1);
        try {
            testsupport::RendezvousOptions opts;
            opts.listen = pcs.viewer_addr;
            opts.extra_args = {"--registrations-per-address", "1000000"};
            server.emplace(opts);
        } catch (const std::exception& e) {
            error = e.what();
        }
        unsetenv("QLM_RENDEZVOUS_BIN");
        if (!server) return;
        host_log = root / "host.log";
        ctl_log = root / "controller.log";
        auto henv = e2e::pc_env(root / "host-pc", *server, host_screen.display_name());
        henv["QLM_AUTO_ACCEPT"] = "1";
        henv["QLM_ICE_ADDRESSES"] = pcs.host_addr;
        auto cenv = e2e::pc_env(root / "controller-pc", *server, viewer_screen.display_name());
        cenv["QLM_ICE_ADDRESSES"] = pcs.viewer_addr;
        for (const auto& [k, v] : env)
            henv[k] = cenv[k] = v;
        host = std::make_unique<e2e::Process>(in_ns(pcs.host_ns, {bin, "host"}), henv, host_log);
        const std::string id = e2e::wait_for_id(host_log, *host, 60s);
        if (id.empty()) {
            error = "host printed no ID:\n" + e2e::read_all(host_log);
            return;
        }
        ctl = std::make_unique<e2e::Process>(in_ns(pcs.viewer_ns, {bin, "connect", id}), cenv, ctl_log);
        const auto end = Clock::now() + 60s;
        for (; !window && Clock::now() < end && ctl->running(); std::this_thread::sleep_for(50ms))
            window = e2e::find_window(vd, VIEWER_TITLE);
        if (!window || !time_to(vd, window, first, [&] { return Clock::now() > end || !ctl->running(); })) {
            error = "the viewer never showed the host's screen\n" + logs();
            window = 0;
        }
    }
    ~Session() {
        if (ctl) {
            kill(ctl->pid(), SIGCONT);
            ctl->stop();
        }
        if (host) host->stop();
        if (server) server->stop();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return window != 0; }
    std::string logs() const {
        return "--- controller:\n" + e2e::read_all(ctl_log) + "\n--- host:\n" + e2e::read_all(host_log);
    }
};

} // namespace netns
