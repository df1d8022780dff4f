#pragma once
// A host's video of the test's own, for HostDriver: encoded noise pictures, handed to the host's track
// one at a time, and a host that floods its controller with the largest pictures as fast as its
// connection takes them, then sends one small picture now and then.

#include <atomic>
#include <cstdint>
#include <vector>

#include "media/capture.hpp"
#include "rtc/slot.hpp"
#include "support/host_driver.hpp"
#include "util/channel.hpp"

namespace e2e {

// Encoded pictures of `w` x `h`: an IDR picture of noise first, the others moving noise predicted from it.
std::vector<EncodedFrame> noise_pictures(std::uint32_t w, std::uint32_t h, int count, unsigned seed);

// Hands `unit` to the host's track once the units before it have gone; false once the session closed.
bool feed_one(util::Channel<CapturedUnit>& units, const rtc::Flag& closed, EncodedFrame unit);

class PictureFlood {
public:
    static constexpr std::uint32_t LARGE_W = 3840, LARGE_H = 2160; // the largest our encoder makes
    static constexpr std::uint32_t SMALL_W = 640, SMALL_H = 360;

    PictureFlood();
    // Whether every picture was encoded.
    bool ok() const;
    // The host's feed: a large picture every 200 ms until flood(), then large pictures as fast as the
    // track takes them until after(), then the small picture every 100 ms.
    HostDriver::Feed feed();
    void flood() { phase_ = Flood; }
    void after() { phase_ = After; }
    // Large pictures handed over since flood().
    long flooded() const { return flooded_.load(); }

private:
    enum Phase { Slow, Flood, After };
    std::vector<EncodedFrame> large_, small_;
    std::atomic<int> phase_{Slow};
    std::atomic<long> flooded_{0};
};

} // namespace e2e
