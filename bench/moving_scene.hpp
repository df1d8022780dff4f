#pragma once
// The scene of the session benchmarks: a 1920x1080 host screen with detail, one window travelling over
// it as a user drags one, and a 1280x720 screen of its own for the controller's default window.

#include <chrono>
#include <optional>
#include <thread>

#include "mover.hpp"
#include "our_session.hpp"
#include "proc_figures.hpp"
#include "support/e2e.hpp"
#include "support/x11.hpp"

namespace bench {

struct MovingScene {
    static constexpr int HOST_W = 1920, HOST_H = 1080, VIEW_W = 1280, VIEW_H = 720;
    static constexpr int BOX_W = 700, BOX_H = 500;

    testx::Xvfb host{HOST_W, HOST_H};
    testx::Xvfb viewer{VIEW_W, VIEW_H};
    std::optional<Mover> mover; // none when a screen did not start

    // With `detailed_window` the window carries the screen's pattern too; else it is one plain colour.
    explicit MovingScene(bool detailed_window) {
        Display* hd = host.client();
        if (!hd || !viewer.client()) return;
        host.set_background(testx::quadrant_blocks(HOST_W, HOST_H));
        host.paint_pattern(0, 0, HOST_W, HOST_H);
        const unsigned long box = host.fill_window(100, 100, BOX_W, BOX_H, {230, 200, 40});
        if (detailed_window) host.paint_pattern(0, 0, BOX_W, BOX_H, box);
        mover.emplace(hd, box, HOST_W, HOST_H, BOX_W, BOX_H);
    }
    bool ok() const { return mover.has_value(); }

    // Whether the session of `s` shows within a minute: the controller's window on its screen and a
    // picture counted by the host.
    bool shows(OurSession& s) {
        using namespace std::chrono_literals;
        for (auto end = std::chrono::steady_clock::now() + 60s;
             s.started() && std::chrono::steady_clock::now() < end && s.ctl->running();
             std::this_thread::sleep_for(100ms))
            if (e2e::find_window(viewer.client(), OUR_VIEWER_TITLE) && streamed(s.host_log) > 0) return true;
        return false;
    }
};

} // namespace bench
