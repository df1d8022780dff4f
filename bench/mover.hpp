#pragma once
// A moving screen for the session benchmarks: one window travels over the host's screen on a
// Lissajous path, a step every 15 ms.

#include <chrono>
#include <cmath>
#include <thread>

#include <X11/Xlib.h>

namespace bench {

class Mover {
public:
    // `screen_w` x `screen_h` is the host's screen, `box_w` x `box_h` the window `w`.
    Mover(Display* d, unsigned long w, int screen_w, int screen_h, int box_w, int box_h)
        : d_(d), w_(w), span_x_((screen_w - box_w) / 2), span_y_((screen_h - box_h) / 2) {}
    void step() {
        using namespace std::chrono_literals;
        ++n_;
        const double a = n_ * 0.05;
        XMoveWindow(d_, w_, static_cast<int>(span_x_ * (1 + std::sin(a))),
                    static_cast<int>(span_y_ * (1 + std::cos(a * 1.3))));
        XSync(d_, False);
        std::this_thread::sleep_for(15ms);
    }
    template <class Rep, class Period> void keep_moving(std::chrono::duration<Rep, Period> d) {
        for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;)
            step();
    }

private:
    Display* d_;
    unsigned long w_;
    int span_x_, span_y_;
    long n_ = 0;
};

} // namespace bench
