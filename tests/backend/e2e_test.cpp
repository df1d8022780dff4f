// Two GUI backends in one process, each with the real ID service client, sessions and audio, holding
// real sessions with each other through our rendezvous server on loopback. Only the window and
// wallpaper seams are recording fakes, and the audio engines are wrapped to count what they are fed.
// The host's screen is an X server of its own showing four coloured blocks; sound goes through the
// null sinks of the private PulseAudio.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/backend.hpp"
#include "foundation/crypto.hpp"
#include "support/rendezvous.hpp"
#include "support/scratch.hpp"
#include "support/x11.hpp"
#include "util/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using backend::CallPhase;
using backend::UiShared;
namespace cmd = backend::cmd;

constexpr int W = 640;
constexpr int H = 480;

const std::vector<testx::Block> BLOCKS = testx::quadrant_blocks(W, H);

// Polls `pred` every 20 ms for at most `limit`.
template <class Pred> bool eventually(Pred&& pred, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What one backend's seams saw. Shared with the fakes, so a late call from a session thread lands in
// live memory.
struct Seen {
    std::mutex mu;
    std::vector<bool> wallpaper;
    std::atomic<int> repaints{0}, wakes{0}, restores{0};
    // Samples fed to the voice engine and the remote-sound playback; engines running now.
    std::atomic<std::uint64_t> voice_fed{0}, playback_fed{0}, loopback_frames{0};
    std::atomic<std::uint64_t> loopback_fed{0}; // a capture is never fed: stays 0
    std::atomic<int> voice_running{0}, playback_running{0}, loopback_running{0};
    std::atomic<int> loopback_starts{0};

    std::vector<bool> wallpaper_calls() {
        std::lock_guard lk(mu);
        return wallpaper;
    }
};

// A real engine that counts the samples fed to it and whether it still runs.
class Counting final : public backend::Sound {
public:
    Counting(backend::SoundPtr inner, std::shared_ptr<Seen> seen, std::atomic<std::uint64_t>& fed,
             std::atomic<int>& running)
        : inner_(std::move(inner)), seen_(std::move(seen)), fed_(fed), running_(running) {
        ++running_;
    }
    ~Counting() override {
        inner_.reset();
        --running_;
    }
    void feed(std::span<const std::int16_t> samples) override {
        fed_ += samples.size();
        if (inner_) inner_->feed(samples);
    }

private:
    backend::SoundPtr inner_;
    std::shared_ptr<Seen> seen_; // keeps the counters alive
    std::atomic<std::uint64_t>& fed_;
    std::atomic<int>& running_;
};

backend::Audio counting_audio(const std::shared_ptr<Seen>& seen) {
    auto real = backend::real_audio();
    backend::Audio a;
    a.voice = [real, seen](std::string in, std::string out, audio::FrameSink mic) -> backend::SoundPtr {
        auto inner = real.voice(std::move(in), std::move(out), std::move(mic));
        if (!inner) return nullptr;
        return std::make_unique<Counting>(std::move(inner), seen, seen->voice_fed, seen->voice_running);
    };
    a.playback = [real, seen](std::string out) -> backend::SoundPtr {
        auto inner = real.playback(std::move(out));
        if (!inner) return nullptr;
        return std::make_unique<Counting>(std::move(inner), seen, seen->playback_fed, seen->playback_running);
    };
    a.loopback = [real, seen](audio::FrameSink chunks) -> backend::SoundPtr {
        ++seen->loopback_starts;
        auto counted = [seen, chunks = std::move(chunks)](std::vector<std::int16_t> f) {
            ++seen->loopback_frames;
            chunks(std::move(f));
        };
        auto inner = real.loopback(std::move(counted));
        if (!inner) return nullptr;
        return std::make_unique<Counting>(std::move(inner), seen, seen->loopback_fed, seen->loopback_running);
    };
    return a;
}

// One PC as its GUI sees the backend: commands in, the shared record out.
struct Pc {
    std::string name;
    std::optional<crypto::DeviceKey> key;
    config::Config cfg;
    backend::SharedUi ui = std::make_shared<backend::Guarded<UiShared>>();
    backend::SharedSettings settings = std::make_shared<backend::Guarded<settings::Settings>>();
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::optional<backend::CommandTx> tx;
    std::future<void> done;

    template <class F> auto read(F&& f) {
        std::lock_guard lk(ui->mu);
        return f(std::as_const(ui->value));
    }
    void send(backend::UiCommand c) { ASSERT_TRUE(tx->send(std::move(c))) << name << ": command refused"; }
    std::optional<std::uint64_t> id() {
        return read([](const UiShared& s) { return s.my_id; });
    }
    bool connected() {
        return read([](const UiShared& s) { return s.connected; });
    }
    CallPhase phase() {
        return read([](const UiShared& s) { return s.call.phase; });
    }
    // The controller entry for `peer`, as last published.
    std::optional<backend::SessionView> session(std::uint64_t peer) {
        return read([peer](const UiShared& s) -> std::optional<backend::SessionView> {
            for (const auto& v : s.sessions)
                if (v.id == peer) return v;
            return std::nullopt;
        });
    }
    bool live_to(std::uint64_t peer) {
        auto v = session(peer);
        return v && v->live;
    }
    std::vector<backend::ChatMsg> chat(std::uint64_t peer) {
        return read([peer](const UiShared& s) {
            auto it = s.chats.find(peer);
            return it == s.chats.end() ? std::vector<backend::ChatMsg>{}
                                       : std::vector<backend::ChatMsg>(it->second.messages().begin(),
                                                                       it->second.messages().end());
        });
    }
    std::uint32_t unread(std::uint64_t peer) {
        return read([peer](const UiShared& s) {
            auto it = s.chats.find(peer);
            return it == s.chats.end() ? 0u : it->second.unread;
        });
    }
    std::string state() {
        return read([this](const UiShared& s) {
            std::string out = name + ": connected=" + std::to_string(s.connected) +
                              " error=" + s.error.value_or("-") +
                              " controlled_by=" + (s.controlled_by ? std::to_string(*s.controlled_by) : "-") +
                              " call=" + std::to_string(static_cast<int>(s.call.phase)) + " sessions=";
            for (const auto& v : s.sessions)
                out += std::to_string(v.id) + (v.live ? "(live) " : "(waiting) ");
            return out;
        });
    }
};

class TwoBackends : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"ProgramData", "APPDATA", "HOME"}) {
            std::filesystem::create_directories(scratch_ / dir);
            env_.set(dir, (scratch_ / dir).string());
        }
        env_.set("QLM_ICE_ADDRESSES", "127.0.0.1");
        for (const char* v : {"QLM_GUI_CONNECT", "QLM_GUI_AUTOACCEPT", "QLM_PASSWORD", "QLM_ICE_RELAY_ONLY"})
            env_.unset(v);
        // The X server below exports its own DISPLAY; the guard puts the old one back.
        if (const char* d = std::getenv("DISPLAY")) env_.set("DISPLAY", d);
        screen_.emplace(W, H);
        ASSERT_NE(screen_->client(), nullptr);
        for (const auto& b : BLOCKS)
            screen_->fill_window(b.x, b.y, b.w, b.h, b.colour);
        server_.emplace();

        // Each backend signs its offers with a key of its own, as two PCs would.
        a_.name = "A";
        b_.name = "B";
        a_.key = crypto::DeviceKey::from_seed(std::array<unsigned char, 32>{0xa1});
        b_.key = crypto::DeviceKey::from_seed(std::array<unsigned char, 32>{0xb2});
        a_.cfg = {server_->api_base(), server_->ws_url(), "0a7c2f4e-1b3d-4c5e-8f60-112233445566",
                  a_.key->pubkey_b64()};
        b_.cfg = {server_->api_base(), server_->ws_url(), "5b9d1e2f-3a4c-4d6e-9f70-665544332211",
                  b_.key->pubkey_b64()};
        // A accepts by itself (a password, no approval); B asks its user and has no password.
        a_.settings->value.require_approval = false;
        a_.settings->value.unattended_password = "a-secret";
        b_.settings->value.require_approval = true;
        b_.settings->value.unattended_password.clear();

        start(a_);
        start(b_);
        ASSERT_TRUE(eventually([&] { return a_.id() && b_.id() && a_.connected() && b_.connected(); }))
            << a_.state() << "\n"
            << b_.state();
        a_id_ = *a_.id();
        b_id_ = *b_.id();
    }

    void TearDown() override {
        // Every session is ended while the run time is up: a session released without its close would
        // finish closing on a thread of its own after the run time has gone.
        for (Pc* pc : {&a_, &b_}) {
            if (!pc->tx) continue;
            auto [ids, host] = pc->read([](const UiShared& s) {
                std::vector<std::uint64_t> ids;
                for (const auto& v : s.sessions)
                    ids.push_back(v.id);
                return std::pair{ids, s.controlled_by.has_value()};
            });
            for (auto id : ids)
                pc->send(cmd::Disconnect{id});
            if (host) pc->send(cmd::EndHostSession{});
        }
        EXPECT_TRUE(eventually([&] {
            for (Pc* pc : {&a_, &b_})
                if (pc->tx &&
                    pc->read([](const UiShared& s) { return !s.sessions.empty() || s.controlled_by; }))
                    return false;
            return true;
        })) << a_.state()
            << "\n"
            << b_.state();
        // The GUIs go away; each backend ends without further traffic.
        for (Pc* pc : {&a_, &b_}) {
            pc->tx.reset();
            if (pc->done.valid()) {
                EXPECT_EQ(pc->done.wait_for(15s), std::future_status::ready) << pc->name << " did not end";
            }
        }
        rt_.shutdown();
    }

    void start(Pc& pc) {
        auto svc = backend::default_services(pc.cfg, rt_);
        svc.device_key = pc.key;
        std::weak_ptr<Seen> seen = pc.seen;
        svc.window.wake = [seen] {
            if (auto s = seen.lock()) ++s->wakes;
        };
        svc.window.restore = [seen] {
            if (auto s = seen.lock()) ++s->restores;
        };
        svc.wallpaper = [seen](bool active) {
            if (auto s = seen.lock()) {
                std::lock_guard lk(s->mu);
                s->wallpaper.push_back(active);
            }
        };
        svc.audio = counting_audio(pc.seen);
        auto [tx, rx] = backend::command_channel(rt_.executor());
        pc.tx = std::move(tx);
        backend::Repaint repaint = [seen] {
            if (auto s = seen.lock()) ++s->repaints;
        };
        pc.done = boost::asio::co_spawn(
            rt_.executor(),
            backend::run(pc.cfg, pc.ui, pc.settings, std::move(repaint), std::move(rx), std::move(svc)),
            boost::asio::use_future);
    }

    // A third PC on the same service, with a device and a key of its own; not started.
    Pc another_pc(std::string name, const char* uuid, unsigned char seed) const {
        Pc pc;
        pc.name = std::move(name);
        pc.key = crypto::DeviceKey::from_seed(std::array<unsigned char, 32>{seed});
        pc.cfg = b_.cfg;
        pc.cfg.device_uuid = uuid;
        pc.cfg.pubkey = pc.key->pubkey_b64();
        return pc;
    }

    // A asks for B; the request B's user is shown.
    std::optional<std::pair<std::string, std::uint64_t>> request_b() {
        a_.send(cmd::Connect{b_id_});
        std::optional<std::pair<std::string, std::uint64_t>> incoming;
        eventually([&] {
            incoming = b_.read([](const UiShared& s) { return s.incoming; });
            return incoming.has_value();
        });
        return incoming;
    }

    // B's user accepts the request; A's entry for B goes live and B is controlled by A.
    void accept_on_b(const std::pair<std::string, std::uint64_t>& incoming) {
        b_.send(cmd::Accept{rtc::HostPermissions{}, incoming.second, incoming.first});
        ASSERT_TRUE(eventually([&] { return a_.live_to(b_id_); })) << a_.state();
        ASSERT_TRUE(eventually([&] {
            return b_.read([](const UiShared& s) { return s.controlled_by; }) == a_id_;
        })) << b_.state();
    }

    void connect_a_to_b() {
        auto incoming = request_b();
        ASSERT_TRUE(incoming) << b_.state();
        ASSERT_EQ(incoming->second, a_id_);
        accept_on_b(*incoming);
    }

    // The first picture A decodes of B's screen.
    std::optional<RgbaFrame> first_picture_of_b() {
        std::optional<RgbaFrame> pic;
        eventually(
            [&] {
                auto v = a_.session(b_id_);
                if (v) pic = v->frame.snapshot();
                return pic.has_value();
            },
            60s);
        return pic;
    }

    // Sends a line once the session takes it: until both ends' chat channels are open a line is refused
    // and not recorded, so it is offered again.
    void chat_when_open(Pc& from, std::uint64_t to, const std::string& text) {
        for (int i = 0; i < 60; ++i) {
            const auto before = from.chat(to).size();
            from.send(cmd::Chat{to, text});
            if (eventually([&] { return from.chat(to).size() > before; }, 500ms)) return;
        }
        FAIL() << from.name << " never took a chat line";
    }

    qlm_test::EnvGuard env_;
    qlm_test::ScratchDir scratch_;
    std::optional<testx::Xvfb> screen_;
    std::optional<testsupport::Rendezvous> server_;
    util::Runtime rt_{4, 4};
    Pc a_, b_;
    std::uint64_t a_id_ = 0, b_id_ = 0;
};

TEST_F(TwoBackends, AnAskedRequestIsAcceptedAndTheControllerSeesTheHostScreen) {
    // Nothing is controlled before the request, and B's user is asked rather than A being let in.
    EXPECT_TRUE(b_.seen->wallpaper_calls().empty());
    auto incoming = request_b();
    ASSERT_TRUE(incoming) << b_.state();
    EXPECT_EQ(incoming->second, a_id_);
    EXPECT_FALSE(b_.read([](const UiShared& s) { return s.controlled_by; }));
    auto waiting = a_.session(b_id_);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->live);

    // An accept naming another session is not the pending request: nothing happens.
    b_.send(cmd::Accept{rtc::HostPermissions{}, a_id_, incoming->first + "-other"});
    accept_on_b(*incoming);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(b_.read([](const UiShared& s) { return s.incoming; }));

    auto pic = first_picture_of_b();
    ASSERT_TRUE(pic) << "A decoded no picture of B\n" << a_.state();
    ASSERT_EQ(pic->width, static_cast<std::uint32_t>(W));
    ASSERT_EQ(pic->height, static_cast<std::uint32_t>(H));
    for (const auto& b : BLOCKS) {
        const testx::Rgb got = testx::middle_mean(pic->rgba.data(), W, b);
        EXPECT_NEAR(got.r, b.colour.r, 24) << "block at " << b.x << "," << b.y;
        EXPECT_NEAR(got.g, b.colour.g, 24) << "block at " << b.x << "," << b.y;
        EXPECT_NEAR(got.b, b.colour.b, 24) << "block at " << b.x << "," << b.y;
    }
    EXPECT_GT(a_.session(b_id_)->frames->load(), 0u) << "pictures arrived without a repaint";

    // Control of B flipped once, and A is controlled by nobody.
    EXPECT_EQ(b_.seen->wallpaper_calls(), std::vector<bool>{true});
    EXPECT_TRUE(a_.seen->wallpaper_calls().empty());
    EXPECT_FALSE(a_.read([](const UiShared& s) { return s.controlled_by; }));
}

TEST_F(TwoBackends, ChatLinesArriveBothWaysInOrder) {
    connect_a_to_b();
    ASSERT_FALSE(HasFatalFailure());
    chat_when_open(a_, b_id_, "a0");
    chat_when_open(b_, a_id_, "b0");
    for (const char* line : {"a1", "a2", "a3"})
        a_.send(cmd::Chat{b_id_, line});
    for (const char* line : {"b1", "b2"})
        b_.send(cmd::Chat{a_id_, line});
    // Longer than a line may be: refused, so not in the sender's history.
    a_.send(cmd::Chat{b_id_, std::string(5000, 'x')});
    a_.send(cmd::Chat{b_id_, "a4"});

    auto texts = [](const std::vector<backend::ChatMsg>& log, bool mine) {
        std::vector<std::string> out;
        for (const auto& m : log)
            if (m.mine == mine) out.push_back(m.text);
        return out;
    };
    const std::vector<std::string> from_a = {"a0", "a1", "a2", "a3", "a4"};
    const std::vector<std::string> from_b = {"b0", "b1", "b2"};
    ASSERT_TRUE(eventually([&] { return texts(b_.chat(a_id_), false).size() >= from_a.size(); }))
        << texts(b_.chat(a_id_), false).size();
    ASSERT_TRUE(eventually([&] { return texts(a_.chat(b_id_), false).size() >= from_b.size(); }))
        << texts(a_.chat(b_id_), false).size();
    EXPECT_EQ(texts(a_.chat(b_id_), true), from_a);
    EXPECT_EQ(texts(b_.chat(a_id_), false), from_a);
    EXPECT_EQ(texts(b_.chat(a_id_), true), from_b);
    EXPECT_EQ(texts(a_.chat(b_id_), false), from_b);
    // Own lines are not unread; the GUI never cleared the counters here.
    EXPECT_EQ(b_.unread(a_id_), from_a.size());
    EXPECT_EQ(a_.unread(b_id_), from_b.size());
}

TEST_F(TwoBackends, ACallRingsIsAcceptedAndCarriesVoiceBothWays) {
    connect_a_to_b();
    ASSERT_FALSE(HasFatalFailure());
    // The ring is refused until A's voice channel exists; StartCall outside Idle changes nothing.
    ASSERT_TRUE(eventually([&] {
        if (a_.phase() == CallPhase::Idle) a_.send(cmd::StartCall{b_id_});
        return a_.phase() == CallPhase::Outgoing;
    })) << a_.state();
    ASSERT_TRUE(eventually([&] { return b_.phase() == CallPhase::Ringing; })) << b_.state();
    EXPECT_EQ(b_.read([](const UiShared& s) { return s.call.peer; }), a_id_);
    EXPECT_FALSE(b_.read([](const UiShared& s) { return s.call.start; }));
    EXPECT_GE(b_.seen->wakes.load(), 1) << "a ring from the controller wakes the host's window";
    EXPECT_EQ(a_.seen->voice_running.load(), 0);
    EXPECT_EQ(b_.seen->voice_running.load(), 0);

    b_.send(cmd::AcceptCall{a_id_});
    ASSERT_TRUE(eventually([&] {
        return a_.phase() == CallPhase::Active && b_.phase() == CallPhase::Active;
    })) << a_.state()
        << "\n"
        << b_.state();
    EXPECT_EQ(a_.read([](const UiShared& s) { return s.call.peer; }), b_id_);
    EXPECT_TRUE(a_.read([](const UiShared& s) { return s.call.start; }));
    EXPECT_EQ(a_.seen->voice_running.load(), 1);
    EXPECT_EQ(b_.seen->voice_running.load(), 1);
    // Each side's microphone frames reach the other side's engine.
    EXPECT_TRUE(eventually([&] {
        return a_.seen->voice_fed.load() >= 960 && b_.seen->voice_fed.load() >= 960;
    })) << "A fed "
        << a_.seen->voice_fed.load() << ", B fed " << b_.seen->voice_fed.load();

    a_.send(cmd::EndCall{});
    EXPECT_TRUE(eventually([&] { return a_.phase() == CallPhase::Idle && b_.phase() == CallPhase::Idle; }))
        << a_.state() << "\n"
        << b_.state();
    EXPECT_TRUE(
        eventually([&] { return a_.seen->voice_running.load() == 0 && b_.seen->voice_running.load() == 0; }));
    EXPECT_FALSE(b_.read([](const UiShared& s) { return s.call.peer; }));
}

TEST_F(TwoBackends, RemoteSoundStreamsTheHostLoopbackToTheListenerUntilStopped) {
    connect_a_to_b();
    ASSERT_FALSE(HasFatalFailure());
    // SoundStart is dropped until A's voice channel exists, so it is asked again until B captures.
    ASSERT_TRUE(eventually([&] {
        if (b_.seen->loopback_running.load() > 0) return true;
        a_.send(cmd::RemoteAudio{true, b_id_});
        return eventually([&] { return b_.seen->loopback_running.load() > 0; }, 500ms);
    })) << b_.state();
    EXPECT_TRUE(eventually([&] { return a_.seen->playback_fed.load() >= 960; }))
        << "B captured " << b_.seen->loopback_frames.load() << " frames, A played "
        << a_.seen->playback_fed.load();
    EXPECT_EQ(b_.seen->loopback_running.load(), 1) << "one capture for one listener";
    EXPECT_EQ(a_.seen->playback_running.load(), 1);
    // Only the host streams; the listener captures nothing and B plays nothing.
    EXPECT_EQ(a_.seen->loopback_starts.load(), 0);
    EXPECT_EQ(b_.seen->playback_fed.load(), 0u);

    a_.send(cmd::RemoteAudio{false, b_id_});
    EXPECT_TRUE(eventually([&] { return b_.seen->loopback_running.load() == 0; })) << "B still captures";
    EXPECT_TRUE(eventually([&] { return a_.seen->playback_running.load() == 0; })) << "A still plays";
    // Frames still in flight after the stop start no new playback.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(a_.seen->playback_running.load(), 0);
}

TEST_F(TwoBackends, TheRoleSwitchHandsControlTheOtherWay) {
    connect_a_to_b();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(b_.seen->restores.load(), 0);
    // B has no password, so A was admitted at once and may ask B to swap roles. The request travels on
    // the meta channel, which may still be opening: asked again until B acts on it.
    ASSERT_TRUE(eventually([&] {
        if (b_.seen->restores.load() > 0) return true;
        a_.send(cmd::Switch{b_id_});
        return eventually([&] { return b_.seen->restores.load() > 0; }, 1s);
    })) << b_.state();
    EXPECT_EQ(b_.seen->restores.load(), 1);

    // B ended its host session and asked A for control; A let it in without asking.
    ASSERT_TRUE(eventually([&] { return b_.live_to(a_id_); })) << b_.state();
    ASSERT_TRUE(eventually([&] {
        return a_.read([](const UiShared& s) { return s.controlled_by; }) == b_id_;
    })) << a_.state();
    EXPECT_FALSE(a_.read([](const UiShared& s) { return s.incoming; }));
    EXPECT_FALSE(b_.read([](const UiShared& s) { return s.controlled_by; }));
    EXPECT_TRUE(eventually([&] { return !a_.live_to(b_id_); })) << "A still holds its old session\n"
                                                                << a_.state();
    EXPECT_EQ(b_.seen->wallpaper_calls(), (std::vector<bool>{true, false}));
    EXPECT_EQ(a_.seen->wallpaper_calls(), std::vector<bool>{true});
    // A has a password: B's new entry is asked for it.
    EXPECT_TRUE(eventually([&] {
        auto v = b_.session(a_id_);
        return v && v->need_password->load();
    })) << b_.state();
}

// A has a password. B controls it; C's request is accepted by itself, but until C has given the password
// it waits beside B's session, which goes on; then C takes A over and B is told.
TEST_F(TwoBackends, ANewcomerWaitsBesideTheLiveHostSessionUntilItHasGivenThePassword) {
    auto submit_when_asked = [&](Pc& pc) {
        ASSERT_TRUE(eventually([&] {
            auto v = pc.session(a_id_);
            return v && v->need_password->load();
        })) << pc.state();
        pc.send(cmd::SubmitPassword{a_id_, "a-secret"});
        ASSERT_TRUE(eventually([&] {
            return a_.read([](const UiShared& s) { return s.controlled_by; }) == pc.id();
        })) << a_.state();
    };
    b_.send(cmd::Connect{a_id_});
    submit_when_asked(b_);
    ASSERT_FALSE(HasFatalFailure());

    Pc c = another_pc("C", "9c8e7f6a-5b4d-4e3f-a210-998877665544", 0xc3);
    start(c);
    ASSERT_TRUE(eventually([&] { return c.id() && c.connected(); })) << c.state();
    c.send(cmd::Connect{a_id_});
    // C's connection is up and its certificate checked: A asks it for the password.
    ASSERT_TRUE(eventually([&] {
        auto v = c.session(a_id_);
        return v && v->need_password->load();
    })) << c.state();
    EXPECT_EQ(a_.read([](const UiShared& s) { return s.controlled_by; }), b_.id()) << a_.state();
    EXPECT_TRUE(b_.live_to(a_id_)) << b_.state();

    submit_when_asked(c);
    EXPECT_TRUE(eventually([&] { return !b_.session(a_id_); })) << "B was not told\n" << b_.state();
    EXPECT_EQ(a_.seen->wallpaper_calls(), std::vector<bool>{true}) << "A stayed controlled throughout";

    c.send(cmd::Disconnect{a_id_});
    EXPECT_TRUE(eventually([&] { return c.read([](const UiShared& s) { return s.sessions.empty(); }); }));
    c.tx.reset();
    EXPECT_EQ(c.done.wait_for(15s), std::future_status::ready);
}

// B controls A; C's request waits beside B's session for the password. A's user ends the session, or
// B asks A to swap roles: C's connection ends too, so it cannot take A over with the password later.
TEST_F(TwoBackends, EndingTheSessionOrSwitchingRolesAlsoEndsTheNewcomerWaitingForThePassword) {
    auto controlled_by = [&] { return a_.read([](const UiShared& s) { return s.controlled_by; }); };
    auto asked = [&](Pc& pc) {
        return eventually([&] {
            auto v = pc.session(a_id_);
            return v && v->need_password->load();
        });
    };
    struct Case {
        const char* name;
        const char* uuid;   // C's
        unsigned char seed; // of C's key
        std::function<void()> end;
    };
    const Case cases[] = {
        {"A's user ends the session", "9c8e7f6a-5b4d-4e3f-a210-000000000001", 0xc1,
         [&] { a_.send(cmd::EndHostSession{}); }},
        // The request travels on the meta channel, which may still be opening: asked again until A acts.
        {"B asks to swap roles", "9c8e7f6a-5b4d-4e3f-a210-000000000002", 0xc2,
         [&] {
             const int before = a_.seen->restores.load();
             ASSERT_TRUE(eventually([&] {
                 b_.send(cmd::Switch{a_id_});
                 return eventually([&] { return a_.seen->restores.load() > before; }, 1s);
             })) << a_.state();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b_.send(cmd::Connect{a_id_});
        ASSERT_TRUE(asked(b_)) << b_.state();
        b_.send(cmd::SubmitPassword{a_id_, "a-secret"});
        ASSERT_TRUE(eventually([&] { return controlled_by() == b_.id(); })) << a_.state();

        Pc newcomer = another_pc("C", c.uuid, c.seed);
        start(newcomer);
        ASSERT_TRUE(eventually([&] { return newcomer.id() && newcomer.connected(); })) << newcomer.state();
        newcomer.send(cmd::Connect{a_id_});
        ASSERT_TRUE(asked(newcomer)) << newcomer.state();
        EXPECT_EQ(controlled_by(), b_.id()) << a_.state();

        c.end();
        EXPECT_TRUE(eventually([&] { return !b_.session(a_id_); })) << b_.state();
        EXPECT_TRUE(eventually([&] { return !newcomer.session(a_id_); }))
            << "the newcomer still waits to be let in\n"
            << newcomer.state();
        EXPECT_NE(controlled_by(), newcomer.id()) << a_.state();

        newcomer.tx.reset();
        EXPECT_EQ(newcomer.done.wait_for(15s), std::future_status::ready);
        if (HasFailure()) return;
    }
}

// B gives A a wrong password: A refuses and is no longer controlled, B's entry stays and says so, with
// no session left on either side; the right password given then goes with a new request and opens
// the session.
TEST_F(TwoBackends, AWrongPasswordEndsBothSidesAndTheRightOneThenOpensANewSession) {
    b_.send(cmd::Connect{a_id_});
    auto asked = [&] {
        return eventually([&] {
            auto v = b_.session(a_id_);
            return v && v->live && v->need_password->load() && v->refusal == backend::Refusal::NotRefused;
        });
    };
    ASSERT_TRUE(asked()) << b_.state();
    ASSERT_TRUE(eventually([&] {
        return a_.read([](const UiShared& s) { return s.controlled_by; }) == b_.id();
    })) << a_.state();
    b_.send(cmd::SubmitPassword{a_id_, "not it"});
    EXPECT_TRUE(eventually([&] {
        auto v = b_.session(a_id_);
        return v && !v->live && v->refusal == backend::Refusal::WrongPassword;
    })) << b_.state();
    EXPECT_TRUE(eventually([&] { return !a_.read([](const UiShared& s) { return s.controlled_by; }); }))
        << a_.state();

    b_.send(cmd::SubmitPassword{a_id_, "a-secret"});
    EXPECT_TRUE(eventually([&] {
        return a_.read([](const UiShared& s) { return s.controlled_by; }) == b_.id();
    })) << a_.state();
    EXPECT_TRUE(eventually(
        [&] {
            auto v = b_.session(a_id_);
            return v && v->live && !v->need_password->load() && v->frame.snapshot().has_value();
        },
        60s))
        << b_.state();
}

} // namespace
