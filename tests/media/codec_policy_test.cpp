#include "media/codec_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

const codec::EncoderTime T0 = codec::EncoderTime{} + 1000h;

TEST(RateAdapter, RebuildsOnlyForMoreThanAFifthAndAtMostOnceASecond) {
    struct Case {
        const char* name;
        std::uint32_t built, target;
        std::chrono::milliseconds since_build;
        bool due;
    };
    const std::vector<Case> cases = {
        {"a fifth more is not enough", 1'000'000, 1'200'000, 5s, false},
        {"just over a fifth more", 1'000'000, 1'200'001, 5s, true},
        {"a fifth less is not enough", 1'000'000, 800'000, 5s, false},
        {"just over a fifth less", 1'000'000, 799'999, 5s, true},
        {"too soon after the last build", 1'000'000, 3'000'000, 999ms, false},
        {"a second after the last build", 1'000'000, 3'000'000, 1s, true},
        {"no change", 2'000'000, 2'000'000, 5s, false},
        {"from the least bitrate", 0, 1, 5s, false},
        {"from the least bitrate to two", 0, 2, 5s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        codec::RateAdapter rate(c.built, T0);
        EXPECT_EQ(rate.due(c.target, T0 + c.since_build), c.due);
    }
}

TEST(RateAdapter, FollowsTheBitrateBuiltAt) {
    codec::RateAdapter rate(0, T0);
    EXPECT_EQ(rate.bitrate(), 1u) << "an encoder needs some bitrate";
    rate.rebuilt(3'000'000, T0 + 2s);
    EXPECT_EQ(rate.bitrate(), 3'000'000u);
    EXPECT_FALSE(rate.due(1'000'000, T0 + 2500ms)) << "the spacing counts from the rebuild";
    EXPECT_TRUE(rate.due(1'000'000, T0 + 3s));
    // Built at a wanted bitrate of 0, a steady 0 does not rebuild again every second.
    rate.rebuilt(0, T0 + 3s);
    EXPECT_FALSE(rate.due(0, T0 + 10s));
}

TEST(IdrPolicy, FirstPictureRequestsAndPeriod) {
    std::atomic<bool> flag{false};
    codec::IdrPolicy idr(flag, T0);
    EXPECT_TRUE(idr.requested()) << "raised at the start";
    EXPECT_TRUE(idr.take(T0)) << "the first picture";
    EXPECT_FALSE(flag.load());
    EXPECT_FALSE(idr.take(T0 + 33ms));
    flag.store(true); // the controller asks
    EXPECT_TRUE(idr.take(T0 + 500ms));
    EXPECT_FALSE(idr.take(T0 + 2499ms)) << "the period restarts at every IDR picture";
    EXPECT_TRUE(idr.take(T0 + 2500ms));
}

TEST(IdrPolicy, ARebuiltEncoderAnswersThePendingRequest) {
    std::atomic<bool> flag{false};
    codec::IdrPolicy idr(flag, T0);
    EXPECT_TRUE(idr.take(T0));
    idr.request();
    idr.encoder_rebuilt(T0 + 1s);
    EXPECT_FALSE(flag.load());
    EXPECT_FALSE(idr.take(T0 + 1s));
    EXPECT_FALSE(idr.take(T0 + 2999ms)) << "the new encoder's own IDR picture starts the period";
    EXPECT_TRUE(idr.take(T0 + 3s));
}

} // namespace
