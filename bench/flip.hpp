#pragma once
// The probe the latency benchmarks share: a square on the host's screen changes colour, and a small
// patch of the viewer's window is polled (XGetImage) until it shows the new colour, so decoding, scaling
// and drawing count too. A random pause before each flip keeps the flips off any capture beat.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/x11.hpp"

namespace bench {

// The square that changes, in host pixels, away from the centre where a viewer puts the pointer.
constexpr int SQ_X = 200, SQ_Y = 200, SQ_SIZE = 400;
// Two colours far apart in every channel, so lossy coding never confuses them.
constexpr testx::Rgb FLIP_COLOURS[2] = {{220, 40, 40}, {40, 60, 220}};

// Mean colour of a small patch of the window around (x, y).
inline testx::Rgb patch_colour(Display* d, unsigned long window, int x, int y) {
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

inline bool near(testx::Rgb a, testx::Rgb b) {
    return std::abs(a.r - b.r) <= 40 && std::abs(a.g - b.g) <= 40 && std::abs(a.b - b.b) <= 40;
}

inline void fill_square(Display* d, unsigned long window, testx::Rgb c) {
    GC gc = XCreateGC(d, window, 0, nullptr);
    XSetForeground(d, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
    XFillRectangle(d, window, gc, 0, 0, SQ_SIZE, SQ_SIZE);
    XFreeGC(d, gc);
    XSync(d, False);
}

inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

struct Flips {
    std::vector<double> latencies; // ms, of the changes shown within 3 s
    int missed = 0;
    std::vector<std::chrono::system_clock::time_point> misses; // when each missed change gave up
};

// Flips the host window `square` `changes` times, starting from the colour the viewer shows now, and
// times each until the patch at (vx, vy) of the viewer's `window` shows it.
inline Flips flip_square(Display* host, unsigned long square, Display* viewer, unsigned long window, int vx,
                         int vy, int changes, unsigned seed) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pause_ms(0, 40);
    Flips out;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
        const testx::Rgb want = FLIP_COLOURS[(i + 1) % 2];
        fill_square(host, square, want);
        const auto t0 = Clock::now();
        bool seen = false;
        for (auto end = t0 + 3s; !seen && Clock::now() < end;) {
            seen = near(patch_colour(viewer, window, vx, vy), want);
            if (!seen) std::this_thread::sleep_for(500us);
        }
        if (!seen) {
            ++out.missed;
            out.misses.push_back(std::chrono::system_clock::now());
            // The next flip must start from this colour on the viewer too, or it would count as shown
            // at once; a little longer, then on regardless.
            for (auto end = Clock::now() + 5s;
                 Clock::now() < end && !near(patch_colour(viewer, window, vx, vy), want);)
                std::this_thread::sleep_for(1ms);
            continue;
        }
        out.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return out;
}

} // namespace bench
