// What the backend does with each command of the GUI: connections made and ended, requests answered,
// input, file consent, a new ID, chat lines, and the role switch on both ends.
#include "backend/harness.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace backendtest;
using signaling::ServerMsg;

// A controller connection to 7 brought to one state: "requested", "confirmed" (session "c7") or
// "live".
void ctrl_in_state(Harness& h, const std::string& state) {
    if (state == "live") return h.live_ctrl(7);
    h.send(backend::cmd::Connect{7});
    ASSERT_TRUE(h.wait_sent(connect_to(7)));
    if (state == "confirmed") {
        h.say(ServerMsg::ConnectOk{"c7", 7});
        h.ws_settle();
    }
}

TEST(BackendCommands, ConnectingAgainToAPartnerWithAnEntrySendsNothing) {
    for (const char* state : {"requested", "confirmed", "live"}) {
        SCOPED_TRACE(state);
        Harness h;
        h.start();
        h.hello_seen();
        ctrl_in_state(h, state);
        h.send(backend::cmd::Connect{7});
        h.flush();
        EXPECT_EQ(h.count_sent(connect_to(7)), 1);
        EXPECT_EQ(h.read(session_ids), std::vector<std::uint64_t>{7});
    }
}

struct DisconnectCase {
    const char* state; // as ctrl_in_state, or "none"
    int byes;
    std::vector<std::string> closed;
};

TEST(BackendCommands, DisconnectEndsTheConnectionInEveryState) {
    const DisconnectCase cases[] = {
        {"none", 0, {}},
        {"requested", 0, {}},
        {"confirmed", 1, {}},
        {"live", 1, {"c7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Harness h;
        h.start();
        h.hello_seen();
        if (std::string(c.state) != "none") {
            ctrl_in_state(h, c.state);
        } else {
            // A stale view the publication must replace even without an entry.
            std::lock_guard lk(h.ui->mu);
            h.ui->value.sessions.push_back(backend::SessionView{{}, {}, {}, 7, true});
        }
        h.send(backend::cmd::Disconnect{7});
        h.flush();
        EXPECT_EQ(h.count_sent(about("bye", "c7")), c.byes);
        EXPECT_EQ(h.count_sent("\"bye\""), c.byes);
        EXPECT_EQ(h.with_record([](auto& r) { return r.closed; }), c.closed);
        EXPECT_TRUE(h.read([](auto& u) { return u.sessions.empty(); }));
    }
}

TEST(BackendCommands, EndHostSessionSaysByeOnlyForALiveSession) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "no host session");
        Harness h;
        h.start();
        h.hello_seen();
        if (live) h.live_host(9, "h9");
        h.send(backend::cmd::EndHostSession{});
        h.flush();
        EXPECT_EQ(h.count_sent("\"bye\""), live ? 1 : 0);
        EXPECT_EQ(h.count_sent(about("bye", "h9")), live ? 1 : 0);
        EXPECT_FALSE(h.read([](auto& u) { return u.controlled_by; }));
        EXPECT_EQ(h.with_record([](auto& r) { return r.wallpaper; }),
                  live ? (std::vector<bool>{true, false}) : std::vector<bool>{});
    }
}

TEST(BackendCommands, InputBeforeTheSessionExistsIsDropped) {
    Harness h;
    h.start();
    h.hello_seen();
    ctrl_in_state(h, "confirmed");
    h.send(backend::cmd::Input{7, input::MouseMove{1, 1}});
    h.settle();
    h.say(ServerMsg::Accepted{"c7", {}});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.sessions.size() == 1 && u.sessions[0].live; }));
    h.send(backend::cmd::Input{7, input::MouseMove{2, 2}});
    h.settle();
    auto in = h.ctrl_builds.back().input;
    std::vector<input::InputEvent> got;
    while (auto ev = in->try_recv())
        got.push_back(*ev);
    EXPECT_EQ(got, (std::vector<input::InputEvent>{input::MouseMove{2, 2}}));
}

TEST(BackendCommands, FileConsentClearsTheOfferAndAnswersOnlyAHostSession) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "host session" : "no host session");
        Harness h;
        h.start();
        h.hello_seen();
        if (live) {
            h.live_host(9, "h9");
            h.with_record([](auto& r) { return r.hosts.back().sinks.file_offer; })();
        } else {
            std::lock_guard lk(h.ui->mu);
            h.ui->value.file_offer = 9;
        }
        ASSERT_TRUE(h.wait_ui([](auto& u) { return u.file_offer == 9u; }));
        h.send(backend::cmd::FileConsent{false});
        ASSERT_TRUE(h.wait_ui([](auto& u) { return !u.file_offer; }));
        EXPECT_EQ(h.with_record([](auto& r) { return r.consents; }),
                  live ? std::vector<bool>{false} : std::vector<bool>{});
    }
}

// A file offer left unanswered leaves the card at its time and the user is told; an answer that comes
// after that answers nothing and is told as too late; an answer in time answers the session.
TEST(BackendCommands, AFileOfferLeftUnansweredIsWithdrawnAndALateAnswerIsToldSo) {
    Harness h;
    h.offer_limit = 300ms;
    h.start();
    h.hello_seen();
    h.live_host(9, "h9");
    const auto offer = h.with_record([](auto& r) { return r.hosts.back().sinks.file_offer; });
    offer();
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.file_offer == 9u; }));
    ASSERT_TRUE(h.wait_ui([](auto& u) {
        return !u.file_offer && u.offer_end && u.offer_end->kind == backend::OfferEnd::Withdrawn &&
               u.offer_end->peer == 9u;
    }));
    h.send(backend::cmd::FileConsent{true});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.offer_end->kind == backend::OfferEnd::TooLate; }));
    EXPECT_EQ(h.read([](auto& u) { return u.offer_end->seq; }), 2u);
    EXPECT_TRUE(h.with_record([](auto& r) { return r.consents; }).empty()) << "nobody asks any more";

    // Answered in time: the session hears it. The next offer lives its own time, whatever the clock of
    // the answered one does meanwhile.
    offer();
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.file_offer == 9u; }));
    h.send(backend::cmd::FileConsent{true});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return !u.file_offer; }));
    EXPECT_EQ(h.with_record([](auto& r) { return r.consents; }), std::vector<bool>{true});
    const auto third = std::chrono::steady_clock::now();
    offer();
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.offer_end->seq == 3u; }));
    EXPECT_GE(std::chrono::steady_clock::now() - third, h.offer_limit);
    EXPECT_EQ(h.read([](auto& u) { return u.offer_end->kind; }), backend::OfferEnd::Withdrawn);
}

TEST(BackendCommands, NewIdTakesEffectOnlyWhenTheServiceAnswers) {
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "service down" : "service up");
        Harness h;
        h.new_id_fails = fails;
        h.start();
        h.hello_seen();
        ASSERT_TRUE(h.wait([&] { return h.with_record([](auto& r) { return !r.beats.empty(); }); }));
        h.send(backend::cmd::NewId{});
        h.settle();
        const std::uint64_t want = fails ? 42 : 4242;
        EXPECT_EQ(h.read([](auto& u) { return u.my_id; }), want);
        EXPECT_FALSE(h.read([](auto& u) { return u.error; }));
        EXPECT_EQ(h.with_record([](auto& r) { return r.beats; }),
                  fails ? std::vector<std::uint64_t>{42} : (std::vector<std::uint64_t>{42, 4242}));
        EXPECT_EQ(h.server.connections(), 1);
        EXPECT_EQ(h.count_sent("\"hello\""), 1) << "the connection is not touched";
    }
}

TEST(BackendCommands, SwitchAsksOnlyALiveSessionButAlwaysRepaints) {
    for (const char* state : {"confirmed", "live"}) {
        SCOPED_TRACE(state);
        Harness h;
        h.start();
        h.hello_seen();
        ctrl_in_state(h, state);
        const int before = h.repaints.load();
        h.send(backend::cmd::Switch{7});
        ASSERT_TRUE(h.wait([&] { return h.repaints.load() > before; }));
        h.settle();
        const auto metas = h.with_record([](auto& r) { return r.metas; });
        if (std::string(state) == "live")
            EXPECT_EQ(metas, (std::map<std::string, std::vector<std::string>>{
                                 {"c7", {std::string(backend::SWITCH_REQUEST)}}}));
        else
            EXPECT_TRUE(metas.empty());
    }
}

// On the host: the controller asks to swap roles. The host session ends with bye, and this PC connects
// back unless it has a connection to that partner already.
TEST(BackendCommands, ASwitchRequestEndsTheHostSessionAndConnectsBack) {
    for (const bool entry : {false, true}) {
        SCOPED_TRACE(entry ? "with a controller entry" : "without one");
        Harness h;
        h.start();
        h.hello_seen();
        h.live_host(9, "h9");
        if (entry) h.live_ctrl(9);
        h.host_meta("h9", std::string(backend::SWITCH_REQUEST));
        ASSERT_TRUE(h.wait_sent(about("bye", "h9")));
        ASSERT_TRUE(h.wait_ui([](auto& u) { return !u.controlled_by; }));
        h.flush();
        EXPECT_EQ(h.count_sent(connect_to(9)), 1);
        EXPECT_EQ(h.with_record([](auto& r) { return r.closed; }), std::vector<std::string>{"h9"});
        EXPECT_EQ(h.with_record([](auto& r) { return r.restores; }), 1);
        EXPECT_EQ(h.read(session_ids), std::vector<std::uint64_t>{9});
        EXPECT_EQ(h.read([](auto& u) { return u.sessions[0].live; }), entry);
    }
}

// Only an admitted controller may make this PC end its session; its description flows before that.
TEST(BackendCommands, ASwitchRequestBeforeAuthenticationIsIgnored) {
    qlm_test::LogCapture log("quillmaren::backend");
    Harness h;
    h.with_record([](auto& r) { r.authenticated = false; });
    h.start();
    h.hello_seen();
    h.live_host(9, "h9");
    h.host_meta("h9", R"({"name":"Ada"})");
    h.host_meta("h9", std::string(backend::SWITCH_REQUEST));
    ASSERT_TRUE(h.wait([&] {
        return log.has("debug switch request from 9 ignored: not the admitted controller of this PC");
    }));
    h.flush();
    EXPECT_EQ(h.count_sent("\"bye\""), 0);
    EXPECT_EQ(h.count_sent(connect_to(9)), 0);
    EXPECT_TRUE(h.with_record([](auto& r) { return r.closed.empty(); }));
    EXPECT_EQ(h.read([](auto& u) { return u.controlled_by; }), 9u);
    EXPECT_EQ(h.read([](auto& u) { return u.peers.contains(9) ? u.peers.at(9).name : ""; }), "Ada");

    h.session("h9")->admit();
    h.host_meta("h9", std::string(backend::SWITCH_REQUEST));
    ASSERT_TRUE(h.wait_sent(about("bye", "h9")));
    ASSERT_TRUE(h.wait_sent(connect_to(9)));
}

struct ChatCase {
    const char* name;
    const char* ctrl; // 9's controller entry: "none", "confirmed" or "live"
    std::string via;  // the session that takes the line; empty: none
};

// 9 controls this PC; whether this PC also has a connection to 9 decides where the line goes.
TEST(BackendCommands, ChatPrefersTheControllerEntryOverTheHostSession) {
    const ChatCase cases[] = {
        {"host session only", "none", "h9"},
        {"an entry without a session", "confirmed", ""},
        {"a live entry", "live", "c9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        h.hello_seen();
        h.live_host(9, "h9");
        const std::string ctrl = c.ctrl;
        if (ctrl == "live") {
            h.live_ctrl(9);
        } else if (ctrl == "confirmed") {
            h.send(backend::cmd::Connect{9});
            ASSERT_TRUE(h.wait_sent(connect_to(9)));
            h.say(ServerMsg::ConnectOk{"c9", 9});
            h.ws_settle();
        }
        h.send(backend::cmd::Chat{9, "hi"});
        h.settle();
        const auto chats = h.with_record([](auto& r) { return r.chats; });
        if (c.via.empty())
            EXPECT_TRUE(chats.empty());
        else
            EXPECT_EQ(chats, (std::map<std::string, std::vector<std::string>>{{c.via, {"hi"}}}));
        EXPECT_EQ(h.read([](auto& u) { return u.chats[9].messages().size(); }), c.via.empty() ? 0u : 1u);
    }
}

// The own line is in the history only when the session took it.
TEST(BackendCommands, AChatLineTheSessionRefusesIsNotRecorded) {
    struct Case {
        std::size_t bytes;
        bool taken;
    };
    Harness h;
    h.start();
    h.hello_seen();
    h.live_ctrl(7);
    std::size_t recorded = 0;
    for (const auto c : {Case{4000, true}, Case{5000, false}, Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.bytes);
        h.send(backend::cmd::Chat{7, std::string(c.bytes, 'x')});
        h.settle();
        if (c.taken) ++recorded;
        EXPECT_EQ(h.read([](auto& u) { return u.chats[7].messages().size(); }), recorded);
        EXPECT_EQ(h.with_record([](auto& r) { return r.chats["c7"].size(); }), recorded);
    }
}

// The GUI's request window may show another request by the time its answer arrives.
TEST(BackendCommands, AcceptIsTakenOnlyForTheRequestStillShown) {
    Harness h;
    h.start();
    h.hello_seen();
    h.say(ServerMsg::Incoming{"s1", 5});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.incoming.has_value(); }));
    h.send(backend::cmd::Accept{{}, 6, "s1"}); // another caller
    h.send(backend::cmd::Accept{{}, 5, "s0"}); // another session
    h.settle();
    EXPECT_EQ(h.read([](auto& u) { return u.incoming; }), (std::pair<std::string, std::uint64_t>("s1", 5)));
    h.send(backend::cmd::Accept{{}, 5, "s1"});
    h.send(backend::cmd::Accept{{}, 5, "s1"}); // a duplicate
    h.settle();
    EXPECT_FALSE(h.read([](auto& u) { return u.incoming; }));
    h.flush();
    EXPECT_EQ(h.count_sent("\"accept\""), 1);
    EXPECT_EQ(h.count_sent(about("accept", "s1")), 1);
    h.say(ServerMsg::Accepted{"s1", {}});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.controlled_by == 5u; }));
}

} // namespace
