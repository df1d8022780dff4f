#include "media/codec_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <future>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/base_sink.h>

#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using TimePoint = codec::EncoderClock::time_point;

// ---- test doubles ------------------------------------------------------------------------------------

// Time moves only when the thread sleeps or waits for the duplication.
class FakeClock : public codec::EncoderClock {
public:
    TimePoint t0 = TimePoint{} + 1000h;
    TimePoint t = t0;
    std::vector<ms> sleeps;
    std::function<void(ms)> on_sleep; // test script: flips flags as time goes by

    TimePoint now() override { return t; }
    void sleep(std::chrono::steady_clock::duration d) override {
        t += d;
        sleeps.push_back(std::chrono::duration_cast<ms>(d));
        if (on_sleep) on_sleep(elapsed());
    }
    void advance(ms d) { t += d; }
    ms elapsed() const { return std::chrono::duration_cast<ms>(t - t0); }
};

RgbaFrame picture(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
    RgbaFrame f{std::vector<std::uint8_t>(std::size_t(w) * h * 4, grey), w, h};
    for (std::size_t i = 3; i < f.rgba.size(); i += 4) f.rgba[i] = 255;
    return f;
}

struct DupStep {
    enum Kind { Frame, Nothing, Lost } kind;
};

class FakeScreen;

class FakeDuplication : public codec::Duplication {
public:
    FakeDuplication(FakeScreen& s, FakeClock& c) : screen_(s), clock_(c) {}
    Result<std::optional<RgbaFrame>> next_frame() override;
    Result<std::optional<RgbaFrame>> poll_frame() override;

private:
    Result<std::optional<RgbaFrame>> step(bool wait);

    FakeScreen& screen_;
    FakeClock& clock_;
};

class FakeScreen : public codec::Screen {
public:
    explicit FakeScreen(FakeClock& c) : clock(c) {}
    FakeClock& clock;
    int grabs = 0, monitor_grabs = 0, duplications_opened = 0, monitor_lookups = 0;
    bool grab_fails = false, monitor_grab_fails = false, duplication_fails = false;
    std::deque<DupStep> script;          // what the duplications deliver, in order; then Nothing
    std::optional<codec::Pointer> cursor; // where the pointer is
    std::uint8_t grey = 100;
    std::vector<std::string>* trace = nullptr; // "open", "grab", "wait", "poll" when set

    void note(const char* what) {
        if (trace) trace->push_back(what);
    }
    Result<RgbaFrame> grab() override {
        ++grabs;
        note("grab");
        if (grab_fails) return util::fail("capture failed: test");
        capture::store_cap(0, 0, 64, 48);
        return picture(64, 48, grey);
    }
    Result<capture::Monitor> primary_monitor() override {
        ++monitor_lookups;
        return capture::Monitor{"TEST", 0, 0, 64, 48, true};
    }
    capture::MonitorRect monitor_rect(const capture::Monitor& m) override { return {m.x, m.y, m.width, m.height}; }
    Result<RgbaFrame> grab_monitor(const capture::Monitor&) override {
        ++monitor_grabs;
        if (monitor_grab_fails) return util::fail("capture failed: test");
        return picture(64, 48, grey);
    }
    Result<std::unique_ptr<codec::Duplication>> open_duplication() override {
        ++duplications_opened;
        note("open");
        if (duplication_fails) return util::fail("no duplication here");
        capture::store_cap(0, 0, 64, 48);
        return std::make_unique<FakeDuplication>(*this, clock);
    }
    std::optional<codec::Pointer> pointer() override { return cursor; }
};

Result<std::optional<RgbaFrame>> FakeDuplication::next_frame() { return step(true); }
Result<std::optional<RgbaFrame>> FakeDuplication::poll_frame() { return step(false); }

Result<std::optional<RgbaFrame>> FakeDuplication::step(bool wait) {
    screen_.note(wait ? "wait" : "poll");
    DupStep s{DupStep::Nothing};
    if (!screen_.script.empty()) {
        s = screen_.script.front();
        screen_.script.pop_front();
    }
    switch (s.kind) {
    case DupStep::Frame:
        return std::optional<RgbaFrame>(picture(64, 48, screen_.grey));
    case DupStep::Lost:
        return util::fail("access lost");
    case DupStep::Nothing:
        break;
    }
    if (wait) clock_.advance(16ms);
    return std::optional<RgbaFrame>();
}

// What the encoders saw, in order: "build 1000000@30", "idr", "encode".
struct EncoderLog {
    std::vector<std::string> events;
    std::vector<ms> encode_times;
    std::vector<ms> build_times;
    RgbaFrame last;
    std::vector<std::uint8_t> greys;                        // the first pixel's red of each picture
    std::function<bool(const RgbaFrame&)> skip;             // rate control: true gives the tag alone
    int fail_builds_from = -1, fail_builds_count = 0; // the n-th build (0 = first) and how many fail
    int builds = 0;
};

class FakeEncoder : public codec::VideoEncoder {
public:
    FakeEncoder(EncoderLog& l, FakeClock& c) : log_(l), clock_(c) {}
    void force_idr() override { log_.events.push_back("idr"); }
    Result<EncodedFrame> encode(const RgbaFrame& f) override {
        log_.events.push_back("encode");
        log_.encode_times.push_back(clock_.elapsed());
        log_.last = f;
        log_.greys.push_back(f.rgba[0]);
        if (log_.skip && log_.skip(f)) {
            log_.events.push_back("skipped");
            return EncodedFrame{FRAME_TAG_H264};
        }
        return EncodedFrame{FRAME_TAG_H264, 0, 0, 0, 1, 0x41};
    }

private:
    EncoderLog& log_;
    FakeClock& clock_;
};

// Collects the codec target's log lines.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& m) override { lines.emplace_back(m.payload.begin(), m.payload.end()); }
    void flush_() override {}
};

class EncoderThread : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("QLM_CAPTURE");
        sink = std::make_shared<LineSink>();
        util::logger("quillmaren::codec")->sinks().push_back(sink);
        tx = util::make_channel<CapturedUnit>(io.get_executor());
        profile = QualityProfile{33, 4'000'000, 30.0f, 0, 80, false};
        closed->store(false);
        authenticated->store(true);
        target->store(1'000'000);
        keyframe->store(false);
    }
    void TearDown() override {
        auto& s = util::logger("quillmaren::codec")->sinks();
        s.erase(std::remove(s.begin(), s.end(), sink), s.end());
        ::unsetenv("QLM_CAPTURE");
    }

    // Runs the thread body until `limit` of fake time has passed.
    void run_for(ms limit, bool use_h264 = true) {
        auto user_hook = clock.on_sleep;
        clock.on_sleep = [this, limit, user_hook](ms now) {
            if (user_hook) user_hook(now);
            if (now >= limit) closed->store(true);
        };
        codec::EncoderFactory factory = [this](std::uint32_t b, float fps) -> Result<std::unique_ptr<codec::VideoEncoder>> {
            const int n = enc.builds++;
            if (enc.fail_builds_from >= 0 && n >= enc.fail_builds_from && n < enc.fail_builds_from + enc.fail_builds_count)
                return util::fail("no encoder");
            enc.events.push_back(fmt::format("build {}@{}", b, fps));
            enc.build_times.push_back(clock.elapsed());
            return std::make_unique<FakeEncoder>(enc, clock);
        };
        codec::run_encoder({use_h264, tx, closed, authenticated, profile, target, keyframe}, screen, clock, factory);
    }

    std::vector<EncodedFrame> sent() {
        std::vector<EncodedFrame> out;
        for (auto& u : sent_captured())
            out.push_back(std::move(u.bytes));
        return out;
    }
    std::vector<CapturedUnit> sent_captured() {
        std::vector<CapturedUnit> out;
        while (auto u = tx->try_recv()) out.push_back(std::move(*u));
        return out;
    }
    bool logged(std::string_view prefix) const {
        return std::any_of(sink->lines.begin(), sink->lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
    }
    int count(std::string_view event) const {
        return int(std::count(enc.events.begin(), enc.events.end(), std::string(event)));
    }

    boost::asio::io_context io;
    util::ChannelPtr<CapturedUnit> tx;
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> authenticated = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<std::uint32_t>> target = std::make_shared<std::atomic<std::uint32_t>>(1'000'000);
    std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
    QualityProfile profile;
    FakeClock clock;
    FakeScreen screen{clock};
    EncoderLog enc;
    std::shared_ptr<LineSink> sink;
};

// ---- admission ---------------------------------------------------------------------------------------

TEST_F(EncoderThread, ClosedBeforeAdmissionCapturesNothing) {
    authenticated->store(false);
    closed->store(true);
    run_for(1000ms);
    EXPECT_EQ(screen.monitor_grabs + screen.grabs, 0);
    EXPECT_FALSE(logged("v"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(EncoderThread, WaitsForAdmissionPolling50ms) {
    authenticated->store(false);
    clock.on_sleep = [this](ms now) {
        if (now == 150ms) authenticated->store(true);
        if (!authenticated->load()) {
            EXPECT_EQ(screen.monitor_grabs, 0);
        }
    };
    run_for(300ms);
    ASSERT_GE(clock.sleeps.size(), 3u);
    EXPECT_EQ(clock.sleeps[0], 50ms);
    EXPECT_EQ(clock.sleeps[2], 50ms);
    ASSERT_FALSE(enc.encode_times.empty());
    EXPECT_EQ(enc.encode_times.front(), 150ms);
    EXPECT_TRUE(logged("v1.0.78 streaming with H.264 @ 4000 kbps, 30 fps target")) << sink->lines.front();
}

// ---- bitrate adaptation ------------------------------------------------------------------------------

TEST_F(EncoderThread, AdaptationTable) {
    struct Case {
        const char* name;
        std::uint32_t start, later;
        const char* rebuild; // nullptr: none
        ms interval_after;
    };
    const std::vector<Case> cases = {
        {"plus_20_percent_exactly", 1'000'000, 1'200'000, nullptr, 33ms},
        {"plus_30_percent", 1'000'000, 1'300'000, "build 1300000@20", 50ms},
        {"minus_10_percent", 1'000'000, 900'000, nullptr, 33ms},
        {"minus_30_percent", 1'000'000, 700'000, "build 700000@15", 66ms},
        {"high", 1'000'000, 3'000'000, "build 3000000@30", 33ms},
        {"from_zero", 0, 1, nullptr, 33ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enc = EncoderLog{};
        clock = FakeClock{};
        closed->store(false);
        target->store(c.start);
        const std::uint32_t later = c.later;
        clock.on_sleep = [this, later](ms) { target->store(later); };
        run_for(2500ms);
        ASSERT_GE(enc.events.size(), 1u);
        EXPECT_EQ(enc.events[0], fmt::format("build {}@30", c.start == 0 ? 1u : c.start));
        if (!c.rebuild) {
            EXPECT_EQ(enc.build_times.size(), 1u);
        } else {
            ASSERT_EQ(enc.build_times.size(), 2u);
            EXPECT_EQ(enc.events[std::find(enc.events.begin() + 1, enc.events.end(), std::string(c.rebuild)) -
                                 enc.events.begin()],
                      c.rebuild);
            // Not before a whole second since the first build, and at the first pass after it.
            EXPECT_GE(enc.build_times[1], 1000ms);
            EXPECT_LT(enc.build_times[1], 1034ms);
            EXPECT_TRUE(logged(fmt::format("encoder adapted: {} kbps @ ", c.later / 1000)));
        }
        const auto n = enc.encode_times.size();
        ASSERT_GE(n, 3u);
        EXPECT_EQ(enc.encode_times[n - 1] - enc.encode_times[n - 2], c.interval_after);
    }
}

TEST_F(EncoderThread, FailedRebuildKeepsEncoderAndRetries) {
    enc.fail_builds_from = 1;
    enc.fail_builds_count = 2;
    clock.on_sleep = [this](ms) { target->store(2'000'000); };
    run_for(1500ms);
    ASSERT_EQ(enc.build_times.size(), 2u);
    // Two passes failed (about 33 ms apart, no line logged), the third built.
    EXPECT_GE(enc.build_times[1], 1066ms);
    EXPECT_LT(enc.build_times[1], 1100ms);
    EXPECT_TRUE(logged("encoder adapted: 2000 kbps @ 20 fps"));
    EXPECT_EQ(std::count_if(sink->lines.begin(), sink->lines.end(), [](auto& l) { return l.starts_with("encoder adapted"); }), 1);
}

// ---- keyframes ---------------------------------------------------------------------------------------

TEST_F(EncoderThread, IdrRules) {
    clock.on_sleep = [this](ms now) {
        if (now >= 500ms && now < 533ms) keyframe->store(true);
        if (now >= 3000ms && now < 3033ms) target->store(5'000'000); // rebuild at the next pass
    };
    run_for(4000ms);
    // Which encodes were preceded by a forced IDR, by time.
    std::vector<ms> idr_at;
    std::size_t e = 0;
    for (std::size_t i = 0; i < enc.events.size(); ++i) {
        if (enc.events[i] == "encode") ++e;
        if (enc.events[i] == "idr") idr_at.push_back(enc.encode_times.at(e));
    }
    ASSERT_GE(idr_at.size(), 3u);
    EXPECT_EQ(idr_at[0], 0ms) << "the first picture";
    EXPECT_GE(idr_at[1], 500ms) << "on request";
    EXPECT_LE(idr_at[1], 533ms);
    EXPECT_GE(idr_at[2], idr_at[1] + 2000ms) << "periodic";
    EXPECT_LE(idr_at[2], idr_at[1] + 2033ms);
    // After the rebuild (about 3033 ms) the new encoder makes its own IDR: nothing forced for 2 s.
    ASSERT_EQ(enc.build_times.size(), 2u);
    for (ms t : idr_at) EXPECT_FALSE(t > enc.build_times[1] && t < enc.build_times[1] + 2000ms) << t.count();
    EXPECT_FALSE(keyframe->load());
}

TEST_F(EncoderThread, KeyframeFlagIsSetAtStartAndClearedByRebuild) {
    clock.on_sleep = [this](ms now) {
        if (now == 1023ms) {
            keyframe->store(true);
            target->store(2'000'000);
        }
    };
    run_for(1100ms);
    ASSERT_EQ(enc.build_times.size(), 2u);
    // The flag set just before the rebuild was cleared by it: no forced IDR at that pass.
    std::size_t e = 0;
    for (auto& ev : enc.events) {
        if (ev == "encode") ++e;
        if (ev == "idr") {
            EXPECT_NE(enc.encode_times.at(e), enc.build_times[1]);
        }
    }
}

// ---- desktop duplication -------------------------------------------------------------------------------

TEST_F(EncoderThread, StillScreenRepeatsAbout400msWithCursorRedrawn) {
    ::setenv("QLM_CAPTURE", "dxgi", 1);
    screen.script = {{DupStep::Frame}};
    screen.cursor = codec::Pointer{10, 10};
    clock.on_sleep = [this](ms now) {
        if (now > 1000ms) screen.cursor = codec::Pointer{30, 20};
    };
    run_for(2100ms);
    EXPECT_TRUE(logged("capture backend: DXGI Desktop Duplication (hardware-accelerated)"));
    EXPECT_EQ(screen.grabs, 1) << "the prime grab";
    const auto& t = enc.encode_times;
    ASSERT_GE(t.size(), 5u);
    for (std::size_t i = 1; i < t.size(); ++i) {
        EXPECT_GE(t[i] - t[i - 1], 400ms);
        EXPECT_LE(t[i] - t[i - 1], 430ms);
    }
    // The cached picture with the cursor drawn again where the pointer is now.
    auto at = [&](int x, int y) { return enc.last.rgba[(std::size_t(y) * 64 + x) * 4]; };
    EXPECT_EQ(at(30, 20), 0);
    EXPECT_EQ(at(31, 22), 255);
    // Idle polling: 8 ms sleeps between 16 ms waits.
    EXPECT_GT(std::count(clock.sleeps.begin(), clock.sleeps.end(), 8ms), 50);
}

// A change after a still period whose picture the encoder's rate control skips twice: the kept
// picture goes again at each following pass, asking the duplication only for a newer change without
// waiting, until it is through; then the thread is idle again. Before, it waited for the keep-alive.
TEST_F(EncoderThread, SkippedChangeGoesAgainAtTheNextPassUntilThrough) {
    ::setenv("QLM_CAPTURE", "dxgi", 1);
    screen.trace = &enc.events;
    screen.script = {{DupStep::Frame}};
    int skips_left = 2;
    enc.skip = [&](const RgbaFrame& f) { return f.rgba[0] == 200 && skips_left-- > 0; };
    bool changed = false;
    clock.on_sleep = [&](ms now) {
        if (!changed && now >= 1000ms) {
            changed = true;
            screen.grey = 200;
            screen.script = {{DupStep::Frame}};
        }
    };
    run_for(1900ms);

    // The prime picture first, then the capturer, whose output the pointer is mapped through.
    ASSERT_GE(enc.events.size(), 3u);
    EXPECT_EQ(enc.events[1], "grab");
    EXPECT_EQ(enc.events[2], "open");

    const auto& ev = enc.events;
    const auto first = std::find_if(ev.begin(), ev.end(), [&, n = 0](const std::string& e) mutable {
        return e == "encode" && enc.greys[n++] == 200;
    });
    ASSERT_NE(first, ev.end()) << "the change was never encoded";
    const std::vector<std::string> owed(first, std::min(ev.end(), first + 7));
    EXPECT_EQ(owed, (std::vector<std::string>{"encode", "skipped", "poll", "encode", "skipped", "poll", "encode"}))
        << "the skipped change waited for the keep-alive";
    // Through: idle waits again, and nothing but the keep-alive repeats after it.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "poll"), 2);
    ASSERT_GT(ev.end() - first, 8);
    EXPECT_EQ(first[7], "wait");
}

TEST_F(EncoderThread, MonitorSwitchDropsCachedPicture) {
    ::setenv("QLM_CAPTURE", "dxgi", 1);
    screen.script = {{DupStep::Frame}};
    bool switched = false;
    clock.on_sleep = [&](ms now) {
        if (!switched && now >= 500ms) {
            switched = true;
            capture::SELECTED_MONITOR.store(1);
            capture::MON_GEN.fetch_add(1);
        }
        if (now >= 1500ms && now < 1540ms && screen.script.empty()) screen.script = {{DupStep::Frame}};
    };
    run_for(2000ms);
    capture::SELECTED_MONITOR.store(-1);
    EXPECT_TRUE(logged("switched capture to monitor index 1"));
    EXPECT_EQ(screen.duplications_opened, 2);
    // Sent: the first picture, its repeat at ~416, then nothing until the new capturer's picture.
    const auto& t = enc.encode_times;
    ASSERT_GE(t.size(), 3u);
    EXPECT_LT(t[1], 500ms);
    EXPECT_GE(t[2], 1500ms);
    EXPECT_GT(std::count(clock.sleeps.begin(), clock.sleeps.end(), 30ms), 10) << "no cached picture to repeat";
}

TEST_F(EncoderThread, DuplicationLossRefreshesAndFallsBackToGdi) {
    ::setenv("QLM_CAPTURE", "dxgi", 1);
    screen.script = {{DupStep::Frame}, {DupStep::Lost}};
    screen.duplication_fails = false;
    clock.on_sleep = [this](ms) { screen.duplication_fails = true; }; // the rebuild fails
    run_for(1000ms);
    EXPECT_TRUE(logged("DXGI capture lost (access lost); refreshing + rebuilding"));
    EXPECT_EQ(screen.duplications_opened, 2);
    EXPECT_NE(std::find(clock.sleeps.begin(), clock.sleeps.end(), 120ms), clock.sleeps.end());
    EXPECT_EQ(screen.grabs, 3) << "prime grab, refresh, keep-alive grab";
    EXPECT_GT(screen.monitor_grabs, 10) << "GDI from then on";
    // The keyframe flag set by the loss forces an IDR on the next picture.
    ASSERT_GE(enc.events.size(), 6u);
    EXPECT_EQ(count("idr"), 2);
}

TEST_F(EncoderThread, DuplicationUnavailableUsesGdi) {
    ::setenv("QLM_CAPTURE", "dxgi", 1);
    screen.duplication_fails = true;
    run_for(200ms);
    EXPECT_TRUE(logged("DXGI capture unavailable (no duplication here); using GDI (CPU) capture"));
    EXPECT_GT(screen.monitor_grabs, 3);
}

// ---- environment and ending ----------------------------------------------------------------------------

// QLM_CAPTURE "dxgi" and "gdi" (exactly) decide whatever the setting; otherwise the setting does.
TEST_F(EncoderThread, CaptureChoiceFollowsTheSettingUnlessTheVariableNamesOne) {
    struct Case {
        const char* value; // nullptr: unset
        bool accel, duplication;
    };
    for (const Case c : {Case{nullptr, true, true}, Case{nullptr, false, false}, Case{"dxgi", false, true},
                         Case{"dxgi", true, true}, Case{"gdi", true, false}, Case{"gdi", false, false},
                         Case{"DXGI", false, false}, Case{"dxgi ", false, false}, Case{"GDI", true, true},
                         Case{"", true, true}, Case{"", false, false}}) {
        const std::string what =
            std::string("'") + (c.value ? c.value : "(unset)") + "' accel " + (c.accel ? "on" : "off");
        screen.duplications_opened = 0;
        screen.monitor_grabs = 0;
        closed->store(false);
        clock = FakeClock{};
        if (c.value)
            ::setenv("QLM_CAPTURE", c.value, 1);
        else
            ::unsetenv("QLM_CAPTURE");
        EXPECT_EQ(codec::duplication_selected(c.accel), c.duplication) << what;
        profile.hardware_accel = c.accel;
        run_for(100ms);
        EXPECT_EQ(screen.duplications_opened > 0, c.duplication) << what;
        EXPECT_EQ(screen.monitor_grabs > 0, !c.duplication) << what;
    }
}

TEST(CodecFromEnv, ExactMatchTable) {
    for (auto [value, h264] : {std::pair{"jpeg", false}, std::pair{"mjpeg", false}, std::pair{"JPEG", true},
                               std::pair{"h264", true}, std::pair{"jpeg ", true}, std::pair{"", true}}) {
        ::setenv("QLM_CODEC", value, 1);
        EXPECT_EQ(codec::codec_from_env(), h264) << "'" << value << "'";
    }
    ::unsetenv("QLM_CODEC");
    EXPECT_TRUE(codec::codec_from_env());
}

TEST_F(EncoderThread, EndsAtTheSendAfterTheReceiverIsGone) {
    clock.on_sleep = [this](ms now) {
        if (now >= 330ms) tx->close();
    };
    run_for(10'000ms);
    EXPECT_LT(clock.elapsed(), 400ms);
    EXPECT_FALSE(closed->load());
    EXPECT_EQ(sent().size(), enc.encode_times.size() - 1) << "the last unit found the receiver gone";
}

// The track stamps each unit with these instants, so they must be when the picture was taken, whether
// the pass ran on time or the desktop kept still for a while.
TEST_F(EncoderThread, UnitsCarryTheInstantTheirPictureWasTaken) {
    ::setenv("QLM_CAPTURE", "dxgi", 1);
    screen.script = {{DupStep::Frame}, {DupStep::Frame}};
    for (int i = 0; i < 40; ++i)
        screen.script.push_back({DupStep::Nothing});
    screen.script.push_back({DupStep::Frame});
    run_for(1500ms);
    const auto units = sent_captured();
    ASSERT_GE(units.size(), 3u);
    ASSERT_EQ(units.size(), enc.encode_times.size());
    std::set<ms> gaps;
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].captured, clock.t0 + enc.encode_times[i]) << "unit " << i;
        if (i > 0) gaps.insert(enc.encode_times[i] - enc.encode_times[i - 1]);
    }
    EXPECT_GT(gaps.size(), 1u) << "pictures taken at uneven times";
}

TEST_F(EncoderThread, NoH264EncoderFallsBackToJpeg) {
    enc.fail_builds_from = 0;
    enc.fail_builds_count = 1000;
    keyframe->store(false);
    run_for(200ms);
    EXPECT_TRUE(logged("H.264 encoder unavailable (no encoder); falling back to MJPEG"));
    EXPECT_TRUE(logged("v1.0.78 streaming with MJPEG @ 4000 kbps, 30 fps target"));
    auto units = sent();
    ASSERT_GT(units.size(), 3u);
    for (auto& u : units) EXPECT_EQ(u.at(0), FRAME_TAG_JPEG);
    EXPECT_TRUE(keyframe->load()) << "the JPEG path never takes the flag";
}

TEST_F(EncoderThread, GdiFailuresPause) {
    screen.monitor_grab_fails = true;
    run_for(1000ms);
    EXPECT_TRUE(logged("capture error: capture failed: test"));
    EXPECT_EQ(clock.sleeps.front(), 300ms);
    EXPECT_TRUE(enc.encode_times.empty());
}

TEST_F(EncoderThread, ImpossibleProfileValuesAreGuarded) {
    for (float fps : {0.0f, -1.0f, std::nanf(""), INFINITY}) {
        enc = EncoderLog{};
        clock = FakeClock{};
        closed->store(false);
        target->store(1'000'000);
        profile.fps = fps;
        profile.frame_interval_ms = 0;
        clock.on_sleep = [this](ms) { target->store(4'000'000); };
        run_for(1500ms);
        ASSERT_FALSE(enc.events.empty());
        EXPECT_EQ(enc.events[0], "build 1000000@30") << fps;
        EXPECT_EQ(enc.events.back(), "encode");
        EXPECT_EQ(codec::interval_for(fps), 33u) << fps;
        for (ms s : clock.sleeps) EXPECT_GE(s, 1ms);
    }
    EXPECT_EQ(codec::interval_for(15.0f), 66u);
    EXPECT_EQ(codec::interval_for(0.5f), 2000u);
}

} // namespace
