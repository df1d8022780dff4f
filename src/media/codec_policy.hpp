#pragma once
// The encoder thread's two rules about the stream, apart from capture: when to rebuild the encoder at
// a new bitrate, and when a picture must be a keyframe. Both read time only through the values handed
// in, so they run alike against the steady clock and a test's clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace codec {

using EncoderTime = std::chrono::steady_clock::time_point;

// Follows the wanted bitrate with encoder rebuilds, but only for a change of more than 20 % of the
// bitrate built at, and at most once a second, so a wobbling estimate does not rebuild on every pass.
class RateAdapter {
public:
    // Single precision on purpose: 20 % more is exactly 0.2f and must not rebuild.
    static constexpr float MIN_CHANGE = 0.2f;
    static constexpr std::chrono::seconds MIN_SPACING{1};

    // A wanted bitrate of 0 starts the first encoder at 1.
    RateAdapter(std::uint32_t start_bitrate, EncoderTime built_at);

    std::uint32_t bitrate() const { return bitrate_; }
    // Whether an encoder for `target` should be built now.
    bool due(std::uint32_t target, EncoderTime now) const;
    // A rebuild at `target` succeeded; a failed one is simply retried at the next pass.
    void rebuilt(std::uint32_t target, EncoderTime now);

private:
    std::uint32_t bitrate_;
    EncoderTime built_at_;
};

// When the encoder is told to make an IDR picture: the first picture, each request (the controller's
// flag, a new capture), and at least every two seconds so a controller that lost a picture recovers.
class IdrPolicy {
public:
    static constexpr std::chrono::seconds PERIOD{2};

    // The first picture is one: the request flag is raised here.
    IdrPolicy(std::atomic<bool>& request, EncoderTime start);

    void request() { request_.store(true, std::memory_order_relaxed); }
    bool requested() const { return request_.load(std::memory_order_relaxed); }
    // A rebuilt encoder begins with an IDR picture of its own; a pending request is answered by it.
    void encoder_rebuilt(EncoderTime now);
    // Whether the picture encoded now must be an IDR picture; true takes the request and restarts
    // the period.
    bool take(EncoderTime now);

private:
    std::atomic<bool>& request_;
    EncoderTime last_;
};

} // namespace codec
