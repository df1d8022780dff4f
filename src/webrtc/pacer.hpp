#pragma once
// Spaces a stream's packets by the bytes they carry, as a leaky bucket: packets leave at once while
// the bucket holds less than a burst, and the sender waits only once it runs further ahead, for as
// long as the rate needs to drain the excess. A wait is asked for only when it is long enough to be
// slept accurately; shorter ones accumulate into the next, so one sleep serves many packets and the
// oversleeping of short sleeps no longer stretches a keyframe. So the stream runs ahead of the rate by
// at most a burst, what the rate drains in the shortest wait, and one packet (`most_ahead`); a wait
// never exceeds what brings it back to a burst, so a resent packet after a loss is not held long.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace webrtc {

// The video packets' pace: about 100 Mbit/s, far above any stream's bitrate, with a burst of about
// twenty packets that leaves at once, and waits of at least a millisecond, which a sleep keeps well.
constexpr double VIDEO_PACE_BYTES_PER_SECOND = 12.5e6;
constexpr double VIDEO_PACE_BURST_BYTES = 24 * 1024;
constexpr std::chrono::milliseconds VIDEO_PACE_MIN_WAIT{1};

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

    // The most bytes sent beyond rate x time, with packets of at most `packet` bytes.
    double most_ahead(std::size_t packet) const {
        return burst_ + rate_ * std::chrono::duration<double>(min_wait_).count() +
               static_cast<double>(packet);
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
