#pragma once
// Spaces a stream's packets by the bytes they carry, as a leaky bucket: packets leave at once while
// the bucket holds less than a burst, and the sender waits only once it runs further ahead, for as
// long as the rate needs to drain the excess. A wait is asked for only when it is long enough to be
// slept accurately; shorter ones accumulate into the next, so one sleep serves many packets and the
// oversleeping of short sleeps no longer stretches a keyframe.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace webrtc {

class BytePacer {
public:
    using Clock = std::chrono::steady_clock;

    BytePacer(double bytes_per_second, double burst_bytes, Clock::duration min_wait)
        : rate_(bytes_per_second), burst_(burst_bytes), min_wait_(min_wait) {}

    // A packet of `bytes` is about to leave at `now`: how long to wait before it goes (zero most of
    // the time). The time waited counts as draining, whatever the sleep really took.
    Clock::duration before_send(std::size_t bytes, Clock::time_point now) {
        if (started_) {
            const double gone =
                std::chrono::duration<double>(std::max(now - last_, Clock::duration::zero())).count();
            level_ = std::max(0.0, level_ - gone * rate_);
        }
        started_ = true;
        last_ = now;
        level_ += static_cast<double>(bytes);
        if (level_ <= burst_) return Clock::duration::zero();
        const auto wait = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>((level_ - burst_) / rate_));
        return wait >= min_wait_ ? wait : Clock::duration::zero();
    }

private:
    double rate_;
    double burst_;
    Clock::duration min_wait_;
    double level_ = 0; // bytes sent and not yet drained
    bool started_ = false;
    Clock::time_point last_{};
};

} // namespace webrtc
