// The controller's pieces without a peer: access-unit assembly behind the reorder buffer, keyframe
// requester, statistics and the input pump.

#include <chrono>
#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "rtc/controller/controller.hpp"
#include "support/annexb.hpp"
#include "util/runtime.hpp"
#include "webrtc/peer_connection.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = rtc::VideoRxCore::Clock;

using annexb::cat;
using annexb::sc;

// ---- access units ---------------------------------------------------------------------------------

struct Rx {
    util::Runtime rt{1, 1};
    util::ChannelPtr<EncodedFrame> dec = util::make_channel<EncodedFrame>(rt.executor());
    std::shared_ptr<rtc::VideoRxCounters> counters = std::make_shared<rtc::VideoRxCounters>();
    rtc::Flag need = std::make_shared<std::atomic<bool>>(false);
    rtc::VideoRxCore core{dec, counters, need};
    Clock::time_point t0 = Clock::now();

    void pkt(std::uint16_t seq, Bytes payload, bool marker, std::chrono::milliseconds at = 0ms) {
        auto buf = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
        core.on_packet(seq, jitter::SharedBytes::from_vector(buf), marker, t0 + at);
    }
    std::vector<EncodedFrame> units() {
        std::vector<EncodedFrame> out;
        while (auto f = dec->try_recv())
            out.push_back(std::move(*f));
        return out;
    }
};

EncodedFrame unit(Bytes annexb) {
    EncodedFrame f{FRAME_TAG_H264};
    f.insert(f.end(), annexb.begin(), annexb.end());
    return f;
}

TEST(VideoRxCore, ReordersAndCountsOutOfSequencePackets) {
    Rx rx;
    rx.pkt(1, {0x41, 1, 1}, true);
    rx.pkt(3, {0x41, 3, 3}, true);
    rx.pkt(2, {0x41, 2, 2}, true);
    EXPECT_EQ(rx.units(), (std::vector<EncodedFrame>{unit(sc({0x41, 1, 1})), unit(sc({0x41, 2, 2})),
                                                     unit(sc({0x41, 3, 3}))}));
    EXPECT_EQ(rx.counters->pkts, 3u);
    EXPECT_EQ(rx.counters->reordered, 2u);
    EXPECT_EQ(rx.counters->aus_decoded, 3u);
    EXPECT_EQ(rx.counters->dropped, 0u);
}

TEST(VideoRxCore, SequenceWrapIsConsecutive) {
    Rx rx;
    rx.pkt(65535, {0x7C, 0x85, 1}, false);
    rx.pkt(0, {0x7C, 0x45, 2}, true);
    EXPECT_EQ(rx.units(), std::vector<EncodedFrame>{unit(sc({0x65, 1, 2}))});
    EXPECT_EQ(rx.counters->reordered, 0u);
}

TEST(VideoRxCore, DuplicateCountsTwiceButIsReleasedOnce) {
    Rx rx;
    rx.pkt(10, {0x41, 1, 1}, true);
    rx.pkt(12, {0x41, 3, 3}, true); // waits behind 11
    rx.pkt(12, {0x41, 3, 3}, true);
    rx.pkt(11, {0x41, 2, 2}, true);
    EXPECT_EQ(rx.units().size(), 3u);
    EXPECT_EQ(rx.counters->pkts, 4u);
    EXPECT_EQ(rx.counters->reordered, 3u);
}

// The keyframe is asked for as soon as the gap has stood a little, once for it, not when the
// reorder buffer gives it up: the recovery takes a round trip, not the wait plus a round trip.
TEST(VideoRxCore, LossMidUnitAsksForAKeyframeAtOnceAndDropsTheUnitAfterTheWait) {
    Rx rx;
    rx.pkt(1, {0x7C, 0x85, 1}, false);
    // 2 is lost
    rx.pkt(3, {0x7C, 0x45, 3}, true);
    rx.pkt(4, {0x41, 4, 4}, true);
    rx.core.on_tick(rx.t0 + 29ms);
    EXPECT_FALSE(rx.need->load()); // a packet only late is not taken for lost at once
    rx.core.on_tick(rx.t0 + 30ms);
    EXPECT_TRUE(rx.need->load());
    rx.need->store(false); // the requester took it
    rx.core.on_tick(rx.t0 + 299ms);
    EXPECT_TRUE(rx.units().empty());
    EXPECT_FALSE(rx.need->load());
    rx.core.on_tick(rx.t0 + 350ms);
    EXPECT_EQ(rx.units(), std::vector<EncodedFrame>{unit(sc({0x41, 4, 4}))});
    EXPECT_EQ(rx.counters->dropped, 1u);
    EXPECT_EQ(rx.counters->aus_decoded, 1u);
    // A packet late within the wait asks for nothing.
    rx.need->store(false);
    rx.pkt(6, {0x41, 6, 6}, true, 400ms);
    rx.pkt(5, {0x41, 5, 5}, true, 420ms);
    rx.core.on_tick(rx.t0 + 450ms);
    EXPECT_EQ(rx.units().size(), 2u);
    EXPECT_FALSE(rx.need->load());
}

TEST(VideoRxCore, LostFragmentEndIsNotGluedOntoALaterUnit) {
    Rx rx;
    rx.pkt(1, {0x7C, 0x85, 0xBA, 0xD0}, false); // its end (2) is lost, and so is the marker
    rx.pkt(3, {0x7C, 0x81, 7}, false);
    rx.pkt(4, {0x7C, 0x41, 8}, true); // closes the broken unit
    rx.core.on_tick(rx.t0 + 400ms);
    rx.pkt(5, {0x7C, 0x81, 9}, false, 410ms);
    rx.pkt(6, {0x7C, 0x41, 10}, true, 410ms);
    EXPECT_EQ(rx.units(), std::vector<EncodedFrame>{unit(sc({0x61, 9, 10}))});
    EXPECT_EQ(rx.counters->dropped, 1u);
}

TEST(VideoRxCore, UnitsThatYieldNothingOrBreak) {
    {
        Rx rx; // fragments without an end: nothing sent, nothing counted
        rx.pkt(1, {0x7C, 0x85, 1}, false);
        rx.pkt(2, {0x7C, 0x05, 2}, true);
        EXPECT_TRUE(rx.units().empty());
        EXPECT_EQ(rx.counters->aus_decoded + rx.counters->dropped, 0u);
        // and the leftover does not reach the next unit
        rx.pkt(3, {0x7C, 0x05, 3}, false);
        rx.pkt(4, {0x7C, 0x45, 4}, true);
        EXPECT_TRUE(rx.units().empty());
        EXPECT_EQ(rx.counters->dropped, 1u);
    }
    {
        Rx rx; // a cut STAP-A breaks its unit, the receiver goes on
        rx.pkt(1, {0x78, 0, 2, 0x67, 0x42, 0}, false);
        rx.pkt(2, {0x65, 1, 2}, true);
        rx.pkt(3, {0x09, 0x10}, false);
        rx.pkt(4, {}, false); // empty: skipped
        rx.pkt(5, {0x41, 5, 5}, true);
        EXPECT_EQ(rx.units(), std::vector<EncodedFrame>{unit(cat({sc({0x09, 0x10}), sc({0x41, 5, 5})}))});
        EXPECT_EQ(rx.counters->dropped, 1u);
        EXPECT_TRUE(rx.need->load());
    }
}

TEST(VideoRxCore, UnitWithoutMarkerIsCapped) {
    Rx rx;
    Bytes big(60000, 0x22);
    big[0] = 0x41;
    std::uint16_t seq = 0;
    for (std::size_t n = 0; n <= rtc::MAX_ACCESS_UNIT_BYTES / big.size() + 1; ++n)
        rx.pkt(seq++, big, false);
    rx.pkt(seq++, {0x41, 1, 1}, true);
    EXPECT_TRUE(rx.units().empty());
    EXPECT_EQ(rx.counters->dropped, 1u);
    rx.pkt(seq++, {0x41, 2, 2}, true);
    EXPECT_EQ(rx.units(), std::vector<EncodedFrame>{unit(sc({0x41, 2, 2}))});
}

// A decoder that takes nothing while the host goes on: the waiting units stay within the bound, and
// once it is reached they are thrown away for the next keyframe, which is asked for; the units after the
// keyframe go on as before.
TEST(VideoRxCore, AFullDecoderBacklogIsDroppedForTheNextKeyframe) {
    Rx rx;
    const Bytes p_slice{0x41, 7, 7}, idr{0x65, 8, 8};
    std::uint16_t seq = 0;
    for (int i = 0; i < 1000; ++i) {
        rx.pkt(seq++, p_slice, true);
        ASSERT_LE(rx.dec->size(), rtc::MAX_DECODER_BACKLOG) << "unit " << i;
    }
    EXPECT_TRUE(rx.need->load()) << "a keyframe is asked for";
    EXPECT_EQ(rx.counters->dropped + rx.dec->size(), 1000u);
    rx.need->store(false);
    // Until it comes, the picture would only go on from pictures thrown away.
    rx.pkt(seq++, p_slice, true);
    EXPECT_TRUE(rx.units().empty());
    EXPECT_TRUE(rx.need->load());
    rx.pkt(seq++, idr, true);
    rx.pkt(seq++, p_slice, true);
    EXPECT_EQ(rx.units(), (std::vector<EncodedFrame>{unit(sc(idr)), unit(sc(p_slice))}));
}

// A keyframe makes what still waits for the decoder obsolete: it goes ahead of it, so the picture after a
// burst shows without the decoder working through the pictures before it first.
TEST(VideoRxCore, AKeyframeTakesThePlaceOfTheUnitsThatWaitBeforeIt) {
    Rx rx;
    const Bytes p_slice{0x41, 7, 7}, idr{0x65, 8, 8};
    std::uint16_t seq = 0;
    for (std::size_t i = 0; i + 1 < rtc::MAX_DECODER_BACKLOG; ++i)
        rx.pkt(seq++, p_slice, true);
    ASSERT_EQ(rx.dec->size(), rtc::MAX_DECODER_BACKLOG - 1);
    rx.pkt(seq++, idr, true);
    rx.pkt(seq++, p_slice, true);
    EXPECT_EQ(rx.units(), (std::vector<EncodedFrame>{unit(sc(idr)), unit(sc(p_slice))}));
    EXPECT_EQ(rx.counters->dropped, rtc::MAX_DECODER_BACKLOG - 1);
    EXPECT_FALSE(rx.need->load()) << "nothing is missing";
}

// A host whose RTP sequence numbers jump (a payloader started again looks so), ahead or behind, near
// or far: the picture comes back with the keyframe asked for, and the stream after it is followed.
TEST(VideoRxCore, ThePictureComesBackAfterAJumpOfTheSequenceNumbers) {
    const Bytes p_slice{0x41, 7, 7}, idr{0x65, 8, 8};
    for (int jump :
         {1, 40, 300, 5000, 20000, 32767, 32768, 40000, 65535, -1, -10, -20, -300, -5000, -20000}) {
        SCOPED_TRACE(jump);
        Rx rx;
        std::uint16_t seq = 1000;
        auto at = 0ms;
        std::vector<EncodedFrame> got;
        // One single-packet unit every 33 ms, a keyframe whenever the last one was asked for, as the
        // host answers.
        const auto one = [&] {
            const bool key = rx.need->exchange(false);
            rx.pkt(seq++, key ? idr : p_slice, true, at);
            at += 33ms;
            rx.core.on_tick(rx.t0 + at);
            for (auto& u : rx.units())
                got.push_back(std::move(u));
        };
        for (int i = 0; i < 30; ++i)
            one();
        ASSERT_EQ(got.size(), 30u);
        seq = static_cast<std::uint16_t>(seq + jump);
        got.clear();
        for (int i = 0; i < 100; ++i)
            one();
        ASSERT_FALSE(got.empty()) << "the picture never came back";
        // Back within a second, and every unit since shown.
        EXPECT_GE(got.size(), 70u);
        EXPECT_EQ(got.back(), unit(sc(p_slice)));
    }
}

// ---- statistics ------------------------------------------------------------------------------

TEST(Stats, LineOnlyWhenPacketsOrInputMoved) {
    struct Case {
        std::uint32_t p, last_p;
        std::uint64_t s, last_s;
        bool line;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 0, true},   {0, 0, 5, 5, true},   {10, 10, 5, 5, false},
        {11, 10, 5, 5, true}, {10, 10, 6, 5, true}, {10, 10, 0, 0, false},
    };
    for (const auto& c : cases) {
        rtc::VideoRxCounters k;
        k.pkts = c.p;
        k.reordered = 1;
        k.aus_decoded = 2;
        k.dropped = 3;
        std::uint32_t lp = c.last_p;
        std::uint64_t ls = c.last_s;
        auto line = rtc::stats_line(k, lp, c.s, ls);
        EXPECT_EQ(line.has_value(), c.line) << c.p << " " << c.last_p << " " << c.s << " " << c.last_s;
        if (line) {
            EXPECT_EQ(*line, fmt::format(
                                 "video rx: {} pkts (1 reordered), 2 AUs decoded, 3 dropped | input sent: {}",
                                 c.p, c.s));
            EXPECT_EQ(lp, c.p);
            EXPECT_EQ(ls, c.s);
        }
    }
}

// ---- keyframe requester ---------------------------------------------------------------------------

struct Requester {
    util::Runtime rt{2, 1};
    rtc::Flag closed = std::make_shared<std::atomic<bool>>(false);
    rtc::Flag need = std::make_shared<std::atomic<bool>>(false);
    std::mutex mu;
    std::vector<Clock::time_point> writes;
    std::atomic<bool> fail{false};
    Clock::time_point start = Clock::now();
    std::future<void> done;

    void run() {
        start = Clock::now();
        done = boost::asio::co_spawn(rt.executor(),
                                     rtc::keyframe_requester(closed, need,
                                                             [this] {
                                                                 std::lock_guard lk(mu);
                                                                 writes.push_back(Clock::now());
                                                                 return !fail.load();
                                                             }),
                                     boost::asio::use_future);
    }
    std::vector<Clock::time_point> seen() {
        std::lock_guard lk(mu);
        return writes;
    }
    bool wait_writes(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (seen().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    ~Requester() {
        closed->store(true);
        if (done.valid()) done.wait_for(2s);
    }
};

TEST(KeyframeRequester, FirstRequestAtOnceThenSpaced) {
    Requester r;
    r.need->store(true);
    r.run();
    ASSERT_TRUE(r.wait_writes(1));
    EXPECT_GE(r.seen()[0] - r.start, 90ms);
    // The flag is cleared only by a written request.
    for (int i = 0; i < 200 && r.need->load(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(r.need->load());
    r.need->store(true);
    ASSERT_TRUE(r.wait_writes(2));
    auto w = r.seen();
    EXPECT_GE(w[1] - w[0], 250ms);
}

TEST(KeyframeRequester, NothingWithoutAFlagAndClosedEndsIt) {
    Requester r;
    r.run();
    std::this_thread::sleep_for(350ms);
    EXPECT_TRUE(r.seen().empty());
    r.closed->store(true);
    EXPECT_EQ(r.done.wait_for(1s), std::future_status::ready);
}

TEST(KeyframeRequester, FailedWriteEndsItAndKeepsTheFlag) {
    Requester r;
    r.fail = true;
    r.need->store(true);
    r.run();
    ASSERT_EQ(r.done.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(r.seen().size(), 1u);
    EXPECT_TRUE(r.need->load());
}

TEST(VideoRxStats, ClosedEndsItWithoutALine) {
    util::Runtime rt{1, 1};
    auto closed = std::make_shared<std::atomic<bool>>(true);
    auto fut = boost::asio::co_spawn(
        rt.executor(), rtc::video_rx_stats(closed, std::make_shared<rtc::VideoRxCounters>(), 20ms),
        boost::asio::use_future);
    EXPECT_EQ(fut.wait_for(1s), std::future_status::ready);
}

// ---- input pump -----------------------------------------------------------------------------------

struct Pump {
    util::Runtime rt{2, 1};
    rtc::InputReady ready = util::make_channel<rtc::InputLink>(rt.executor());
    util::ChannelPtr<input::InputEvent> queue = util::make_channel<input::InputEvent>(rt.executor());
    std::mutex mu;
    std::vector<std::string> sent;
    std::atomic<int> fail_after{-1}; // sends that succeed before the first failure (-1: all)
    std::future<void> done;

    rtc::InputLink link(bool opens = true) {
        rtc::InputLink l;
        l.opened = [opens]() -> boost::asio::awaitable<bool> { co_return opens; };
        l.send = [this](std::string_view b) {
            std::lock_guard lk(mu);
            if (fail_after == 0) return false;
            if (fail_after > 0) --fail_after;
            sent.emplace_back(b);
            return true;
        };
        return l;
    }
    void start() {
        done = boost::asio::co_spawn(rt.executor(), rtc::input_pump(ready, queue), boost::asio::use_future);
    }
    std::vector<std::string> wait_sent(std::size_t n) {
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lk(mu);
                if (sent.size() >= n) return sent;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard lk(mu);
        return sent;
    }
    ~Pump() {
        queue->close();
        ready->close();
        if (done.valid()) done.wait_for(2s);
    }
};

std::string js(const input::InputEvent& ev) {
    return input::write_event(ev);
}

TEST(InputPump, CollapsesQueuedMovesAndKeepsOrder) {
    ::unsetenv("QLM_AUTOINPUT");
    Pump p;
    // Queued before the channel arrives: A, B, press, C.
    p.queue->send(input::MouseMove{1, 1});
    p.queue->send(input::MouseMove{2, 2});
    p.queue->send(input::MouseButton{0, true});
    p.queue->send(input::MouseMove{3, 3});
    auto before = rtc::INPUT_SENT.load();
    p.start();
    p.ready->send(p.link());
    auto sent = p.wait_sent(3);
    EXPECT_EQ(sent, (std::vector<std::string>{js(input::MouseMove{2, 2}), js(input::MouseButton{0, true}),
                                              js(input::MouseMove{3, 3})}));
    // A single move behind nothing goes at once.
    p.queue->send(input::MouseMove{9, 9});
    sent = p.wait_sent(4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3], js(input::MouseMove{9, 9}));
    EXPECT_EQ(rtc::INPUT_SENT.load() - before, 4u);
}

TEST(InputPump, FailedSendEndsThePumpAndClosesTheQueue) {
    ::unsetenv("QLM_AUTOINPUT");
    Pump p;
    p.fail_after = 2;
    auto before = rtc::INPUT_SENT.load();
    p.start();
    p.ready->send(p.link());
    for (int i = 0; i < 5; ++i)
        p.queue->send(input::Scroll{i});
    ASSERT_EQ(p.done.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(p.wait_sent(2).size(), 2u);
    EXPECT_EQ(rtc::INPUT_SENT.load() - before, 2u);
    EXPECT_FALSE(p.queue->send(input::Scroll{9}));
}

TEST(InputPump, SyntheticMoveFirstAndUncounted) {
    ::setenv("QLM_AUTOINPUT", "", 1);
    Pump p;
    p.queue->send(input::Text{"hi"});
    auto before = rtc::INPUT_SENT.load();
    p.start();
    p.ready->send(p.link());
    auto sent = p.wait_sent(2);
    ::unsetenv("QLM_AUTOINPUT");
    EXPECT_EQ(sent, (std::vector<std::string>{js(input::MouseMove{32767, 32767}), js(input::Text{"hi"})}));
    EXPECT_EQ(rtc::INPUT_SENT.load() - before, 1u);
}

TEST(InputPump, EndsWhenNoChannelComesOrItClosesUnopened) {
    ::unsetenv("QLM_AUTOINPUT");
    {
        Pump p;
        p.start();
        p.ready->close(); // the hand-off's sender went away
        ASSERT_EQ(p.done.wait_for(2s), std::future_status::ready);
        EXPECT_FALSE(p.queue->send(input::Scroll{1}));
    }
    {
        Pump p;
        p.queue->send(input::Scroll{1});
        p.start();
        p.ready->send(p.link(false));
        ASSERT_EQ(p.done.wait_for(2s), std::future_status::ready);
        EXPECT_TRUE(p.wait_sent(0).empty());
    }
}

TEST(InputPump, AChannelThatNeverOpensNorClosesEndsItWhenTheSessionCloses) {
    ::unsetenv("QLM_AUTOINPUT");
    Pump p;
    // A real channel of a connection that is never negotiated: the stack reports neither end.
    auto pc = webrtc::PeerConnection::create(p.rt.executor(), webrtc::Config{}).value();
    auto channel = pc->create_data_channel("input").value();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    p.queue->send(input::Scroll{1});
    p.start();
    p.ready->send(rtc::input_link(channel, closed));
    EXPECT_EQ(p.done.wait_for(300ms), std::future_status::timeout) << "waits while the session lives";
    closed->store(true);
    ASSERT_EQ(p.done.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(p.wait_sent(0).empty());
    EXPECT_FALSE(p.queue->send(input::Scroll{2})) << "later input is refused";
    boost::asio::co_spawn(p.rt.executor(), pc->close(), boost::asio::use_future).wait_for(5s);
}

TEST(InputSenderSlot, HandsOverOnceAndClosesWhenDropped) {
    util::Runtime rt{1, 1};
    auto ready = util::make_channel<rtc::InputLink>(rt.executor());
    {
        rtc::InputSenderSlot slot(ready);
        EXPECT_TRUE(slot.deliver(rtc::InputLink{}));
        EXPECT_FALSE(slot.deliver(rtc::InputLink{}));
    }
    EXPECT_EQ(ready->size(), 1u);
    EXPECT_TRUE(ready->is_closed());
    auto other = util::make_channel<rtc::InputLink>(rt.executor());
    { rtc::InputSenderSlot slot(other); }
    EXPECT_TRUE(other->is_closed());
}

} // namespace
