// The host session's pieces on their own: bitrate adaptation, RTCP reaction, the pump, the injector,
// the message handlers and the local description.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "rtc/host/host.hpp"
#include "rtc/messages.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "util/runtime.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/stack.hpp"

namespace {

using namespace std::chrono_literals;
using rtc::adapt;

rtc::Flag flag(bool v) {
    return std::make_shared<std::atomic<bool>>(v);
}

// ---- adapt ------------------------------------------------------------------------------------------

TEST(Adapt, FractionLostBands) {
    struct Case {
        std::uint8_t f;
        std::uint32_t want;
    } cases[] = {{0, 1'300'000}, {1, 1'300'000}, {2, 1'300'000}, {3, 1'000'000},
                 {4, 1'000'000}, {5, 1'000'000}, {6, 850'000},   {255, 850'000}};
    for (auto c : cases)
        EXPECT_EQ(adapt(1'000'000, c.f, 6'000'000), c.want) << int(c.f);
}

TEST(Adapt, BoundsAndWorkedSequences) {
    struct Seq {
        std::uint32_t max;
        int reports;
    } seqs[] = {{6'000'000, 17}, {3'000'000, 7}, {12'000'000, 37}};
    for (auto q : seqs) {
        std::uint32_t t = 1'000'000;
        int n = 0;
        while (t < q.max && n < 100)
            t = adapt(t, 0, q.max), ++n;
        EXPECT_EQ(n, q.reports) << q.max;
        EXPECT_EQ(adapt(t, 0, q.max), q.max);
    }
    std::uint32_t t = 1'000'000;
    for (std::uint32_t want : {850'000u, 722'500u, 614'125u, 522'006u, 443'705u, 400'000u, 400'000u})
        EXPECT_EQ(t = adapt(t, 255, 6'000'000), want);
    EXPECT_EQ(adapt(3'000'000, 6, 3'000'000), 2'550'000u);
    EXPECT_EQ(adapt(12'000'000, 6, 12'000'000), 10'200'000u);
    // A profile below the floor must not be undefined behaviour: the maximum wins.
    EXPECT_EQ(adapt(300'000, 0, 300'000), 300'000u);
    EXPECT_EQ(adapt(4'294'900'000u, 0, 4'294'967'295u), 4'294'967'295u);
}

TEST(HostState, ProfileAndPasswordTable) {
    struct Case {
        std::uint64_t interval;
        std::uint32_t bitrate;
        std::optional<std::string> password;
        std::uint32_t target;
        long long ms;
        bool authenticated;
    } cases[] = {
        {40, 600'000, std::nullopt, 600'000, 40, true},
        {33, 800'000, "", 800'000, 33, true},
        {0, 12'000'000, "pw", 1'000'000, 1, false},
        {66, 3'000'000, std::nullopt, 1'000'000, 66, true},
    };
    for (auto& c : cases) {
        QualityProfile p;
        p.frame_interval_ms = c.interval;
        p.bitrate = c.bitrate;
        auto st = rtc::initial_host_state(p, c.password);
        EXPECT_EQ(st.target_bitrate->load(), c.target) << c.bitrate;
        EXPECT_EQ(st.sample_duration.count(), c.ms) << c.interval;
        EXPECT_EQ(st.authenticated->load(), c.authenticated);
        EXPECT_FALSE(st.keyframe_request->load());
        EXPECT_TRUE(st.first_input->load());
    }
    // The adaptation's bounds for a 600,000 profile: never above it, never below 400,000.
    EXPECT_EQ(adapt(600'000, 0, 600'000), 600'000u);
    EXPECT_EQ(adapt(400'000, 255, 600'000), 400'000u);
}

TEST(RtcpFeedback, EventTable) {
    using webrtc::RtcpEvent;
    auto rr = [](std::vector<std::uint8_t> fractions) {
        RtcpEvent e;
        e.receiver_reports.emplace_back();
        for (auto f : fractions)
            e.receiver_reports.back().blocks.push_back({1, f, 0, 0, 0});
        return e;
    };
    struct Case {
        const char* what;
        RtcpEvent ev;
        std::uint32_t target;
        bool key;
    };
    RtcpEvent pli = rr({0});
    pli.pli = true;
    RtcpEvent fir;
    fir.fir = true;
    RtcpEvent sr_only; // a sender report, NACK or REMB carries nothing the host acts on
    RtcpEvent early = rr({});
    early.pli = true;
    RtcpEvent two = rr({0, 255});
    two.receiver_reports.push_back(rr({6}).receiver_reports[0]);
    Case cases[] = {
        {"rr without block", rr({}), 1'000'000, false},
        {"a compound's later reports wait for the next move", two, 1'300'000, false},
        {"first block only", rr({0, 255}), 1'300'000, false},
        {"lossy first block", rr({6, 0}), 850'000, false},
        {"rr and pli", pli, 1'300'000, true},
        {"early pli", early, 1'000'000, true},
        {"fir", fir, 1'000'000, true},
        {"other", sr_only, 1'000'000, false},
    };
    for (auto& c : cases) {
        auto target = std::make_shared<std::atomic<std::uint32_t>>(1'000'000);
        auto key = flag(false);
        rtc::RtcpFeedback fb{flag(false), target, key, rtc::MIN_TARGET_BITRATE, 6'000'000};
        fb(c.ev);
        EXPECT_EQ(target->load(), c.target) << c.what;
        EXPECT_EQ(key->load(), c.key) << c.what;
    }
    // Once the session is closed nothing moves any more.
    auto target = std::make_shared<std::atomic<std::uint32_t>>(1'000'000);
    auto key = flag(false);
    rtc::RtcpFeedback fb{flag(true), target, key, rtc::MIN_TARGET_BITRATE, 6'000'000};
    fb(pli);
    EXPECT_EQ(target->load(), 1'000'000u);
    EXPECT_FALSE(key->load());
}

// Reports closer than a second apart move the target once a second, on their mean loss.
TEST(RtcpFeedback, TheTargetMovesAtMostOncePerPeriodOnTheMeanLossSince) {
    using namespace std::chrono_literals;
    struct Report {
        std::chrono::milliseconds at;
        std::uint8_t fraction;
        std::uint32_t target; // after it
    };
    struct Case {
        const char* what;
        std::vector<Report> reports;
    } cases[] = {
        {"one a second: every report moves",
         {{0ms, 0, 1'300'000}, {1000ms, 0, 1'600'000}, {2000ms, 10, 1'360'000}, {3000ms, 4, 1'360'000}}},
        {"five a second: one move a second",
         {{0ms, 0, 1'300'000},
          {200ms, 0, 1'300'000},
          {400ms, 0, 1'300'000},
          {600ms, 0, 1'300'000},
          {800ms, 0, 1'300'000},
          {1000ms, 0, 1'600'000}}},
        // 3 % in one of four reports: the mean (2/256) is under 1 %, the target rises.
        {"a lossy report among clean ones",
         {{0ms, 0, 1'300'000},
          {250ms, 8, 1'300'000},
          {500ms, 0, 1'300'000},
          {750ms, 0, 1'300'000},
          {950ms, 0, 1'600'000}}},
        {"loss in every report cuts once",
         {{0ms, 20, 850'000}, {300ms, 20, 850'000}, {600ms, 20, 850'000}, {950ms, 20, 722'500}}},
        {"a late report after a gap moves at once", {{0ms, 0, 1'300'000}, {5000ms, 255, 1'105'000}}},
    };
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    for (auto& c : cases) {
        auto target = std::make_shared<std::atomic<std::uint32_t>>(1'000'000);
        rtc::RtcpFeedback fb{flag(false), target, flag(false), rtc::MIN_TARGET_BITRATE, 6'000'000};
        for (auto& r : c.reports) {
            webrtc::RtcpEvent ev;
            ev.receiver_reports.push_back({{{1, r.fraction, 0, 0, 0}}});
            fb.at(ev, t0 + r.at);
            EXPECT_EQ(target->load(), r.target) << c.what << " at " << r.at.count() << " ms";
        }
    }
}

// ---- video pump -------------------------------------------------------------------------------------

// RTCP packets as they come off the wire (RFC 3550, 4585).
std::vector<std::uint8_t> receiver_report(std::vector<std::uint8_t> fractions) {
    const auto words = static_cast<std::uint8_t>(1 + 6 * fractions.size());
    std::vector<std::uint8_t> p{
        static_cast<std::uint8_t>(0x80 | fractions.size()), 201, 0, words, 0, 0, 0, 7};
    for (auto f : fractions) {
        const std::uint8_t block[24] = {0x11, 0x22, 0x33, 0x44, f, 0, 0, 3, 0, 0, 0x10, 0};
        p.insert(p.end(), block, block + 24);
    }
    return p;
}
std::vector<std::uint8_t> picture_loss() {
    return {0x81, 206, 0, 2, 0, 0, 0, 7, 0x11, 0x22, 0x33, 0x44};
}

TEST(RtcpFeedback, TheReceiverReportsOfACompoundFromTheWireAreRead) {
    ASSERT_TRUE(webrtc::init_stack());
    auto join = [](std::vector<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> all;
        for (auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> compound;
        std::uint32_t target;
        bool key;
    } cases[] = {
        {"two reports: the first moves the target", join({receiver_report({0}), receiver_report({0})}),
         1'300'000, false},
        {"two reports, the second lossy", join({receiver_report({0, 255}), receiver_report({6})}), 1'300'000,
         false},
        {"early report without block and a PLI", join({receiver_report({}), picture_loss()}), 1'000'000,
         true},
        {"reduced size: a lone PLI", picture_loss(), 1'000'000, true},
        {"not RTCP", {1, 2, 3}, 1'000'000, false},
    };
    for (auto& c : cases) {
        auto target = std::make_shared<std::atomic<std::uint32_t>>(1'000'000);
        auto key = flag(false);
        rtc::RtcpFeedback fb{flag(false), target, key, rtc::MIN_TARGET_BITRATE, 6'000'000};
        fb(webrtc::parse_rtcp(c.compound));
        EXPECT_EQ(target->load(), c.target) << c.what;
        EXPECT_EQ(key->load(), c.key) << c.what;
    }
}

TEST(VideoPump, TagFilter) {
    struct Case {
        EncodedFrame unit;
        std::optional<std::vector<std::uint8_t>> want;
    } cases[] = {
        {{}, std::nullopt},     {{1, 0xff, 0xd8}, std::nullopt},
        {{2}, std::nullopt},    {{2, 0, 0, 0, 1, 0x65}, std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}},
        {{3, 1}, std::nullopt},
    };
    for (auto& c : cases) {
        auto got = rtc::h264_payload(c.unit);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), *c.want);
        }
    }
}

struct Written {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point captured;
    std::chrono::nanoseconds duration;
    std::chrono::steady_clock::time_point at;
};

struct PumpRig {
    util::Runtime rt{2, 1};
    util::ChannelPtr<CapturedUnit> units = util::make_channel<CapturedUnit>(rt.executor());
    rtc::Flag closed = flag(false);
    std::mutex mu;
    std::vector<Written> written;
    int fail_after = -1; // writes that succeed before every further one fails
    // What the send path holds as each unit comes, one value a unit (then none).
    std::vector<std::size_t> waiting;
    std::size_t asked = 0;
    rtc::Flag keyframe = flag(false);

    std::future<void> start(std::chrono::milliseconds d) {
        rtc::SampleWriter w = [this](std::span<const std::uint8_t> au,
                                     std::chrono::steady_clock::time_point captured,
                                     std::chrono::nanoseconds dur) -> Result<> {
            std::lock_guard lk(mu);
            if (fail_after >= 0 && static_cast<int>(written.size()) >= fail_after)
                return util::fail("flushing");
            written.push_back({{au.begin(), au.end()}, captured, dur, std::chrono::steady_clock::now()});
            return {};
        };
        auto held = [this]() -> std::size_t { return asked < waiting.size() ? waiting[asked++] : 0; };
        return boost::asio::co_spawn(rt.executor(), rtc::video_pump(d, units, {w, held}, closed, keyframe),
                                     boost::asio::use_future);
    }
    // A unit whose picture was taken `ago` before now.
    void send(EncodedFrame unit, std::chrono::milliseconds ago = 0ms) {
        units->send(CapturedUnit{std::move(unit), std::chrono::steady_clock::now() - ago});
    }
};

TEST(VideoPump, WritesH264UnitsInOrderWithTheirCaptureInstantsThenEndsWithTheChannel) {
    PumpRig rig;
    auto done = rig.start(40ms);
    const auto t0 = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::time_point at[] = {t0, t0 + 700ms, t0 + 740ms};
    rig.units->send({{1, 9, 9}, t0});
    rig.units->send({{2, 0xa}, at[0]});
    rig.units->send({{}, t0});
    rig.units->send({{2, 0xb}, at[1]});
    rig.units->send({{2}, t0});
    rig.units->send({{2, 0xc}, at[2]});
    rig.units->close(); // the encoder's end: what is queued still goes out
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(rig.written.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.written[i].bytes, std::vector<std::uint8_t>{static_cast<std::uint8_t>(0xa + i)});
        EXPECT_EQ(rig.written[i].captured, at[i]);
        EXPECT_EQ(rig.written[i].duration, 40ms);
    }
    EXPECT_FALSE(rig.closed->load());
}

TEST(VideoPump, UnitsPassAtOnceWhenEverTheirPicturesWereTaken) {
    PumpRig rig;
    auto done = rig.start(300ms);
    rig.send({2, 1}, 1000ms);
    auto sent = std::chrono::steady_clock::now();
    rig.send({2, 2});
    rig.send({2, 3});
    rig.units->close();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(rig.written.size(), 3u);
    // No hold for any of them: the stamps are the capture instants, not steps of the interval (a hold
    // would be 300 ms a unit).
    EXPECT_LT(rig.written[2].at - sent, 250ms);
}

// A send path slower than the encoder: past the units of MAX_SEND_BACKLOG waiting the pump drops units up
// to a keyframe that finds room, and asks for one only once there is room for it.
TEST(VideoPump, ABackedUpSendPathDropsToTheNextKeyframeAndAsksForItOnceThereIsRoom) {
    const auto idr = [](std::uint8_t n) { return EncodedFrame{2, 0, 0, 1, 0x65, n}; };
    const auto delta = [](std::uint8_t n) { return EncodedFrame{2, 0, 0, 1, 0x41, n}; };
    const std::size_t FULL = rtc::send_backlog_units(1ms), ROOM = FULL - 1;
    struct Case {
        const char* what;
        std::vector<std::pair<EncodedFrame, std::size_t>> units; // each with what waits as it comes
        std::vector<std::uint8_t> written;
        bool asked;
    } cases[] = {
        {"room throughout", {{idr(1), 0}, {delta(2), ROOM}, {delta(3), ROOM}}, {1, 2, 3}, false},
        {"full, then still full", {{idr(1), 0}, {delta(2), FULL}, {delta(3), FULL + 5}}, {1}, false},
        {"a keyframe while full goes too",
         {{idr(1), 0},
          {delta(2), FULL},
          {delta(3), 0},
          {idr(4), FULL},
          {delta(5), 0},
          {idr(6), 0},
          {delta(7), 0}},
         {1, 6, 7},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PumpRig rig;
        for (const auto& [unit, held] : c.units)
            rig.waiting.push_back(held);
        auto done = rig.start(1ms);
        for (const auto& [unit, held] : c.units)
            rig.send(unit);
        rig.units->close();
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        std::vector<std::uint8_t> got;
        for (const auto& w : rig.written)
            got.push_back(w.bytes.back());
        EXPECT_EQ(got, c.written);
        EXPECT_EQ(rig.keyframe->load(), c.asked);
        EXPECT_FALSE(rig.closed->load());
    }
}

TEST(VideoPump, TheBacklogBoundIsATimeInUnitsOfTheirDuration) {
    EXPECT_EQ(rtc::send_backlog_units(40ms), 12u);
    EXPECT_EQ(rtc::send_backlog_units(1ms), 500u);
    EXPECT_EQ(rtc::send_backlog_units(0ms), 500u);
    EXPECT_EQ(rtc::send_backlog_units(1000ms), 2u);
}

TEST(VideoPump, FailedWriteSetsClosedAndStops) {
    PumpRig rig;
    rig.fail_after = 1;
    qlm_test::LogCapture logs("quillmaren::rtc");
    auto done = rig.start(1ms);
    rig.send({2, 1});
    rig.send({2, 2});
    rig.send({2, 3});
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(rig.closed->load());
    EXPECT_EQ(rig.written.size(), 1u);
    int warnings = 0;
    for (auto& l : logs.lines())
        warnings += l.rfind("warning video track write failed", 0) == 0;
    EXPECT_EQ(warnings, 1);
}

// ---- injector ---------------------------------------------------------------------------------------

struct InjectorRig {
    std::mutex mu;
    std::vector<input::InputEvent> played;
    std::atomic<int> inside{0};
    bool overlapped = false;
    std::promise<void> ended;
    rtc::InjectFn fn() {
        return [this](const input::InputEvent& ev) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(1ms);
            {
                std::lock_guard lk(mu);
                played.push_back(ev);
            }
            inside.fetch_sub(1);
        };
    }
};

TEST(Injector, PlaysInOrderOneAtATimeAndDrainsAfterTheLastSender) {
    InjectorRig rig;
    qlm_test::LogCapture logs("quillmaren::rtc");
    auto ended = rig.ended.get_future();
    {
        auto tx = rtc::spawn_injector(rig.fn(), [&] { rig.ended.set_value(); });
        ASSERT_TRUE(tx);
        auto copy = *tx;
        std::vector<std::thread> senders;
        for (int t = 0; t < 2; ++t)
            senders.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i)
                    copy.send(input::MouseMove{t, i});
            });
        for (auto& s : senders)
            s.join();
    } // both ends gone with events still queued
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(rig.overlapped);
    ASSERT_EQ(rig.played.size(), 40u);
    int next[2] = {0, 0};
    for (auto& ev : rig.played) {
        auto m = std::get<input::MouseMove>(ev);
        EXPECT_EQ(m.y, next[m.x]++);
    }
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().substr(0, lines.front().find_last_not_of("\r\n") + 1),
              "info input injector ready (win32 SendInput)");
}

TEST(Injector, OwnedByASessionEndsAtItsStopWhileSendersRemain) {
    InjectorRig rig;
    auto ended = rig.ended.get_future();
    rtc::SessionThreads threads;
    auto tx = rtc::spawn_injector(threads, rig.fn(), [&] { rig.ended.set_value(); });
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->send(input::MouseMove{1, 1}));
    threads.stop();
    threads.join(); // would hang were the thread still waiting for its last sender
    EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(tx->send(input::MouseMove{2, 2}));
    EXPECT_LE(rig.played.size(), 1u);
}

// A desktop that takes input slower than the controller sends it: the queue stops at its bound, with
// one warning, and the events queued before still play.
TEST(Injector, AQueueThatIsFullDropsNewEventsWithOneWarning) {
    qlm_test::LogCapture logs("quillmaren::rtc");
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> played{0};
    std::promise<void> ended;
    auto done = ended.get_future();
    {
        auto tx = rtc::spawn_injector(
            [&](const input::InputEvent&) {
                gate.wait();
                ++played;
            },
            [&] { ended.set_value(); });
        ASSERT_TRUE(tx);
        int taken = 0;
        for (std::size_t i = 0; i < rtc::InjectorSender::MAX_QUEUED_INPUT + 100; ++i)
            taken += tx->send(input::MouseMove{1, static_cast<int>(i)});
        // The first may be on the injector already, out of the queue.
        EXPECT_GE(taken, static_cast<int>(rtc::InjectorSender::MAX_QUEUED_INPUT));
        EXPECT_LE(taken, static_cast<int>(rtc::InjectorSender::MAX_QUEUED_INPUT) + 1);
        release.set_value();
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_GE(played.load(), static_cast<int>(rtc::InjectorSender::MAX_QUEUED_INPUT));
    int warnings = 0;
    for (auto& l : logs.lines())
        warnings += l.rfind("warning input events dropped", 0) == 0;
    EXPECT_EQ(warnings, 1);
}

// The last owner of a session can let go on one of the session's own threads (a callback run there
// holding the session); that thread must not be joined from itself.
TEST(SessionThreads, LastOwnerReleasedOnItsOwnThread) {
    std::promise<void> go, done;
    auto go_f = go.get_future().share();
    auto done_f = done.get_future();
    auto last =
        std::make_shared<std::shared_ptr<rtc::SessionThreads>>(std::make_shared<rtc::SessionThreads>());
    ASSERT_TRUE((*last)->start("qlm-test", [go_f, last, &done](std::stop_token) {
        go_f.wait();
        last->reset(); // stops and joins the group from inside it
        done.set_value();
    }));
    go.set_value();
    EXPECT_EQ(done_f.wait_for(5s), std::future_status::ready);
}

TEST(SessionThreads, StopWakesAndAStartAfterItIsStoppedAtOnce) {
    rtc::SessionThreads threads;
    std::atomic<int> woke{0};
    auto wait_for_stop = [&](std::stop_token token) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        cv.wait(lk, token, [] { return false; });
        woke.fetch_add(1);
    };
    ASSERT_TRUE(threads.start("qlm-test", wait_for_stop));
    threads.stop();
    ASSERT_TRUE(threads.start("qlm-test", wait_for_stop));
    threads.join();
    EXPECT_EQ(woke.load(), 2);
}

// ---- handlers ---------------------------------------------------------------------------------------

TEST(HostInputHandler, KindsUnderPermissionsAndAdmission) {
    const std::pair<const char*, input::InputEvent> kinds[] = {
        {"pointer", input::MouseMove{1, 2}},
        {"pointer", input::MouseButton{0, true}},
        {"pointer", input::Scroll{1}},
        {"keyboard", input::Text{"secret"}},
        {"keyboard", input::KeyNamed{"Tab", true}},
        {"keyboard", input::RunCommand{"ls", false}},
        {"always", input::SwitchMonitor{1}},
    };
    for (bool authed : {false, true})
        for (bool pointer : {false, true})
            for (bool keyboard : {false, true})
                for (auto& [need, ev] : kinds) {
                    InjectorRig rig;
                    auto ended = rig.ended.get_future();
                    bool forwarded = false;
                    {
                        auto tx = rtc::spawn_injector(rig.fn(), [&] { rig.ended.set_value(); });
                        ASSERT_TRUE(tx);
                        rtc::HostInputHandler h{*tx, flag(true), flag(authed), pointer, keyboard};
                        forwarded = h(input::write_event(ev));
                    }
                    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
                    bool want = authed && (std::string(need) == "always" ||
                                           (std::string(need) == "pointer" ? pointer : keyboard));
                    EXPECT_EQ(forwarded, want) << input::write_event(ev) << authed << pointer << keyboard;
                    EXPECT_EQ(rig.played.size(), want ? 1u : 0u);
                }
}

TEST(HostInputHandler, FirstInputLoggedOnceWithoutTypedContent) {
    qlm_test::LogCapture logs("quillmaren::rtc");
    auto tx = rtc::spawn_injector([](const input::InputEvent&) {});
    ASSERT_TRUE(tx);
    auto first = flag(true);
    rtc::HostInputHandler h{*tx, first, flag(true), false, true};
    EXPECT_FALSE(h("not json"));
    EXPECT_FALSE(h(R"({"t":"Nope"})"));
    EXPECT_FALSE(h(input::write_event(input::MouseButton{0, true})));
    EXPECT_TRUE(first->load());
    std::vector<std::thread> jobs;
    for (int i = 0; i < 4; ++i)
        jobs.emplace_back([&] { h(input::write_event(input::Text{"hunter2"})); });
    for (auto& j : jobs)
        j.join();
    EXPECT_FALSE(first->load());
    int firsts = 0;
    for (auto& l : logs.lines()) {
        if (l.find("first input event from controller: ") == std::string::npos) continue;
        ++firsts;
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
        EXPECT_NE(l.find("Text"), std::string::npos) << l;
    }
    EXPECT_EQ(firsts, 1);
}

TEST(HostHandlers, ChatHookAndSink) {
    qlm_test::ScratchDir dir;
    qlm_test::EnvGuard env;
    auto out = dir / "chat.txt";
    env.set("QLM_CHAT_RECV_OUT", out.string());
    std::vector<std::string> got;
    auto authed = flag(false);
    rtc::HostChatHandler h{authed, [&](std::string t) { got.push_back(std::move(t)); }};
    h(R"({"text":"early"})");
    authed->store(true);
    h(R"({"text":"hi"})");
    h(R"({"text":""})");
    h(R"({"text":"there"})");
    EXPECT_EQ(got, (std::vector<std::string>{"hi", "there"}));
    EXPECT_EQ(qlm_test::read_text(out), "hi\nthere\n");
}

TEST(HostHandlers, MetaPassesDescriptionsAndHoldsSwitchUntilAdmitted) {
    std::vector<std::string> got;
    auto authed = flag(false);
    rtc::HostMetaHandler h{authed, [&](std::string t) { got.push_back(std::move(t)); }};
    h(R"({"name":"pc"})");
    h(R"({"qlm_switch":"go"})");
    h(R"({"other":1})");
    authed->store(true);
    h(R"({"qlm_switch":"go"})");
    EXPECT_EQ(got, (std::vector<std::string>{R"({"name":"pc"})", R"({"qlm_switch":"go"})"}));
}

TEST(HostHandlers, VoiceAfterAdmissionEmptyIncluded) {
    std::vector<std::vector<std::uint8_t>> got;
    auto authed = flag(false);
    rtc::HostVoiceHandler h{authed, [&](std::vector<std::uint8_t> b) { got.push_back(std::move(b)); }};
    h("\x10\x01");
    authed->store(true);
    h("");
    h(std::string_view("\x10\x00\x01", 3));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].empty());
    EXPECT_EQ(got[1], (std::vector<std::uint8_t>{0x10, 0x00, 0x01}));
}

TEST(HostHandlers, StateSequence) {
    using S = webrtc::ConnectionState;
    auto closed = flag(false);
    std::vector<bool> wallpaper;
    int ends = 0; // what the owner is told
    rtc::HostStateHandler h{closed, [&](bool on) { wallpaper.push_back(on); }, [&] { ++ends; }};
    for (auto s : {S::New, S::Connecting, S::Connected, S::Disconnected, S::Connected})
        h(s);
    EXPECT_FALSE(closed->load());
    EXPECT_TRUE(wallpaper.empty());
    EXPECT_EQ(ends, 0);
    h(S::Failed);
    EXPECT_TRUE(closed->load());
    h(S::Closed);
    EXPECT_EQ(wallpaper, (std::vector<bool>{false, false}));
    EXPECT_EQ(ends, 2);
}

// ---- local description ------------------------------------------------------------------------------

TEST(LocalMeta, NameAndLiveSources) {
    qlm_test::EnvGuard env;
    env.set("COMPUTERNAME", "DESK-7");
    EXPECT_EQ(pcinfo::computer_name(), "DESK-7");
    env.unset("COMPUTERNAME");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(pcinfo::computer_name(), host);
    auto j = nlohmann::json::parse(rtc::local_meta_json());
    EXPECT_EQ(j.size(), 11u);
    EXPECT_EQ(j["name"], host);
    EXPECT_GE(j["monitors"].get<int>(), 1);
    EXPECT_GT(j["disk_total_gb"].get<std::uint64_t>(), 0u);
}

} // namespace
