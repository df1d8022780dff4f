// A controller session against a real host session in the same process, on 127.0.0.1. The host's
// encoder is a synthetic one, so the picture is known and a keyframe comes only when asked for.

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "media/codec.hpp"
#include "support/scratch.hpp"
#include "rtc/auth.hpp"
#include "rtc/controller/controller.hpp"
#include "rtc/host/host.hpp"
#include "support/log_capture.hpp"
#include "support/x11.hpp"
#include "util/runtime.hpp"
#include "support/pair.hpp"
#include "support/own_threads.hpp"

// Last: its macros must not reach the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qlm_test::Latest;
using qlm_test::run;
using util::json::Json;

struct Colour {
    std::uint8_t r, g, b;
};

RgbaFrame solid(Colour c, std::uint32_t w = 320, std::uint32_t h = 240) {
    RgbaFrame f;
    f.width = w;
    f.height = h;
    f.rgba.resize(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
        f.rgba[i] = c.r;
        f.rgba[i + 1] = c.g;
        f.rgba[i + 2] = c.b;
        f.rgba[i + 3] = 255;
    }
    return f;
}

bool looks_like(const RgbaFrame& f, Colour c) {
    if (f.width == 0 || f.rgba.size() < 4) return false;
    const auto* px = &f.rgba[(std::size_t(f.height / 2) * f.width + f.width / 2) * 4];
    return std::abs(px[0] - c.r) < 30 && std::abs(px[1] - c.g) < 30 && std::abs(px[2] - c.b) < 30;
}

// Encodes a solid picture every 40 ms once the controller is admitted; an IDR only at the start and on
// the host's keyframe request, whose times it records.
struct SyntheticEncoder {
    std::atomic<std::uint32_t> colour{0xDC1E1E};
    Latest<Clock::time_point> requests;
    std::atomic<int> running{0};
    std::atomic<bool> paused{false}; // the host goes on, but sends no picture

    // The thread sends into the run time's channels: it must be gone before the run time is.
    void wait_stopped() {
        for (int i = 0; i < 200 && running.load() > 0; ++i)
            std::this_thread::sleep_for(10ms);
    }

    // Without `injected` the host plays the events back on the X display.
    rtc::HostHooks hooks(Latest<input::InputEvent>* injected) {
        rtc::HostHooks h;
        if (injected) h.inject = [injected](const input::InputEvent& ev) { injected->set(ev); };
        h.wallpaper = [](bool) {};
        h.start_encoder = [this](util::ChannelPtr<CapturedUnit> tx, rtc::Flag closed, rtc::Flag authenticated,
                                 QualityProfile, std::shared_ptr<std::atomic<std::uint32_t>>,
                                 rtc::Flag keyframe) {
            ++running;
            std::thread([this, tx, closed, authenticated, keyframe] {
                auto enc = codec::build_encoder(2'000'000, 25.0f);
                bool first = true;
                while (!closed->load() && enc) {
                    std::this_thread::sleep_for(40ms);
                    if (!authenticated->load() || paused.load()) continue;
                    bool asked = keyframe->exchange(false);
                    if (asked && !first) requests.set(Clock::now());
                    if (asked || first) enc->force_idr();
                    first = false;
                    auto c = colour.load();
                    auto f =
                        enc->encode(solid({std::uint8_t(c >> 16), std::uint8_t(c >> 8), std::uint8_t(c)}));
                    if (f && !tx->send(CapturedUnit{std::move(*f), Clock::now()})) break;
                }
                tx->close();
                --running;
            }).detach();
        };
        return h;
    }
};

struct Pair {
    qlm_test::ScratchDir dir;
    qlm_test::EnvGuard env;
    util::Runtime rt{3, 2};
    rtc::SignalTx host_tx = util::make_channel<signaling::ClientMsg>(rt.executor());
    rtc::SignalTx ctrl_tx = util::make_channel<signaling::ClientMsg>(rt.executor());
    std::optional<rtc::HostSession> host;
    std::shared_ptr<rtc::PeerSession> ctrl;
    SyntheticEncoder encoder;
    Latest<input::InputEvent> injected;
    Latest<std::string> host_metas, ctrl_metas, errors;
    FrameSlot frame;
    std::atomic<int> repaints{0};
    util::ChannelPtr<input::InputEvent> input = util::make_channel<input::InputEvent>(rt.executor());
    std::atomic<int> drop{0};
    std::chrono::milliseconds rtp_silence_limit{10s};
    std::vector<std::future<void>> pumps;

    Pair() {
        env.set("ProgramData", dir.path().string());
        env.set("APPDATA", dir.path().string());
        env.set("QLM_ICE_ADDRESSES", "127.0.0.1");
        env.unset("QLM_AUTOINPUT");
        env.unset("QLM_SEND_FILE");
        env.unset("QLM_CHAT_SEND");
    }
    ~Pair() {
        try {
            if (ctrl) run(rt, ctrl->close());
            if (host) run(rt, host->session->close());
        } catch (...) {
        }
        encoder.wait_stopped();
        host_tx->close();
        ctrl_tx->close();
        for (auto& p : pumps)
            p.wait_for(5s);
    }

    std::future<void> pump(rtc::SignalTx from, std::function<std::shared_ptr<rtc::PeerSession>()> to) {
        return boost::asio::co_spawn(
            rt.executor(),
            [this, from, to]() -> boost::asio::awaitable<void> {
                while (auto m = co_await from->recv()) {
                    auto* s = std::get_if<signaling::ClientMsg::Signal>(&m->msg);
                    if (!s) continue;
                    auto r = co_await to()->handle_signal(s->data);
                    if (!r) errors.set(r.error().message());
                }
            },
            boost::asio::use_future);
    }

    void start(std::optional<std::string> password, bool real_inject = false) {
        rtc::ControllerOptions opts;
        opts.rtp_filter = [this](const webrtc::RtpPacket&) {
            for (int d = drop.load(); d > 0;)
                if (drop.compare_exchange_weak(d, d - 1)) return false;
            return true;
        };
        opts.rtp_silence_limit = rtp_silence_limit;
        ctrl =
            run(rt, rtc::new_controller(
                        "s1", rtc::HostVerify{rtc::RegisteredKey::NotRegistered{}, 42}, {}, ctrl_tx, frame,
                        [this] { ++repaints; }, input, [](std::string) {}, [](std::vector<std::uint8_t>) {},
                        [this](std::string t) { ctrl_metas.set(std::move(t)); }, opts))
                .value();
        pumps.push_back(pump(ctrl_tx, [this] { return host->session; }));
        rtc::HostSinks sinks;
        sinks.meta = [this](std::string t) { host_metas.set(std::move(t)); };
        sinks.chat = [](std::string) {};
        sinks.voice = [](std::vector<std::uint8_t>) {};
        QualityProfile profile{};
        profile.frame_interval_ms = 40;
        profile.bitrate = 2'000'000;
        profile.fps = 25;
        host =
            run(rt,
                rtc::new_host_session("s1", std::move(password), profile, {}, host_tx, sinks,
                                      {.pointer = true, .keyboard = true, .clipboard = false, .files = true},
                                      encoder.hooks(real_inject ? nullptr : &injected)))
                .value();
        pumps.push_back(pump(host_tx, [this] { return ctrl; }));
    }

    bool wait_picture(Colour c, std::chrono::milliseconds limit = 15s) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (frame.read([&](const std::optional<RgbaFrame>& f) { return f && looks_like(*f, c); }))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

bool has_line_starting(qlm_test::LogCapture& log, const std::string& prefix) {
    for (const auto& l : log.lines())
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(ControllerSession, AnswersVerifiesAuthenticatesRendersAndForwardsInput) {
    qlm_test::LogCapture log("quillmaren::rtc");
    Pair p;
    p.env.set("QLM_PASSWORD", "s3cret");
    // Right after construction nothing is announced yet.
    p.start("s3cret");
    EXPECT_FALSE(p.ctrl->chat_gate);
    EXPECT_FALSE(p.ctrl->voice_gate);

    ASSERT_TRUE(p.wait_picture({0xDC, 0x1E, 0x1E})) << "no picture of the host's screen";
    EXPECT_TRUE(p.host->state.authenticated->load());
    EXPECT_FALSE(p.ctrl->need_password->load());
    EXPECT_GT(p.repaints.load(), 0);
    EXPECT_TRUE(p.errors.all().empty());
    EXPECT_TRUE(p.ctrl->files->get());
    EXPECT_TRUE(p.ctrl->chat->get());
    EXPECT_TRUE(p.ctrl->meta->get());
    EXPECT_TRUE(p.ctrl->voice->get());
    EXPECT_TRUE(p.ctrl->auth->get());
    EXPECT_TRUE(log.has("info authenticated with host"));
    EXPECT_TRUE(log.has("info video track received \u2014 rendering"));
    // Each side's description reached the other once.
    EXPECT_TRUE(p.host_metas.wait([](const auto& v) { return !v.empty(); }, 5s));
    EXPECT_TRUE(p.ctrl_metas.wait([](const auto& v) { return !v.empty(); }, 5s));
    // Nothing logged the password.
    for (const auto& l : log.lines())
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;

    // Input: moves collapse, the rest goes through in order.
    auto before = rtc::INPUT_SENT.load();
    p.input->send(input::MouseMove{100, 200});
    p.input->send(input::Text{"hello"});
    p.input->send(input::MouseButton{0, true});
    p.input->send(input::MouseButton{0, false});
    ASSERT_TRUE(p.injected.wait_for(input::MouseButton{0, false}));
    auto got = p.injected.all();
    EXPECT_NE(std::find(got.begin(), got.end(), input::InputEvent{input::Text{"hello"}}), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), input::InputEvent{input::MouseMove{100, 200}}), got.end());
    EXPECT_GE(rtc::INPUT_SENT.load() - before, 4u);

    // A run of lost packets: the broken unit is dropped, a PLI goes out, the keyframe heals the picture.
    p.encoder.colour = 0x1EC81E;
    auto lost_at = Clock::now();
    p.drop = 3;
    ASSERT_TRUE(p.encoder.requests.wait([](const auto& v) { return !v.empty(); }, 5s))
        << "no keyframe request";
    EXPECT_LT(p.encoder.requests.all().front() - lost_at, 1500ms);
    EXPECT_TRUE(p.wait_picture({0x1E, 0xC8, 0x1E}));

    // The statistics line, with the drop in it.
    auto stats_until = Clock::now() + 8s;
    while (Clock::now() < stats_until && !has_line_starting(log, "info video rx: "))
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(has_line_starting(log, "info video rx: "));
    bool dropped_seen = false;
    for (int i = 0; i < 80 && !dropped_seen; ++i) {
        for (const auto& l : log.lines())
            if (l.rfind("info video rx: ", 0) == 0 && l.find(", 0 dropped") == std::string::npos)
                dropped_seen = true;
        if (!dropped_seen) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(dropped_seen);
}

TEST(ControllerSession, PasswordDemandWithoutPasswordRaisesTheFlag) {
    Pair p;
    p.env.unset("QLM_PASSWORD");
    p.start("pw");
    auto until = Clock::now() + 15s;
    while (Clock::now() < until && !p.ctrl->need_password->load())
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(p.ctrl->need_password->load());
    EXPECT_GT(p.repaints.load(), 0);
    EXPECT_FALSE(p.host->state.authenticated->load());

    // The user's answer admits the controller and the picture follows.
    auto fifo = boost::asio::make_strand(p.rt.executor());
    rtc::submit_password(fifo, p.ctrl->auth, *p.ctrl->need_password, "pw");
    EXPECT_TRUE(p.wait_picture({0xDC, 0x1E, 0x1E}));
    EXPECT_TRUE(p.host->state.authenticated->load());
    EXPECT_FALSE(p.ctrl->need_password->load());
}

// The host holds its picture back until the password comes, so the track that arrived with its offer
// delivers nothing: it still says it was received, and its statistics report the zeros every period.
TEST(ControllerSession, ASilentTrackStillReports) {
    qlm_test::LogCapture log("quillmaren::rtc");
    Pair p;
    p.env.unset("QLM_PASSWORD");
    p.start("pw");
    const std::string zeros = "info video rx: 0 pkts (0 reordered), 0 AUs decoded, 0 dropped | input sent: ";
    auto until = Clock::now() + 20s;
    while (Clock::now() < until && !has_line_starting(log, zeros))
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(has_line_starting(log, zeros));
    EXPECT_TRUE(log.has("info video track received \u2014 rendering"));
}

// The stack never notices a host that stops sending; the silence watch does, but a password prompt
// (the host holds the picture back) is not silence.
TEST(ControllerSession, APictureThatStopsFailsTheConnectionButAPasswordPromptDoesNot) {
    Pair p;
    p.env.unset("QLM_PASSWORD");
    p.rtp_silence_limit = 1500ms;
    p.start("pw");
    auto until = Clock::now() + 15s;
    while (Clock::now() < until && !p.ctrl->need_password->load())
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(p.ctrl->need_password->load());
    std::this_thread::sleep_for(2 * p.rtp_silence_limit);
    EXPECT_EQ(p.ctrl->pc->state(), webrtc::ConnectionState::Connected);

    p.ctrl->submit_password("pw");
    EXPECT_FALSE(p.ctrl->need_password->load());
    ASSERT_TRUE(p.wait_picture({0xDC, 0x1E, 0x1E}));

    p.encoder.paused = true;
    until = Clock::now() + 10s;
    while (Clock::now() < until && p.ctrl->pc->state() != webrtc::ConnectionState::Failed)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(p.ctrl->pc->state(), webrtc::ConnectionState::Failed);
}

// A clean close shuts "frames" first: the watch ends with it, and the end is no silence.
TEST(ControllerSession, AHostThatClosesCleanlyIsNotTakenForSilence) {
    qlm_test::LogCapture log("quillmaren::webrtc");
    Pair p;
    p.rtp_silence_limit = 1500ms;
    p.start(std::nullopt);
    ASSERT_TRUE(p.wait_picture({0xDC, 0x1E, 0x1E}));
    run(p.rt, p.host->session->close());
    std::this_thread::sleep_for(3 * p.rtp_silence_limit);
    EXPECT_EQ(p.ctrl->pc->state(), webrtc::ConnectionState::Closed);
    EXPECT_FALSE(log.has("warning no RTP from the peer: connection failed"));
}

TEST(ControllerSession, SyntheticInputMovesTheHostsPointer) {
    testx::Xvfb x(640, 480);
    x.warp_pointer(5, 5);
    Pair p;
    p.env.set("QLM_AUTOINPUT", "");
    // A host without a password: with one, the synthetic move would arrive before the admission.
    p.start(std::nullopt, true);
    ASSERT_TRUE(p.wait_picture({0xDC, 0x1E, 0x1E}));
    auto where = [&] {
        Window root, child;
        int rx = 0, ry = 0, wx, wy;
        unsigned mask;
        XQueryPointer(x.client(), DefaultRootWindow(x.client()), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return std::pair{rx, ry};
    };
    // The synthetic move goes to the middle of the monitor; a pumped one follows it.
    auto until = Clock::now() + 10s;
    while (Clock::now() < until && std::abs(where().first - 320) > 2)
        std::this_thread::sleep_for(20ms);
    EXPECT_NEAR(where().first, 320, 2);
    EXPECT_NEAR(where().second, 240, 2);
    p.input->send(input::MouseMove{16384, 49152});
    until = Clock::now() + 10s;
    while (Clock::now() < until && std::abs(where().first - 160) > 2)
        std::this_thread::sleep_for(20ms);
    EXPECT_NEAR(where().first, 160, 2);
    EXPECT_NEAR(where().second, 360, 2);
}

TEST(ControllerSession, ReleasedWithoutCloseEndsItsSession) {
    Pair p;
    p.env.set("QLM_PASSWORD", "pw");
    p.start("pw");
    ASSERT_TRUE(p.wait_picture({0xDC, 0x1E, 0x1E}));
    auto closed = p.ctrl->closed;
    std::weak_ptr<webrtc::PeerConnection> pc = p.ctrl->pc;
    p.ctrl.reset(); // the owner lets go without close
    EXPECT_TRUE(closed->load());
    // The connection closes and every task lets go of it (the keyframe requester held it).
    for (int i = 0; i < 250 && !pc.expired(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(pc.expired());
    // The decoder thread went with it (the host, still open, may keep its injector).
    auto no_decoder = [](const std::vector<std::string>& v) {
        return std::find(v.begin(), v.end(), rtc::DECODER_THREAD_NAME) == v.end();
    };
    EXPECT_TRUE(no_decoder(qlm_test::wait_session_threads(no_decoder, 5s)));
}

TEST(ControllerSession, ClosedSessionsLeaveNoThreadOfTheirOwn) {
    Pair p;
    p.start(std::nullopt);
    ASSERT_TRUE(p.wait_picture({0xDC, 0x1E, 0x1E}));
    EXPECT_EQ(qlm_test::session_threads(),
              (std::vector<std::string>{rtc::DECODER_THREAD_NAME, rtc::INJECTOR_THREAD_NAME}));
    run(p.rt, p.ctrl->close());
    run(p.rt, p.host->session->close());
    // Both closes join what they own, so the list is empty at once; the wait only guards the read.
    EXPECT_EQ(qlm_test::wait_session_threads([](const auto& v) { return v.empty(); }, 2s),
              std::vector<std::string>{});
}

TEST(ControllerSession, FailedBuildClosesTheInputQueue) {
    qlm_test::EnvGuard env;
    env.set("QLM_ICE_ADDRESSES", "127.0.0.1");
    util::Runtime rt{2, 1};
    auto input = util::make_channel<input::InputEvent>(rt.executor());
    auto tx = util::make_channel<signaling::ClientMsg>(rt.executor());
    std::vector<Json> ice = {util::json::parse_strict(R"({"urls":["stun:127.0.0.1:3478?x"]})").value()};
    auto r = run(rt, rtc::new_controller("s1", rtc::HostVerify{rtc::RegisteredKey::LookupFailed{}, 1}, ice,
                                         tx, FrameSlot{}, [] {}, input, {}, {}, {}));
    if (r) {
        // This stack accepted the list; the failure path cannot be shown with it.
        run(rt, (*r)->close());
        GTEST_SKIP() << "ICE list accepted";
    }
    EXPECT_FALSE(input->send(input::Scroll{1}));
}

} // namespace
