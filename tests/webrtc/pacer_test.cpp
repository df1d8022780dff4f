// The video packets' pacing by bytes: bursts pass, a keyframe is spread at the rate with few long
// waits, and oversleeping does not stretch it.
#include "webrtc/pacer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using webrtc::BytePacer;
using Clock = BytePacer::Clock;

constexpr double RATE = 12.5e6, BURST = 24 * 1024;

struct Sent {
    Clock::duration total{};  // time from the first packet to the last one leaving
    Clock::duration waited{}; // sum of the waits asked for
    int waits = 0;
    double most_ahead = 0; // largest excess of bytes sent over rate x time, in bytes
};

// Sends `packets` packets of `bytes` back to back (or `gap` apart), sleeping each wait asked for plus
// `oversleep`, as a real sleep does.
Sent send(BytePacer& p, int packets, std::size_t bytes, Clock::duration gap, Clock::duration oversleep) {
    Sent s;
    const Clock::time_point t0 = Clock::time_point{} + 1000h;
    Clock::time_point t = t0;
    double total_bytes = 0;
    for (int i = 0; i < packets; ++i) {
        if (i > 0) t += gap;
        const auto wait = p.before_send(bytes, t);
        if (wait > Clock::duration::zero()) {
            EXPECT_GE(wait, 1ms) << "a wait too short to sleep accurately";
            ++s.waits;
            s.waited += wait;
            t += wait + oversleep;
        }
        total_bytes += static_cast<double>(bytes);
        const double allowed = RATE * std::chrono::duration<double>(t - t0).count();
        s.most_ahead = std::max(s.most_ahead, total_bytes - allowed);
    }
    s.total = t - t0;
    return s;
}

TEST(BytePacer, KeyframesSpreadAtTheRateAndBurstsPass) {
    struct Case {
        const char* what;
        int packets;
        std::size_t bytes;
        Clock::duration gap, oversleep;
        int most_waits;
        Clock::duration least_total, most_total;
    };
    // 140 packets of 1200 bytes: 168,000 bytes, of which 24 KiB go at once and the rest at the rate,
    // 11.5 ms; a per-packet sleep of 100 us took 35 ms.
    for (const Case c : {
             Case{"keyframe", 140, 1200, 0us, 0us, 12, 10ms, 12ms},
             Case{"keyframe, sleeps overshoot", 140, 1200, 0us, 250us, 12, 10ms, 15ms},
             Case{"a burst within the budget", 20, 1200, 0us, 0us, 0, 0us, 0us},
             Case{"a stream at half the rate", 400, 1200, 192us, 0us, 0, 0us, 80ms},
         }) {
        SCOPED_TRACE(c.what);
        BytePacer p(RATE, BURST, 1ms);
        const Sent s = send(p, c.packets, c.bytes, c.gap, c.oversleep);
        EXPECT_LE(s.waits, c.most_waits);
        EXPECT_GE(s.total, c.least_total);
        EXPECT_LE(s.total, c.most_total);
        // The spacing holds: never more ahead of the rate than a burst, the shortest wait's drain
        // (12,500 bytes here) and a packet.
        EXPECT_LE(s.most_ahead, BURST + RATE * 0.001 + static_cast<double>(c.bytes));
        EXPECT_LE(s.most_ahead, p.most_ahead(c.bytes));
    }
}

TEST(BytePacer, AnIdleStretchRefillsTheBudget) {
    BytePacer p(RATE, BURST, 1ms);
    const Sent first = send(p, 140, 1200, 0us, 0us);
    ASSERT_GT(first.waits, 0);
    // Long after: the next burst within the budget goes at once again.
    const Clock::time_point later = Clock::time_point{} + 1001h;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(p.before_send(1200, later), Clock::duration::zero()) << i;
}

} // namespace
