#include <gtest/gtest.h>

#include "webrtc/watchdog.hpp"

using namespace std::chrono_literals;
using webrtc::SilenceWatchdog;

TEST(Watchdog, FiresOnceAfterAQuietSpellLongerThanTheLimit) {
    SilenceWatchdog dog;
    SilenceWatchdog::Clock::time_point t0{};
    EXPECT_FALSE(dog.check(t0 + 100s)) << "a disarmed watchdog never fires";

    dog.arm(15s, t0);
    EXPECT_FALSE(dog.check(t0 + 15s));
    dog.feed(t0 + 10s); // traffic restarts the count
    EXPECT_FALSE(dog.check(t0 + 24s));
    EXPECT_TRUE(dog.check(t0 + 25s + 1ms));
    EXPECT_FALSE(dog.armed());
    EXPECT_FALSE(dog.check(t0 + 60s)) << "reported once only";
}

TEST(Watchdog, RearmingCountsFromTheNewStartAndDisarmStopsIt) {
    SilenceWatchdog dog;
    SilenceWatchdog::Clock::time_point t0{};
    dog.arm(10s, t0);
    dog.disarm();
    EXPECT_FALSE(dog.check(t0 + 11s));
    // An old feed must not make a fresh watch fire at once.
    dog.arm(10s, t0 + 50s);
    EXPECT_FALSE(dog.check(t0 + 59s));
    EXPECT_TRUE(dog.check(t0 + 61s));
}
