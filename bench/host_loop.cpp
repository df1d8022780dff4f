// The host's encoder thread as the terminal host runs it (one-shot monitor capture, 1920 wide,
// 25 fps, 6 Mbit/s, real OpenH264), on the primary monitor of $DISPLAY, first while a painter thread
// keeps the screen moving, then on a still screen. Prints the frames sent per second and the CPU time
// per frame sent of everything but the painter (the encoder thread and the encoder's own threads).
//
//   scripts/run-in-env build-rel/bench_host_loop [seconds per scene]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "build_type.hpp"
#include "media/codec_encoder.hpp"
#include "platform/x11/display.hpp"
#include "support/scenes.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The terminal host's stream profile.
constexpr QualityProfile PROFILE{40, 6'000'000, 25.0f, 1920, 60, true};

double process_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e3 +
           (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e3;
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Puts a moving desktop picture on the monitor at 25 pictures a second until told to stop; reports
// its own CPU time so that it can be taken out of the process's.
class Painter {
public:
    Painter(capture::Monitor m) : m_(m) {
        thread_ = std::thread([this] { run(); });
    }
    ~Painter() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
    }
    double cpu_ms() const { return cpu_ms_.load(); }

private:
    void run() {
        auto d = platform::x11::open_display();
        if (!d) return;
        Display* dpy = d->get();
        const int scr = DefaultScreen(dpy);
        const auto w = std::uint32_t(m_.width), h = std::uint32_t(m_.height);
        std::vector<char> bgrx(std::size_t{w} * h * 4);
        auto next = Clock::now();
        for (int n = 0; !stop_; ++n) {
            const RgbaFrame f = scenes::frame(scenes::Scene::MovingWindow, w, h, n);
            for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
                bgrx[i] = char(f.rgba[i + 2]);
                bgrx[i + 1] = char(f.rgba[i + 1]);
                bgrx[i + 2] = char(f.rgba[i]);
                bgrx[i + 3] = 0;
            }
            XImage* img =
                XCreateImage(dpy, DefaultVisual(dpy, scr), 24, ZPixmap, 0, bgrx.data(), w, h, 32, 0);
            XPutImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, scr), img, 0, 0, m_.x, m_.y, w, h);
            img->data = nullptr;
            XDestroyImage(img);
            XSync(dpy, False);
            cpu_ms_ = thread_cpu_ms();
            next += 40ms;
            std::this_thread::sleep_until(next);
        }
        cpu_ms_ = thread_cpu_ms();
    }

    capture::Monitor m_;
    std::atomic<bool> stop_{false};
    std::atomic<double> cpu_ms_{0};
    std::thread thread_;
};

struct Figures {
    long frames = 0;
    double seconds = 0, cpu_ms = 0;
};

// Runs the encoder thread for `seconds` and counts the units it sends.
Figures run_for(double seconds, const Painter* painter) {
    boost::asio::io_context io; // only the channel's executor; never run
    auto tx = util::make_channel<CapturedUnit>(io.get_executor());
    auto closed = std::make_shared<std::atomic<bool>>(false);
    codec::EncoderParams p{true,
                           tx,
                           closed,
                           std::make_shared<std::atomic<bool>>(true),
                           PROFILE,
                           std::make_shared<std::atomic<std::uint32_t>>(PROFILE.bitrate),
                           std::make_shared<std::atomic<bool>>(false)};
    // The first pictures (encoder set-up, first IDR) are not the steady state: counted from the first
    // unit on, after a short settling time.
    std::thread enc([p = std::move(p)]() mutable {
        auto screen = codec::system_screen();
        codec::run_encoder(std::move(p), *screen, codec::system_clock(), codec::openh264_factory());
    });
    const auto settle_until = Clock::now() + 1s;
    while (Clock::now() < settle_until)
        (void)tx->recv_blocking(50ms);
    while (tx->try_recv()) {
    }
    const double cpu0 = process_cpu_ms(), paint0 = painter ? painter->cpu_ms() : 0;
    const auto t0 = Clock::now();
    Figures f;
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        if (tx->recv_blocking(20ms)) ++f.frames;
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu_ms = process_cpu_ms() - cpu0 - (painter ? painter->cpu_ms() - paint0 : 0);
    closed->store(true);
    enc.join();
    return f;
}

void print(const char* scene, const Figures& f) {
    std::printf("%-8s %6ld frames in %5.1f s = %5.1f fps; CPU %6.2f ms per frame sent, %5.1f %% of a core\n",
                scene, f.frames, f.seconds, double(f.frames) / f.seconds,
                f.frames ? f.cpu_ms / double(f.frames) : -1.0, 100.0 * f.cpu_ms / (f.seconds * 1000));
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 10.0;
    std::printf("bench_host_loop, build %s\n", bench::BUILD_TYPE);
    capture::SELECTED_MONITOR.store(-1);
    auto mon = capture::primary_monitor();
    if (!mon) {
        std::fprintf(stderr, "no monitor: %s\n", mon.error().chain().c_str());
        return 1;
    }
    std::printf("monitor %dx%d+%d+%d, profile %.0f fps, %u bit/s, width %u\n", mon->width, mon->height,
                mon->x, mon->y, PROFILE.fps, PROFILE.bitrate, PROFILE.max_width);
    Figures moving;
    {
        Painter painter(*mon);
        std::this_thread::sleep_for(300ms);
        moving = run_for(seconds, &painter);
    }
    const Figures still = run_for(seconds, nullptr);
    print("moving", moving);
    print("still", still);
    std::printf("HOST_LOOP_CPU_MS_PER_FRAME moving %.2f still %.2f\n",
                moving.frames ? moving.cpu_ms / double(moving.frames) : -1.0,
                still.frames ? still.cpu_ms / double(still.frames) : -1.0);
    return 0;
}
