// Voice calls and remote sound over the sessions the backend holds: the call's transitions, which
// frames go where, and who may start this PC's sound capture or its playback of a partner's sound.
#include "backend/harness.hpp"

namespace {

using namespace backendtest;
using backend::CallPhase;
using signaling::ServerMsg;
using Bytes = std::vector<std::uint8_t>;
namespace kind = backend::kind;

// This PC controls 7 (session "c7") and 8 ("c8") and is controlled by 9 ("h9").
struct Calls : ::testing::Test {
    Harness h;
    void SetUp() override {
        h.start();
        h.hello_seen();
        h.live_ctrl(7);
        h.live_ctrl(8);
        h.live_host(9, "h9");
    }
    CallPhase phase() {
        return h.read([](auto& u) { return u.call.phase; });
    }
    std::optional<std::uint64_t> partner() {
        return h.read([](auto& u) { return u.call.peer; });
    }
    bool wait_phase(CallPhase p) {
        const bool ok = h.wait_ui([p](auto& u) { return u.call.phase == p; });
        if (!ok) ADD_FAILURE() << "phase " << int(phase()) << " peer " << partner().value_or(0);
        return ok;
    }
    // Every message sent so far to that session, first bytes only for control messages.
    std::vector<std::uint8_t> kinds_to(const std::string& s) {
        std::vector<std::uint8_t> out;
        for (auto& m : h.voice_to(s))
            if (!m.empty()) out.push_back(m[0]);
        return out;
    }
    bool wait_kinds(const std::string& s, std::vector<std::uint8_t> want) {
        return h.wait([&] { return kinds_to(s) == want; });
    }
    void active_with_7() {
        h.send(backend::cmd::StartCall{7});
        ASSERT_TRUE(wait_phase(CallPhase::Outgoing));
        h.voice_from("c7", {kind::CALL_ACCEPT});
        ASSERT_TRUE(wait_phase(CallPhase::Active));
    }
};

TEST_F(Calls, BothSidesRingingAtOnceEndsInABusyDeclineAndNoCall) {
    h.send(backend::cmd::StartCall{7});
    ASSERT_TRUE(wait_phase(CallPhase::Outgoing));
    EXPECT_EQ(kinds_to("c7"), Bytes{kind::CALL_RING});
    // The partner's own ring crosses ours: it is busy-declined, and our call waits on.
    h.voice_from("c7", {kind::CALL_RING});
    ASSERT_TRUE(wait_kinds("c7", {kind::CALL_RING, kind::CALL_DECLINE}));
    EXPECT_EQ(phase(), CallPhase::Outgoing);
    // Its busy reply to our ring ends it.
    h.voice_from("c7", {kind::CALL_DECLINE});
    ASSERT_TRUE(wait_phase(CallPhase::Idle));
    EXPECT_FALSE(partner());
    EXPECT_EQ(h.with_record([](auto& r) { return r.voice_started; }), 0);
}

TEST_F(Calls, ARingAcceptedRunsTheEngineUntilTheCallEnds) {
    h.voice_from("h9", {kind::CALL_RING});
    ASSERT_TRUE(wait_phase(CallPhase::Ringing));
    EXPECT_EQ(partner(), 9u);
    EXPECT_EQ(h.with_record([](auto& r) { return r.wakes; }), 1) << "a ring from our controller shows us";
    h.send(backend::cmd::AcceptCall{9});
    ASSERT_TRUE(wait_phase(CallPhase::Active));
    EXPECT_EQ(kinds_to("h9"), Bytes{kind::CALL_ACCEPT});
    EXPECT_TRUE(h.read([](auto& u) { return u.call.start.has_value(); }));
    EXPECT_EQ(h.with_record([](auto& r) { return r.alive_voice; }), 1);

    // Microphone frames go to the partner while the call runs ...
    ASSERT_TRUE(h.mic);
    h.mic(std::vector<std::int16_t>(960, 5));
    ASSERT_TRUE(h.wait([&] { return h.voice_to("h9").size() == 2; }));
    EXPECT_EQ(h.voice_to("h9")[1].size(), 1921u);
    EXPECT_EQ(h.voice_to("h9")[1][0], kind::VOICE_FRAME);
    // ... and the partner's voice is played; anyone else's is not.
    h.voice_from("c7", audio::encode_pcm(std::vector<std::int16_t>(960, 1)));
    h.voice_from("h9", audio::encode_pcm(std::vector<std::int16_t>(480, 1)));
    ASSERT_TRUE(h.wait([&] { return !h.with_record([](auto& r) { return r.voice_fed; }).empty(); }));
    h.settle();
    EXPECT_EQ(h.with_record([](auto& r) { return r.voice_fed; }), std::vector<std::size_t>{480});

    h.send(backend::cmd::EndCall{});
    ASSERT_TRUE(wait_phase(CallPhase::Idle));
    EXPECT_EQ(kinds_to("h9"), (Bytes{kind::CALL_ACCEPT, kind::VOICE_FRAME, kind::CALL_END}));
    EXPECT_EQ(h.with_record([](auto& r) { return r.alive_voice; }), 0);
    // A frame the engine captured just before it stopped goes nowhere.
    h.mic(std::vector<std::int16_t>(960, 5));
    h.settle();
    EXPECT_EQ(h.voice_to("h9").size(), 3u);
}

TEST_F(Calls, ATransitionTable) {
    struct Case {
        const char* name;
        std::function<void(Calls&)> steps;
        CallPhase end;
        std::vector<std::uint8_t> to_7; // kinds sent to c7
    };
    const std::vector<Case> cases = {
        {"the caller hangs up while we ring",
         [](Calls& t) {
             t.h.voice_from("c7", {kind::CALL_RING});
             ASSERT_TRUE(t.wait_phase(CallPhase::Ringing));
             t.h.voice_from("c7", {kind::CALL_END});
         },
         CallPhase::Idle,
         {}},
        {"accepting a ring that was withdrawn does nothing",
         [](Calls& t) {
             t.h.voice_from("c7", {kind::CALL_RING});
             ASSERT_TRUE(t.wait_phase(CallPhase::Ringing));
             t.h.voice_from("c7", {kind::CALL_DECLINE});
             ASSERT_TRUE(t.wait_phase(CallPhase::Idle));
             t.h.send(backend::cmd::AcceptCall{7});
         },
         CallPhase::Idle,
         {}},
        {"declining our own ring tells the partner",
         [](Calls& t) {
             t.h.send(backend::cmd::StartCall{7});
             ASSERT_TRUE(t.wait_phase(CallPhase::Outgoing));
             t.h.send(backend::cmd::DeclineCall{7});
         },
         CallPhase::Idle,
         {kind::CALL_RING, kind::CALL_DECLINE}},
        {"an accept from someone we did not ring is ignored",
         [](Calls& t) {
             t.h.send(backend::cmd::StartCall{7});
             ASSERT_TRUE(t.wait_phase(CallPhase::Outgoing));
             t.h.voice_from("c8", {kind::CALL_ACCEPT});
         },
         CallPhase::Outgoing,
         {kind::CALL_RING}},
        {"a third party ringing during a call is told we are busy",
         [](Calls& t) {
             t.active_with_7();
             t.h.voice_from("c8", {kind::CALL_RING});
             ASSERT_TRUE(t.wait_kinds("c8", {kind::CALL_DECLINE}));
         },
         CallPhase::Active,
         {kind::CALL_RING}},
        {"a second call while one runs is not started",
         [](Calls& t) {
             t.active_with_7();
             t.h.send(backend::cmd::StartCall{8});
         },
         CallPhase::Active,
         {kind::CALL_RING}},
        {"an empty voice message is ignored",
         [](Calls& t) { t.h.voice_from("c7", {}); },
         CallPhase::Idle,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness& h = this->h;
        {
            std::lock_guard lk(h.rec->mu);
            h.rec->voice.clear();
        }
        c.steps(*this);
        h.settle();
        EXPECT_EQ(phase(), c.end);
        EXPECT_EQ(kinds_to("c7"), c.to_7);
        EXPECT_TRUE(kinds_to("c8").empty() || c.end == CallPhase::Active);
        // Back to a quiet line for the next case.
        h.send(backend::cmd::EndCall{});
        h.settle();
        ASSERT_EQ(phase(), CallPhase::Idle);
    }
}

TEST_F(Calls, ACallWhosePartnerLeavesEndsWithoutAMessage) {
    active_with_7();
    h.say(ServerMsg::PeerGone{"c7"});
    ASSERT_TRUE(wait_phase(CallPhase::Idle));
    EXPECT_EQ(kinds_to("c7"), Bytes{kind::CALL_RING});
    EXPECT_EQ(h.with_record([](auto& r) { return r.alive_voice; }), 0);
}

TEST_F(Calls, NoRingBeforeThePartnersVoiceChannelIsReady) {
    {
        std::lock_guard lk(h.rec->mu);
        h.rec->voice_ready = false;
    }
    const int before = h.repaints.load();
    h.send(backend::cmd::StartCall{7});
    h.settle();
    EXPECT_EQ(phase(), CallPhase::Idle);
    EXPECT_TRUE(kinds_to("c7").empty());
    EXPECT_EQ(h.repaints.load(), before + 1) << "only the settle's own repaint";
    EXPECT_EQ(h.with_record([](auto& r) { return r.consents.size(); }), 1u) << "and its file consent";
}

// This PC streams its system sound only to the controller of its host session.
TEST_F(Calls, OnlyOurControllerGetsOurSystemSound) {
    // A partner this PC controls asks: the capture is undone before the next event.
    h.voice_from("c7", {kind::SOUND_START});
    ASSERT_TRUE(h.wait([&] { return h.with_record([](auto& r) { return r.loopback_started; }) == 1; }));
    ASSERT_TRUE(h.wait([&] { return h.with_record([](auto& r) { return r.alive_loopback; }) == 0; }));
    h.loopback_chunks(std::vector<std::int16_t>(960, 3));
    h.settle();
    EXPECT_TRUE(h.voice_to("c7").empty());

    // Our controller asks twice: one capture, and the frames reach it alone.
    h.voice_from("h9", {kind::SOUND_START});
    h.voice_from("h9", {kind::SOUND_START});
    h.settle();
    EXPECT_EQ(h.with_record([](auto& r) { return r.loopback_started; }), 2);
    EXPECT_EQ(h.with_record([](auto& r) { return r.alive_loopback; }), 1);
    h.loopback_chunks(std::vector<std::int16_t>(960, 3));
    ASSERT_TRUE(h.wait([&] { return h.voice_to("h9").size() == 1; }));
    EXPECT_EQ(h.voice_to("h9")[0].size(), 1921u);
    EXPECT_EQ(h.voice_to("h9")[0][0], kind::SOUND_FRAME);
    EXPECT_TRUE(h.voice_to("c7").empty());

    // A stop from someone else changes nothing; the controller's own stops the capture.
    h.voice_from("c8", {kind::SOUND_STOP});
    h.settle();
    EXPECT_EQ(h.with_record([](auto& r) { return r.alive_loopback; }), 1);
    h.voice_from("h9", {kind::SOUND_STOP});
    ASSERT_TRUE(h.wait([&] { return h.with_record([](auto& r) { return r.alive_loopback; }) == 0; }));
}

// This PC plays a partner's system sound only after asking for it, and not after it stopped asking.
TEST_F(Calls, PlaybackOnlyOfSoundThisPcAskedFor) {
    const auto frame = [] {
        return backend::sound_packet(kind::SOUND_FRAME, std::vector<std::int16_t>(960, 2));
    };
    h.voice_from("c7", frame());
    h.settle();
    EXPECT_EQ(h.with_record([](auto& r) { return r.playback_started; }), 0) << "unasked sound plays nothing";

    h.send(backend::cmd::RemoteAudio{true, 7});
    ASSERT_TRUE(wait_kinds("c7", {kind::SOUND_START}));
    h.voice_from("c7", frame());
    h.voice_from("c8", frame());
    h.voice_from("c7", frame());
    ASSERT_TRUE(h.wait([&] { return h.with_record([](auto& r) { return r.playback_fed.size(); }) == 2; }));
    h.settle();
    EXPECT_EQ(h.with_record([](auto& r) { return r.playback_started; }), 1);
    EXPECT_EQ(h.with_record([](auto& r) { return r.playback_fed.size(); }), 2u)
        << "8's frame was not asked for";

    h.send(backend::cmd::RemoteAudio{false, 7});
    ASSERT_TRUE(wait_kinds("c7", {kind::SOUND_START, kind::SOUND_STOP}));
    ASSERT_TRUE(h.wait([&] { return h.with_record([](auto& r) { return r.alive_playback; }) == 0; }));
    // A frame still in flight after the stop starts nothing.
    h.voice_from("c7", frame());
    h.settle();
    EXPECT_EQ(h.with_record([](auto& r) { return r.playback_started; }), 1);
    EXPECT_EQ(h.with_record([](auto& r) { return r.alive_playback; }), 0);
}

} // namespace
