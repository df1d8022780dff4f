#pragma once
// Silence detection: the stack never notices a peer that vanished, so the connection watches its
// own media flow (RTCP at the sender, RTP at the receiver) and gives up after a quiet spell.
// Times are handed in, so the logic runs on a fake clock in tests. Feeding is lock-free because it
// happens on streaming threads for every packet.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace webrtc {

class SilenceWatchdog {
public:
    using Clock = std::chrono::steady_clock;

    // Starts watching; the quiet spell is counted from `now`.
    void arm(Clock::duration limit, Clock::time_point now) {
        last_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        limit_.store(limit.count(), std::memory_order_release);
    }
    void disarm() { limit_.store(0, std::memory_order_release); }
    bool armed() const { return limit_.load(std::memory_order_acquire) > 0; }

    void feed(Clock::time_point now) { last_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }

    // True once, when an armed watchdog has seen nothing for longer than its limit; it then disarms.
    bool check(Clock::time_point now) {
        auto limit = limit_.load(std::memory_order_acquire);
        if (limit <= 0) return false;
        if (now.time_since_epoch().count() - last_.load(std::memory_order_relaxed) <= limit) return false;
        return limit_.compare_exchange_strong(limit, 0);
    }

private:
    std::atomic<Clock::rep> limit_{0};
    std::atomic<Clock::rep> last_{0};
};

} // namespace webrtc
