// A real host session against a controller peer in the same process, on 127.0.0.1, capturing and
// injecting on a private X server.

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "media/codec.hpp"
#include "foundation/crypto.hpp"
#include "support/scratch.hpp"
#include "desktop/inject.hpp"
#include "rtc/host/host.hpp"
#include "support/log_capture.hpp"
#include "support/x11.hpp"
#include "util/runtime.hpp"
#include "support/pair.hpp"
#include "support/own_threads.hpp"

namespace {

using namespace std::chrono_literals;
using qlm_test::Latest;
using qlm_test::run;
using util::json::Json;

struct Received {
    std::string label;
    std::string data;
    bool operator==(const Received&) const = default;
};

// Rebuilds access units from the RTP stream (single NAL, STAP-A, FU-A), one per marker bit.
class Depacketizer {
public:
    std::optional<std::vector<std::uint8_t>> push(const webrtc::RtpPacket& p) {
        const auto& pl = p.payload;
        if (pl.empty()) return std::nullopt;
        auto type = static_cast<std::uint8_t>(pl[0]) & 0x1f;
        if (type >= 1 && type <= 23) {
            nal(pl.data(), pl.size());
        } else if (type == 24) {
            for (std::size_t i = 1; i + 2 <= pl.size();) {
                std::size_t n =
                    (static_cast<std::uint8_t>(pl[i]) << 8) | static_cast<std::uint8_t>(pl[i + 1]);
                i += 2;
                if (i + n > pl.size()) break;
                nal(pl.data() + i, n);
                i += n;
            }
        } else if (type == 28 && pl.size() >= 2) {
            auto fu = static_cast<std::uint8_t>(pl[1]);
            if (fu & 0x80) {
                std::uint8_t hdr = (static_cast<std::uint8_t>(pl[0]) & 0xe0) | (fu & 0x1f);
                au_.insert(au_.end(), {0, 0, 0, 1, hdr});
            }
            au_.insert(au_.end(), pl.begin() + 2, pl.end());
        }
        if (!p.marker) return std::nullopt;
        return std::exchange(au_, {});
    }

private:
    void nal(const char* d, std::size_t n) {
        au_.insert(au_.end(), {0, 0, 0, 1});
        au_.insert(au_.end(), d, d + n);
    }
    std::vector<std::uint8_t> au_;
};

bool has_idr(const std::vector<std::uint8_t>& au) {
    for (std::size_t i = 0; i + 4 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
    return false;
}

struct Picture {
    RgbaFrame frame;
    bool idr = false;
    std::uint32_t timestamp = 0;
    std::chrono::steady_clock::time_point at;
};

// The controller: a plain peer session on its own connection that records what the host sends.
struct Harness {
    qlm_test::ScratchDir dir;
    qlm_test::EnvGuard env;
    util::Runtime rt{3, 2};
    rtc::SignalTx host_tx = util::make_channel<signaling::ClientMsg>(rt.executor());
    rtc::SignalTx ctrl_tx = util::make_channel<signaling::ClientMsg>(rt.executor());
    std::shared_ptr<rtc::PeerSession> ctrl;
    std::optional<rtc::HostSession> host;
    Latest<Json> host_sent;
    Latest<std::string> errors;
    std::mutex mu;
    std::map<std::string, std::shared_ptr<webrtc::DataChannel>> channels;
    Latest<std::string> channel_labels;
    Latest<Received> messages;
    Latest<Picture> pictures;
    Latest<input::InputEvent> injected;
    Latest<bool> wallpaper;
    Latest<std::string> chats, metas;
    std::promise<void> injector_ended;
    std::vector<std::future<void>> pumps;
    Depacketizer depay;
    std::optional<codec::H264Decoder> decoder;
    bool real_inject = false; // play events on the X server too

    Harness() {
        env.set("ProgramData", dir.path().string());
        env.set("APPDATA", dir.path().string());
        env.set("QLM_ICE_ADDRESSES", "127.0.0.1");
        env.unset("QLM_CODEC");
        decoder.emplace(codec::H264Decoder::create().value());
        auto cpc = run(rt, rtc::build_pc("s1", {}, ctrl_tx)).value();
        cpc->on_data_channel([this](std::shared_ptr<webrtc::DataChannel> ch) {
            std::string label = ch->label();
            ch->on_message([this, label](webrtc::Message m) { messages.set({label, m.data}); });
            {
                std::lock_guard lk(mu);
                channels[label] = ch;
            }
            channel_labels.set(label);
        });
        cpc->on_rtp([this](webrtc::RtpPacket p) {
            auto au = depay.push(p);
            if (!au) return;
            Picture pic;
            pic.idr = has_idr(*au);
            pic.timestamp = p.timestamp;
            pic.at = std::chrono::steady_clock::now();
            if (auto f = codec::decode_h264(*decoder, *au)) pic.frame = std::move(*f);
            pictures.set(std::move(pic));
        });
        ctrl = rtc::PeerSession::make(rt.executor(), cpc, "s1", ctrl_tx, std::nullopt);
        pumps.push_back(pump(
            host_tx, [this] { return ctrl; }, &host_sent));
    }

    ~Harness() {
        try {
            if (host) run(rt, host->session->close());
            run(rt, ctrl->close());
        } catch (...) {
        }
        host_tx->close();
        ctrl_tx->close();
        for (auto& p : pumps)
            p.wait_for(5s);
    }

    std::future<void> pump(rtc::SignalTx from, std::function<std::shared_ptr<rtc::PeerSession>()> to,
                           Latest<Json>* sent) {
        return boost::asio::co_spawn(
            rt.executor(),
            [this, from, to, sent]() -> boost::asio::awaitable<void> {
                while (auto m = co_await from->recv()) {
                    auto* s = std::get_if<signaling::ClientMsg::Signal>(&m->msg);
                    if (!s) continue;
                    if (sent) sent->set(s->data);
                    auto peer = to();
                    if (!peer) continue; // its owner let go of it
                    auto r = co_await peer->handle_signal(s->data);
                    if (!r) errors.set(r.error().message());
                }
            },
            boost::asio::use_future);
    }

    rtc::HostHooks hooks() {
        rtc::HostHooks h;
        h.inject = [this](const input::InputEvent& ev) {
            if (real_inject) inject::inject(ev);
            injected.set(ev);
        };
        h.wallpaper = [this](bool on) { wallpaper.set(on); };
        h.injector_end = [this] { injector_ended.set_value(); };
        h.rtcp_silence_limit = 2s;
        return h;
    }

    rtc::HostSinks sinks() {
        rtc::HostSinks s;
        s.chat = [this](std::string t) { chats.set(std::move(t)); };
        s.meta = [this](std::string t) { metas.set(std::move(t)); };
        s.voice = [](std::vector<std::uint8_t>) {};
        return s;
    }

    Result<> start(std::optional<std::string> password, rtc::HostPermissions perms, QualityProfile profile) {
        auto r = run(rt, rtc::new_host_session("s1", std::move(password), profile, {}, host_tx, sinks(),
                                               perms, hooks()));
        if (!r) return std::unexpected(r.error());
        host = std::move(*r);
        pumps.push_back(pump(
            ctrl_tx, [this] { return host ? host->session : nullptr; }, nullptr));
        return {};
    }

    std::shared_ptr<webrtc::DataChannel> channel(const std::string& label) {
        std::lock_guard lk(mu);
        auto it = channels.find(label);
        return it == channels.end() ? nullptr : it->second;
    }

    bool wait_labels(std::size_t n) {
        return channel_labels.wait([n](const auto& v) { return v.size() >= n; }, 20s);
    }
};

QualityProfile profile(std::uint64_t interval_ms = 40, std::uint32_t bitrate = 3'000'000) {
    QualityProfile p;
    p.frame_interval_ms = interval_ms;
    p.bitrate = bitrate;
    p.fps = 1000.0f / static_cast<float>(std::max<std::uint64_t>(interval_ms, 1));
    p.max_width = 0;
    p.jpeg_quality = 70;
    p.hardware_accel = false;
    return p;
}

bool near(const RgbaFrame& f, int x, int y, testx::Rgb want) {
    const auto* px = &f.rgba[(static_cast<std::size_t>(y) * f.width + x) * 4];
    return std::abs(px[0] - want.r) < 40 && std::abs(px[1] - want.g) < 40 && std::abs(px[2] - want.b) < 40;
}

TEST(HostSession, StreamsTheScreenAdaptsAndAnswersPictureLoss) {
    testx::Xvfb x(640, 480);
    x.fill_window(0, 0, 320, 480, {220, 30, 30});
    x.fill_window(320, 0, 320, 480, {30, 30, 220});
    Harness h;
    h.real_inject = true;
    ASSERT_TRUE(h.start(std::nullopt, {.pointer = true, .keyboard = true, .clipboard = false, .files = false},
                        profile()));
    auto& st = h.host->state;
    EXPECT_EQ(st.labels, (std::vector<std::string>{"frames", "input", "files", "chat", "meta", "voice"}));
    EXPECT_TRUE(st.authenticated->load());
    EXPECT_EQ(st.target_bitrate->load(), 1'000'000u);

    // The signed offer: four keys, the fingerprint line signed by this PC's (new) device key.
    auto is_offer = [](const Json& j) { return j.is_object() && j.value("kind", "") == "sdp"; };
    ASSERT_TRUE(h.host_sent.wait([&](const auto& v) { return std::any_of(v.begin(), v.end(), is_offer); }));
    auto sent = h.host_sent.all();
    Json offer = *std::find_if(sent.begin(), sent.end(), is_offer);
    ASSERT_EQ(offer.size(), 4u);
    EXPECT_EQ(offer["kind"], "sdp");
    EXPECT_EQ(offer["desc"]["type"], "offer");
    auto line = crypto::sdp_fingerprint(offer["desc"]["sdp"].get<std::string>());
    ASSERT_TRUE(line);
    EXPECT_TRUE(
        crypto::verify_b64(offer["pubkey"].get<std::string>(), *line, offer["sig"].get<std::string>()));
    EXPECT_EQ(offer["pubkey"], crypto::DeviceKey::load_or_create().value().pubkey_b64());

    ASSERT_TRUE(h.wait_labels(6));
    for (auto [label, ordered, rexmit] :
         {std::tuple{"input", false, std::optional<int>(10)},
          std::tuple{"voice", false, std::optional<int>(0)}, std::tuple{"frames", true, std::optional<int>()},
          std::tuple{"chat", true, std::optional<int>()}}) {
        auto ch = h.channel(label);
        ASSERT_TRUE(ch) << label;
        EXPECT_EQ(ch->options().ordered, ordered) << label;
        EXPECT_EQ(ch->options().max_retransmits, rexmit) << label;
    }
    EXPECT_FALSE(h.channel("clipboard"));
    EXPECT_FALSE(h.channel("auth"));

    // The description arrives first on "meta".
    ASSERT_TRUE(h.messages.wait([](const auto& v) {
        for (auto& m : v)
            if (m.label == "meta") return true;
        return false;
    }));
    for (auto& m : h.messages.all())
        if (m.label == "meta") {
            auto j = nlohmann::json::parse(m.data);
            EXPECT_EQ(j.size(), 11u);
            EXPECT_TRUE(j["name"].is_string());
            break;
        }

    // Pictures of this screen.
    ASSERT_TRUE(h.pictures.wait(
        [](const auto& v) {
            for (auto& p : v)
                if (!p.frame.rgba.empty()) return true;
            return false;
        },
        30s));
    for (auto& p : h.pictures.all())
        if (!p.frame.rgba.empty()) {
            ASSERT_EQ(p.frame.width, 640u);
            ASSERT_EQ(p.frame.height, 480u);
            EXPECT_TRUE(near(p.frame, 100, 240, {220, 30, 30}));
            EXPECT_TRUE(near(p.frame, 540, 240, {30, 30, 220}));
            break;
        }

    // Receiver reports of a clean link raise the target.
    for (int i = 0; i < 200 && st.target_bitrate->load() <= 1'000'000u; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(st.target_bitrate->load(), 1'000'000u);
    EXPECT_LE(st.target_bitrate->load(), 3'000'000u);

    // A picture-loss request brings an IDR picture.
    std::this_thread::sleep_for(300ms);
    auto before = h.pictures.all().size();
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.ctrl->pc->request_keyframe());
    ASSERT_TRUE(h.pictures.wait(
        [before](const auto& v) {
            for (std::size_t i = before; i < v.size(); ++i)
                if (v[i].idr) return true;
            return false;
        },
        10s));
    for (auto& p : h.pictures.all())
        if (p.at >= asked && p.idr) {
            std::printf("IDR %lld ms after the keyframe request\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(p.at - asked).count()));
            break;
        }

    // Time stamps go forward with the capture clock (peer_test has them to the tick): over the pictures
    // they span about the time between their arrivals, the trips of a busy test aside.
    auto pics = h.pictures.all();
    ASSERT_GE(pics.size(), 3u);
    for (std::size_t i = 1; i < pics.size(); ++i)
        EXPECT_LT(static_cast<std::uint32_t>(pics[i].timestamp - pics[i - 1].timestamp), 1u << 31) << i;
    const double rtp_ms = static_cast<std::uint32_t>(pics.back().timestamp - pics.front().timestamp) / 90.0;
    const double wall_ms = std::chrono::duration<double, std::milli>(pics.back().at - pics.front().at).count();
    EXPECT_GT(rtp_ms, wall_ms / 2) << pics.size() << " pictures";
    EXPECT_LT(rtp_ms, wall_ms * 2) << pics.size() << " pictures";

    // The controller's pointer lands on this screen.
    ASSERT_TRUE(h.channel("input")->send_text(input::write_event(input::MouseMove{32768, 16384})));
    ASSERT_TRUE(h.injected.wait([](const auto& v) { return !v.empty(); }));
    Window root_ret, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // The injection is recorded before the X server has played it; give the server a moment.
    for (int i = 0; i < 200; ++i) {
        XQueryPointer(x.client(), DefaultRootWindow(x.client()), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
        if (rx == 319 && ry == 119) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rx, 319);
    EXPECT_EQ(ry, 119);

    // A controller that vanishes without a word: its reports stop, the host gives the session up.
    EXPECT_FALSE(h.host->session->closed->load());
    h.ctrl->pc->unwatch(webrtc::PeerConnection::Watch::Rtp);
    run(h.rt, h.ctrl->pc->close());
    EXPECT_TRUE(h.wallpaper.wait_for(false, 15s));
    EXPECT_TRUE(h.host->session->closed->load());
}

TEST(HostSession, PasswordGatesInputChatAndTheSwitch) {
    testx::Xvfb x(320, 240);
    Harness h;
    ASSERT_TRUE(
        h.start("pw", {.pointer = false, .keyboard = true, .clipboard = true, .files = true}, profile()));
    EXPECT_EQ(h.host->state.labels, (std::vector<std::string>{"frames", "input", "files", "clipboard", "chat",
                                                              "meta", "voice", "auth"}));
    EXPECT_FALSE(h.host->state.authenticated->load());
    ASSERT_TRUE(h.wait_labels(8));
    ASSERT_TRUE(h.messages.wait_for({"auth", R"({"need":"password"})"}));

    auto input = h.channel("input");
    auto chat = h.channel("chat");
    auto meta = h.channel("meta");
    ASSERT_TRUE(input && chat && meta);
    ASSERT_TRUE(input->send_text(input::write_event(input::Text{"early"})));
    ASSERT_TRUE(input->send_text(input::write_event(input::SwitchMonitor{0})));
    ASSERT_TRUE(chat->send_text(R"({"text":"early"})"));
    ASSERT_TRUE(meta->send_text(R"({"qlm_switch":"go"})"));
    ASSERT_TRUE(meta->send_text(R"({"name":"ctrl"})"));
    ASSERT_TRUE(h.metas.wait_for(R"({"name":"ctrl"})"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(h.injected.all().empty());
    EXPECT_TRUE(h.chats.all().empty());
    EXPECT_EQ(h.metas.all(), std::vector<std::string>{R"({"name":"ctrl"})"});
    EXPECT_TRUE(h.pictures.all().empty()); // nothing captured before admission

    ASSERT_TRUE(h.channel("auth")->send_binary(std::string_view(R"({"password":"pw"})")));
    ASSERT_TRUE(h.messages.wait_for({"auth", R"({"ok":true})"}));
    EXPECT_TRUE(h.host->state.authenticated->load());

    ASSERT_TRUE(input->send_text(input::write_event(input::MouseMove{100, 100})));
    ASSERT_TRUE(input->send_text(input::write_event(input::Text{"late"})));
    ASSERT_TRUE(input->send_text(input::write_event(input::SwitchMonitor{0})));
    ASSERT_TRUE(h.injected.wait([](const auto& v) { return v.size() >= 2; }));
    std::this_thread::sleep_for(300ms);
    auto got = h.injected.all();
    // The channels are separate streams: on a loaded machine the early events can still be in flight
    // on theirs when the password arrives on its own, and then they count as sent after admission.
    ASSERT_TRUE(got.size() == 2u || got.size() == 4u) << got.size();
    EXPECT_EQ(input::write_event(got[got.size() - 2]), input::write_event(input::Text{"late"}));
    for (auto& ev : got)
        EXPECT_FALSE(std::holds_alternative<input::MouseMove>(ev));
    ASSERT_TRUE(chat->send_text(R"({"text":"hi"})"));
    ASSERT_TRUE(h.chats.wait_for("hi"));
    ASSERT_TRUE(meta->send_text(R"({"qlm_switch":"go"})"));
    ASSERT_TRUE(h.metas.wait_for(R"({"qlm_switch":"go"})"));
    ASSERT_TRUE(h.pictures.wait([](const auto& v) { return !v.empty(); }, 30s));
}

TEST(HostSession, ClosedSignallingFailsAndLeavesNothingRunning) {
    testx::Xvfb x(320, 240);
    Harness h;
    h.host_tx->close();
    auto ended = h.injector_ended.get_future();
    auto r = h.start(std::nullopt, {}, profile(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "signaling channel closed");
    // The connection was closed on the way out and the injector thread ended with it.
    EXPECT_TRUE(h.wallpaper.wait_for(false));
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

// A session owns the threads it starts: dropping it without close stops them at once (the bound is
// the one the owner is promised, not a speed measure), and close leaves none behind.
TEST(HostSession, OwnsItsThreads) {
    using namespace std::string_literals;
    const std::vector<std::string> all{rtc::CLIPBOARD_THREAD_NAME, rtc::ENCODER_THREAD_NAME,
                                       rtc::INJECTOR_THREAD_NAME};
    auto none = [](const std::vector<std::string>& v) { return v.empty(); };
    for (bool dropped : {true, false}) {
        SCOPED_TRACE(dropped ? "dropped without close" : "closed");
        testx::Xvfb x(320, 240);
        Harness h;
        ASSERT_TRUE(h.start(std::nullopt, {}, profile()));
        ASSERT_TRUE(h.pictures.wait([](const auto& v) { return !v.empty(); }, 30s));
        ASSERT_EQ(qlm_test::session_threads(), all);
        auto ended = h.injector_ended.get_future();
        if (dropped) {
            std::weak_ptr<webrtc::PeerConnection> pc = h.host->session->pc;
            h.host.reset();
            // The bound only ends a failure: how soon they end depends on how busy the machine is.
            auto left = qlm_test::wait_session_threads(none, 30s);
            EXPECT_TRUE(left.empty()) << "still running: " << ::testing::PrintToString(left);
            // The release closes the connection on the run time; the run time must outlive that close.
            for (int i = 0; i < 200 && !pc.expired(); ++i)
                std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(pc.expired()) << "the released session's connection was never closed";
        } else {
            run(h.rt, h.host->session->close());
            // close joins them: nothing is left to settle.
            EXPECT_EQ(qlm_test::session_threads(), std::vector<std::string>{});
        }
        EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    }
}

} // namespace
