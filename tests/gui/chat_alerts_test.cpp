// The alert steps against a recording platform: the session-length note, the start and end of being
// controlled, the chat alerts, the ring's edges and the one-time remote-session warning.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ask_harness.hpp"
#include "gui/alerts.hpp"
#include "support/settings_fixture.hpp"

namespace {

using asktest::Harness;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

constexpr std::uint64_t P = 54654654, Q = 287148;

TEST(SessionLength, WholeSecondsInTheLargestTwoUnits) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0s"},       {59, "59s"},     {60, "1m 0s"},     {125, "2m 5s"}, {3599, "59m 59s"},
        {3600, "1h 0m"}, {3725, "1h 2m"}, {90061, "25h 1m"}, {-5, "0s"}, // a clock gone backwards
    };
    for (const auto& [secs, want] : cases)
        EXPECT_EQ(gui::session_length(secs), want) << secs;
}

// Toasts raised while one is on its way all show, in order, one at a time; past the backlog the oldest
// waiting ones give way to the newest.
TEST(ToastQueue, EachToastWaitsItsTurnAndABurstPastTheBacklogDropsTheOldest) {
    struct Case {
        std::size_t raised, backlog;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {3, 16, {"t0", "t1", "t2"}}, {6, 2, {"t0", "t4", "t5"}}, // t0 is on its way when the rest come
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raised);
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        int showing = 0, most = 0;
        std::vector<std::string> shown;
        {
            gui::ToastQueue q(
                [&](std::string t) {
                    std::unique_lock lk(mu);
                    most = std::max(most, ++showing);
                    cv.notify_all(); // the test may already wait for the first one to show
                    cv.wait(lk, [&] { return release; }); // the first one holds the rest back
                    shown.push_back(std::move(t));
                    --showing;
                    cv.notify_all();
                },
                c.backlog);
            for (std::size_t i = 0; i < c.raised; ++i) {
                q.push("t" + std::to_string(i));
                if (i == 0) {
                    std::unique_lock lk(mu);
                    cv.wait(lk, [&] { return showing == 1; });
                }
            }
            std::unique_lock lk(mu);
            release = true;
            cv.notify_all();
            ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return shown.size() == c.shown.size() && showing == 0; }));
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(most, 1) << "two toasts at once";
    }
}

class Alerts : public Harness {
protected:
    void SetUp() override {
        Harness::SetUp();
        gui::WE_MINIMIZED = false;
    }
    void TearDown() override {
        gui::WE_MINIMIZED = false;
        Harness::TearDown();
    }
    // One host-transition step; returns the main window's requests.
    std::vector<gui::WinCmd> control(std::optional<std::uint64_t> peer, bool minimised = false) {
        gui::Snapshot s;
        s.controlled_by = peer;
        gui::WindowIo main;
        main.minimized = minimised;
        app->host_transitions(s, main);
        return main.commands;
    }
    void step(backend::CallPhase phase, bool sound_call = true) {
        gui::Snapshot s;
        s.call.phase = phase;
        s.call.peer = Q;
        gui::FrameSettings fs;
        fs.sound_call = sound_call;
        app->ringtone(s, fs);
    }
};

TEST_F(Alerts, BecomingControlledPlaysMinimisesOnceAndEndingLeavesTheNote) {
    app->chat_input[P] = "unsent";
    app->session_note = "old note";
    EXPECT_EQ(control(P), std::vector{gui::WinCmd::Minimize});
    EXPECT_EQ(events, Events{"alias SystemAsterisk"});
    EXPECT_TRUE(gui::WE_MINIMIZED.load());
    EXPECT_FALSE(app->session_note);
    EXPECT_FALSE(app->chat_input.contains(P));

    // Another controller without an absent frame between: no transition.
    events.clear();
    EXPECT_TRUE(control(Q).empty());
    EXPECT_TRUE(events.empty());

    now += 3725s;
    EXPECT_TRUE(control(std::nullopt).empty());
    EXPECT_EQ(app->session_note, "Last session ended \u2014 lasted 1h 2m");
    EXPECT_FALSE(app->controlled_since);
    EXPECT_TRUE(events.empty());
}

TEST_F(Alerts, AWindowAlreadyMinimisedIsLeftAloneAndAMissingStartGivesThePlainNote) {
    EXPECT_TRUE(control(P, true).empty());
    EXPECT_FALSE(gui::WE_MINIMIZED.load());
    EXPECT_EQ(events, Events{"alias SystemAsterisk"});
    app->controlled_since.reset();
    control(std::nullopt);
    EXPECT_EQ(app->session_note, "Last session ended");
    // The monotonic clock going backwards counts as nothing.
    control(P);
    now -= 10s;
    control(std::nullopt);
    EXPECT_EQ(app->session_note, "Last session ended \u2014 lasted 0s");
}

TEST_F(Alerts, ChatAlertsOpenTheChatOnTheWriterAndToastAndSoundAsTheSettingsSay) {
    struct Case {
        const char* what;
        bool seen_before; // the partner was in an earlier frame
        int theirs, mine; // lines added in this frame
        bool notify, sound;
        bool opens;
        Events want;
    };
    const Case cases[] = {
        {"first sight with lines", false, 2, 0, true, true, false, {}},
        {"a new line, both on",
         true,
         1,
         0,
         true,
         true,
         true,
         {"toast Chat with 287 148", "alias SystemAsterisk"}},
        {"a new line, toast off", true, 1, 0, false, true, true, {"alias SystemAsterisk"}},
        {"a new line, both off", true, 1, 0, false, false, true, {}},
        {"own lines only", true, 0, 2, true, true, false, {}},
        {"nothing new", true, 0, 0, true, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        app->chat_seen.clear();
        app->chat_open = false;
        app->chat_peer = P;
        gui::FrameSettings fs;
        fs.notify_on_connect = c.notify;
        fs.sound_chat = c.sound;
        with_ui([](backend::UiShared& u) { u.chats[Q] = log_of({line("old", false)}); });
        if (c.seen_before) app->chat_alerts({P, Q}, fs);
        with_ui([&](backend::UiShared& u) {
            for (int i = 0; i < c.theirs; ++i)
                u.chats[Q].push(line("new", false));
            for (int i = 0; i < c.mine; ++i)
                u.chats[Q].push(line("mine", true));
        });
        app->chat_alerts({P, Q}, fs);
        EXPECT_EQ(app->chat_open, c.opens);
        EXPECT_EQ(app->chat_peer, c.opens ? Q : P);
        EXPECT_EQ(events, c.want);
        // The next frame with nothing new is quiet.
        events.clear();
        app->chat_alerts({P, Q}, fs);
        EXPECT_TRUE(events.empty());
    }
}

// Past the kept history a line drops off for each that comes, and each new one still alerts.
TEST_F(Alerts, ANewLineAlertsAlsoOnceTheHistoryIsFull) {
    gui::FrameSettings fs;
    fs.notify_on_connect = false;
    backend::ChatLog full;
    for (std::size_t i = 0; i < backend::CHAT_HISTORY; ++i)
        full.push(line("old", false));
    with_ui([&](backend::UiShared& u) { u.chats[Q] = full; });
    app->chat_alerts({Q}, fs);
    ASSERT_TRUE(events.empty());
    for (int i = 0; i < 2; ++i) {
        events.clear();
        with_ui([](backend::UiShared& u) { u.chats[Q].push(line("one more", false)); });
        app->chat_alerts({Q}, fs);
        EXPECT_EQ(events, Events{"alias SystemAsterisk"}) << i;
    }
}

TEST_F(Alerts, APartnerThatLeavesAndReturnsIsFirstSeenAgain) {
    gui::FrameSettings fs;
    app->chat_alerts({Q}, fs);
    with_ui([](backend::UiShared& u) { u.chats[Q] = log_of({line("while away", false)}); });
    app->chat_alerts({}, fs);
    EXPECT_FALSE(app->chat_seen.contains(Q));
    app->chat_alerts({Q}, fs);
    EXPECT_FALSE(app->chat_open);
    EXPECT_TRUE(events.empty());
}

TEST_F(Alerts, TheRingLoopsItsFileOrTheWarningAndItsEndPurgesThenSaysADecline) {
    struct Case {
        const char* what;
        std::string ring_file;
        bool sound_call, declined;
        Events want;
    };
    const Case cases[] = {
        {"accepted, with the file", "/theme/ring.oga", true, false, {"file /theme/ring.oga loop", "purge"}},
        {"declined, without the file",
         "",
         true,
         true,
         {"alias SystemExclamation loop", "purge", "alias SystemHand"}},
        {"declined, sounds off", "/theme/ring.oga", false, true, {"purge"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        ring = c.ring_file;
        app->call_declined = true; // left over: a new ring clears it
        step(backend::CallPhase::Ringing, c.sound_call);
        EXPECT_FALSE(app->call_declined);
        step(backend::CallPhase::Ringing, c.sound_call); // no edge
        app->call_declined = c.declined;
        step(c.declined ? backend::CallPhase::Idle : backend::CallPhase::Active, c.sound_call);
        EXPECT_EQ(events, c.want);
        EXPECT_FALSE(app->call_declined);
    }
}

class RemoteSessionCheck : public Harness {
protected:
    void SetUp() override {
        pc_.SetUp();
        Harness::SetUp();
    }
    void TearDown() override {
        Harness::TearDown();
        pc_.TearDown();
    }
    struct Pc : qlm_test::ScratchPc {
        void TestBody() override {}
        using ScratchPc::SetUp, ScratchPc::TearDown, ScratchPc::settings_file, ScratchPc::read;
    } pc_;
};

TEST_F(RemoteSessionCheck, InsideARemoteSessionTheWarningShowsOnceAndTheFlagIsSavedFirst) {
    remote = true;
    std::string saved; // as the file was when the box appeared
    app->alert_platform.rdp_warning = [&] {
        events.push_back("rdp box");
        saved = pc_.read(pc_.settings_file()).value_or("");
    };
    app->first_frame_check();
    EXPECT_TRUE(app->first_frame_done);
    EXPECT_EQ(events, Events{"rdp box"});
    with_settings([](settings::Settings& s) { EXPECT_TRUE(s.rdp_notice_shown); });
    EXPECT_NE(saved.find("\"rdp_notice_shown\": true"), std::string::npos) << saved;

    // The next start reads the flag and shows nothing.
    events.clear();
    app->first_frame_check();
    EXPECT_TRUE(events.empty());
}

TEST_F(RemoteSessionCheck, OutsideARemoteSessionNothingIsShownOrWritten) {
    remote = false;
    app->first_frame_check();
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(pc_.read(pc_.settings_file()));
}

} // namespace

namespace {

// A file offer that ran out, and an answer that came after it, are each told once, in their words.
TEST_F(Alerts, AWithdrawnOfferAndALateAnswerAreEachToldOnce) {
    gui::Snapshot s;
    const gui::FrameSettings fs;
    s.offer_end = backend::OfferEnd{1, Q, backend::OfferEnd::Withdrawn};
    app->host_alerts(s, fs);
    app->host_alerts(s, fs);
    s.offer_end = backend::OfferEnd{2, Q, backend::OfferEnd::TooLate};
    app->host_alerts(s, fs);
    EXPECT_EQ(events, (Events{"toast The files from 287 148 were withdrawn: no answer in time",
                              "toast Too late to answer: the files from 287 148 were withdrawn"}));
}

} // namespace
