#include "media/jitter.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = jitter::Reorder::Clock;

// Each payload carries its own sequence number so releases can be checked by content.
jitter::SharedBytes bytes_of(std::uint16_t seq) {
    auto buf = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq & 0xff)});
    return jitter::SharedBytes::from_vector(buf);
}

std::uint16_t seq_of(const jitter::Emitted& e) {
    return static_cast<std::uint16_t>(e.payload.bytes[0] << 8 | e.payload.bytes[1]);
}

// "12" is a plain release, "12!" a release marked after a gap.
std::vector<std::string> render(const std::vector<jitter::Emitted>& out) {
    std::vector<std::string> r;
    for (const auto& e : out)
        r.push_back(std::to_string(seq_of(e)) + (e.after_gap ? "!" : ""));
    return r;
}

using V = std::vector<std::string>;

struct Step {
    enum Kind { Push, Drain, Gone } kind;
    std::uint16_t seq = 0;
    std::chrono::milliseconds at{0}; // drain instant, relative to the fixture's start
    V expect{};
};

Step push(std::uint16_t s) {
    return {Step::Push, s};
}
// The stack ahead gave `s` up.
Step gone(std::uint16_t s) {
    return {Step::Gone, s};
}
Step drain(std::chrono::milliseconds at, V expect) {
    return {Step::Drain, 0, at, std::move(expect)};
}

struct Case {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ReorderTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReorderTable, ReleasesAsExpected) {
    const auto t0 = Clock::time_point{} + 1h;
    jitter::Reorder r;
    int i = 0;
    for (const auto& s : GetParam().steps) {
        if (s.kind == Step::Push) {
            r.push(s.seq, bytes_of(s.seq), false);
        } else if (s.kind == Step::Gone) {
            r.give_up(s.seq);
        } else {
            EXPECT_EQ(render(r.drain(t0 + s.at)), s.expect) << "step " << i;
        }
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReorderTable,
    ::testing::Values(
        Case{"empty", {drain(0ms, {}), drain(1000ms, {})}},
        Case{"first_push_releases", {push(1000), drain(0ms, {"1000"})}},
        Case{"out_of_order_within_wait",
             {push(10), drain(0ms, {"10"}), push(12), drain(10ms, {}), push(11), drain(20ms, {"11", "12"})}},
        // The timer starts at the first drain that sees the gap; later arrivals do not restart it.
        Case{"gap_given_up_by_time",
             {push(10), drain(0ms, {"10"}), push(12), drain(100ms, {}), push(13), drain(399ms, {}),
              drain(400ms, {"12!", "13"})}},
        // A release restarts the wait for the next gap.
        Case{"release_restarts_timer",
             {push(1), drain(0ms, {"1"}), push(3), drain(0ms, {}), push(2), drain(250ms, {"2", "3"}), push(5),
              drain(260ms, {}), drain(559ms, {}), drain(560ms, {"5!"})}},
        Case{"clock_going_back_counts_as_no_time",
             {push(1), drain(500ms, {"1"}), push(3), drain(500ms, {}), drain(100ms, {}), drain(799ms, {}),
              drain(800ms, {"3!"})}},
        Case{"wrap_without_gap", {push(65535), push(0), push(1), drain(0ms, {"65535", "0", "1"})}},
        Case{"wrap_with_gap",
             {push(65534), drain(0ms, {"65534"}), push(0), push(1), drain(0ms, {}),
              drain(300ms, {"0!", "1"})}},
        // Each gap goes to the nearest packet ahead; those behind the next gaps have waited as long.
        Case{"gap_picks_nearest_forward",
             {push(65530), drain(0ms, {"65530"}), push(3), push(65533), push(1), drain(0ms, {}),
              drain(299ms, {}), drain(300ms, {"65533!", "1!", "3!"})}},
        // A burst of losses costs one wait, not one for each gap: no packet waits more than 300 ms.
        Case{"run_of_gaps_waits_once",
             {push(0), drain(0ms, {"0"}), push(2), push(4), drain(0ms, {}), push(6), push(8),
              drain(100ms, {}), drain(299ms, {}), drain(300ms, {"2!", "4!"}), drain(399ms, {}),
              drain(400ms, {"6!", "8!"})}},
        Case{"duplicate_released_once", {push(7), push(7), drain(0ms, {"7"}), push(7), drain(1ms, {})}},
        // Behind next_seq: dropped at push, so it neither stalls nor jumps the sequence back.
        Case{"late_packet_dropped",
             {push(100), drain(0ms, {"100"}), push(99), push(101), drain(1ms, {"101"}), push(50),
              drain(400ms, {}), push(102), drain(401ms, {"102"})}},
        Case{"late_after_given_up_gap",
             {push(1), drain(0ms, {"1"}), push(3), drain(0ms, {}), drain(300ms, {"3!"}), push(2), push(4),
              drain(301ms, {"4"})}},
        // A packet the stack gave up is no gap to wait for, whether its word comes before the packets
        // behind it or after them; only the first released after it is marked.
        Case{
            "given_up_before_those_behind",
            {push(1), drain(0ms, {"1"}), gone(2), drain(1ms, {}), push(3), push(4), drain(2ms, {"3!", "4"})}},
        Case{"given_up_after_those_behind",
             {push(1), drain(0ms, {"1"}), push(3), drain(1ms, {}), gone(2), drain(2ms, {"3!"})}},
        // Two in a row given up, and a third missing that nothing gave up: that one is waited for.
        Case{"given_up_run_then_a_gap",
             {push(1), drain(0ms, {"1"}), gone(2), gone(3), push(4), push(6), drain(1ms, {"4!"}),
              drain(300ms, {}), drain(301ms, {"6!"})}},
        // The packet comes after all (another copy): it goes out in its place, and the word is forgotten.
        Case{"given_up_but_there",
             {push(1), drain(0ms, {"1"}), push(2), gone(2), push(3), drain(1ms, {"2", "3"}), push(4),
              drain(2ms, {"4"})}},
        // Behind the stream: nothing changes.
        Case{"given_up_behind", {push(5), drain(0ms, {"5"}), gone(4), push(6), drain(1ms, {"6"})}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reorder, GapGivenUpAtOnceWhenQueueFull) {
    const auto t0 = Clock::time_point{} + 1h;
    jitter::Reorder r;
    r.push(0, bytes_of(0), false);
    ASSERT_EQ(r.drain(t0).size(), 1u);
    // 1 is missing; 255 packets behind it still wait.
    for (std::uint16_t s = 2; s < 2 + 255; ++s) {
        r.push(s, bytes_of(s), false);
        ASSERT_TRUE(r.drain(t0).empty()) << s;
    }
    r.push(257, bytes_of(257), true);
    auto out = r.drain(t0);
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(seq_of(out.front()), 2);
    EXPECT_TRUE(out.front().after_gap);
    EXPECT_EQ(seq_of(out.back()), 257);
    EXPECT_TRUE(out.back().marker);
    for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_FALSE(out[i].after_gap);
    EXPECT_EQ(r.queued(), 0u);
}

TEST(Reorder, PayloadIsHandedOnNotCopied) {
    auto buf = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4});
    jitter::SharedBytes view{buf, std::span<const std::uint8_t>(*buf).subspan(1, 2)};
    jitter::Reorder r;
    r.push(5, view, true);
    auto out = r.drain(Clock::now());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.bytes.data(), buf->data() + 1);
    EXPECT_EQ(out[0].payload.bytes.size(), 2u);
    EXPECT_TRUE(out[0].marker);
    EXPECT_FALSE(out[0].after_gap);
}

// Packets with numbers thrown about, then the sender's own stream again: whether the stream went on
// ahead of where the noise left the buffer or behind it, the buffer follows it once more and every
// packet of its last stretch comes out, in order.
TEST(Reorder, FollowsTheStreamAgainAfterAJumpInNumbers) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        jitter::Reorder r;
        auto t = Clock::time_point{} + 1h;
        std::uint16_t s = static_cast<std::uint16_t>(rng());
        std::vector<std::uint16_t> released;
        auto step = [&](std::uint16_t seq) {
            r.push(seq, bytes_of(seq), false);
            t += 2ms;
            for (const auto& e : r.drain(t))
                released.push_back(seq_of(e));
        };
        for (int i = 0; i < 100; ++i)
            step(s++);
        for (int i = 0; i < 500; ++i)
            step(static_cast<std::uint16_t>(rng()));
        for (int i = 0; i < 1000; ++i)
            step(s++);
        const std::uint16_t last = static_cast<std::uint16_t>(s - 1);
        ASSERT_FALSE(released.empty());
        ASSERT_EQ(released.back(), last) << "seed " << seed << ": the stream is not followed";
        ASSERT_GE(released.size(), 200u);
        for (std::size_t i = released.size() - 200; i < released.size(); ++i)
            ASSERT_EQ(released[i], static_cast<std::uint16_t>(last - (released.size() - 1 - i)))
                << "seed " << seed;
    }
}

} // namespace
