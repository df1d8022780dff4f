// What the backend does with each signalling message: the accept policy, the request shown, the
// controller connections' confirmation, refusal and failed builds, rejected payloads, a partner leaving,
// and a session that takes the place of a live one.
#include "backend/harness.hpp"
#include "support/log_capture.hpp"

#include <cstdlib>

namespace {

using namespace backendtest;
using signaling::ServerMsg;

const signaling::Json PAYLOAD = signaling::Json{{"sdp", "v=0"}};

struct PolicyCase {
    const char* name;
    bool require_approval, unattended_access;
    std::string password;
    const char* autoaccept; // QLM_GUI_AUTOACCEPT's value; null: unset
    bool accepts;
};

TEST(BackendMessages, AnIncomingRequestFollowsTheAcceptPolicy) {
    const PolicyCase cases[] = {
        {"approval required, unattended access off", true, false, "pw", nullptr, false},
        {"approval not required", false, false, "pw", nullptr, true},
        {"unattended access on", true, true, "pw", nullptr, true},
        {"no password", false, true, "", nullptr, false},
        {"a password of blanks only", false, true, " \t  ", nullptr, false},
        {"the test hook", true, false, "", "1", true},
        {"the test hook, empty", true, false, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.autoaccept)
            ::setenv("QLM_GUI_AUTOACCEPT", c.autoaccept, 1);
        else
            ::unsetenv("QLM_GUI_AUTOACCEPT");
        qlm_test::LogCapture log("quillmaren::backend");
        Harness h;
        h.settings_value([&](settings::Settings& st) {
            st.require_approval = c.require_approval;
            st.unattended_access = c.unattended_access;
            st.unattended_password = c.password;
            st.allow_input = false;
            st.allow_clipboard = true;
            st.allow_file_transfer = false;
        });
        h.start();
        h.hello_seen();
        h.say(ServerMsg::Incoming{"s1", 5});
        if (c.accepts) {
            ASSERT_TRUE(h.wait_sent(about("accept", "s1")));
            EXPECT_FALSE(h.read([](auto& u) { return u.incoming; }));
            h.say(ServerMsg::Accepted{"s1", {}});
            ASSERT_TRUE(h.wait_ui([](auto& u) { return u.controlled_by == 5u; }));
            const auto p = h.with_record([](auto& r) { return r.hosts.back().perms; });
            EXPECT_EQ((std::vector<bool>{p.pointer, p.keyboard, p.clipboard, p.files}),
                      (std::vector<bool>{false, false, true, false}))
                << "the permissions of the settings";
        } else {
            ASSERT_TRUE(h.wait_ui(
                [](auto& u) { return u.incoming == std::pair<std::string, std::uint64_t>("s1", 5); }));
            EXPECT_EQ(h.count_sent("\"accept\""), 0);
        }
        EXPECT_EQ(log.has("warning request from 5 accepted without asking (QLM_GUI_AUTOACCEPT is set)"),
                  c.autoaccept != nullptr);
    }
    ::unsetenv("QLM_GUI_AUTOACCEPT");
}

using Shown = std::optional<std::pair<std::string, std::uint64_t>>;

// Requests s1 from 5, then s2 from 6: the screen shows the second.
void two_requests(Harness& h) {
    h.start();
    h.hello_seen();
    h.say(ServerMsg::Incoming{"s1", 5});
    h.say(ServerMsg::Incoming{"s2", 6});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.incoming == Shown({"s2", 6}); }));
}

TEST(BackendMessages, ASecondRequestTakesThePlaceOfTheOneShown) {
    Harness h;
    two_requests(h);
    h.send(backend::cmd::Accept{{}, 6, "s2"});
    ASSERT_TRUE(h.wait_sent(about("accept", "s2")));
    h.flush();
    EXPECT_EQ(h.count_sent("\"accept\""), 1) << "the first request is left without reply";
}

// A decline or a caller's departure ends the request it names, not the one the screen shows by then.
TEST(BackendMessages, AnAnswerOrADepartureEndsOnlyTheRequestItConcerns) {
    Harness h;
    two_requests(h);
    h.send(backend::cmd::Decline{"s1"}); // from the window while it still showed the first
    ASSERT_TRUE(h.wait_sent(about("decline", "s1")));
    h.settle();
    EXPECT_EQ(h.read([](auto& u) { return u.incoming; }), Shown({"s2", 6}));

    h.say(ServerMsg::PeerGone{"s1"}); // already answered: nothing to take away
    h.say(ServerMsg::PeerGone{"s2"});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return !u.incoming; }));
    h.send(backend::cmd::Accept{{}, 6, "s2"});
    h.flush();
    EXPECT_EQ(h.count_sent("\"accept\""), 0) << "a caller that left is not answered";
    EXPECT_EQ(h.count_sent("\"decline\""), 2) << "s1, then the flush";
}

// Every request left without an answer is declined in time, also one the screen no longer shows; one
// answered, or accepted by the policy, is not. One shown across a reconnect expires without a word on
// the new connection, which does not know it.
TEST(BackendMessages, AnUnansweredRequestIsDeclinedInTime) {
    qlm_test::LogCapture log("quillmaren::backend");
    Harness h;
    h.request_limit = 200ms;
    h.start();
    h.hello_seen();
    h.settings_value([](settings::Settings& st) {
        st.require_approval = false;
        st.unattended_password = "pw";
    });
    h.say(ServerMsg::Incoming{"s0", 4});
    ASSERT_TRUE(h.wait_sent(about("accept", "s0")));
    h.settings_value([](settings::Settings& st) { st.require_approval = true; });
    h.say(ServerMsg::Incoming{"s1", 5});
    h.say(ServerMsg::Incoming{"s2", 6});
    ASSERT_TRUE(h.wait_sent(about("decline", "s1")));
    ASSERT_TRUE(h.wait_sent(about("decline", "s2")));
    EXPECT_FALSE(h.read([](auto& u) { return u.incoming; }));
    EXPECT_TRUE(log.has("info request s1 from 5 not answered in time: declined"));
    h.send(backend::cmd::Accept{{}, 6, "s2"});
    h.flush();
    EXPECT_EQ(h.count_sent("\"accept\""), 1) << "only s0's";
    EXPECT_EQ(h.count_sent(about("decline", "s0")), 0);

    h.say(ServerMsg::Incoming{"s3", 7});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.incoming == Shown({"s3", 7}); }));
    h.server.drop();
    h.hello_seen(2);
    ASSERT_TRUE(h.wait_ui([](auto& u) { return !u.incoming; }));
    h.flush();
    EXPECT_EQ(h.count_sent("\"decline\""), 1) << "the flush only";
}

TEST(BackendMessages, AConfirmationForARemovedEntryIsIgnored) {
    Harness h;
    h.start();
    h.hello_seen();
    h.send(backend::cmd::Connect{7});
    h.send(backend::cmd::Disconnect{7});
    h.settle();
    h.say(ServerMsg::ConnectOk{"c7", 7});
    h.say(ServerMsg::Accepted{"c7", {}});
    h.say(ServerMsg::Signal{"c7", PAYLOAD});
    h.ws_settle();
    EXPECT_TRUE(h.read([](auto& u) { return u.sessions.empty(); }));
    EXPECT_TRUE(h.with_record([](auto& r) { return r.built.empty() && r.signals.empty(); }));
    EXPECT_EQ(h.count_sent("\"bye\""), 0);
}

// The build's error is shown by its outermost message; nobody is told, and the session id is forgotten.
TEST(BackendMessages, AFailedBuildShowsItsErrorAndLeavesNothingBehind) {
    for (const bool host : {false, true}) {
        SCOPED_TRACE(host ? "host" : "controller");
        Harness h;
        h.start();
        h.hello_seen();
        h.with_record([](auto& r) { r.fail_builds = true; });
        if (host) {
            h.settings_value([](settings::Settings& st) {
                st.require_approval = false;
                st.unattended_password = "pw";
            });
            h.say(ServerMsg::Incoming{"s", 9});
            ASSERT_TRUE(h.wait_sent(about("accept", "s")));
        } else {
            h.send(backend::cmd::Connect{9});
            ASSERT_TRUE(h.wait_sent(connect_to(9)));
            h.say(ServerMsg::ConnectOk{"s", 9});
        }
        h.say(ServerMsg::Accepted{"s", {}});
        ASSERT_TRUE(h.wait_ui(
            [](auto& u) { return u.error == std::optional<std::string>("cannot build the session"); }));
        h.say(ServerMsg::Signal{"s", PAYLOAD});
        h.ws_settle();
        h.read([](auto& u) {
            EXPECT_TRUE(u.sessions.empty());
            EXPECT_FALSE(u.controlled_by);
            return 0;
        });
        EXPECT_TRUE(h.with_record([](auto& r) { return r.signals.empty() && r.wallpaper.empty(); }));
        EXPECT_EQ(h.count_sent("\"bye\""), 0);
    }
}

struct RefusalCase {
    const char* name;
    bool confirmed; // whether the service confirmed the request to 8 first
    ServerMsg msg;
    std::string text;
};

// 7 is live and 9 confirmed; the refusal concerns 8 only.
TEST(BackendMessages, ARefusalRemovesTheRequestItConcernsAndSaysWhy) {
    const RefusalCase cases[] = {
        {"declined", true, ServerMsg::Declined{"c8"}, "the remote PC declined the connection"},
        {"error", false, ServerMsg::Error{"busy", "the service is busy"}, "the service is busy [busy]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        h.hello_seen();
        h.live_ctrl(7);
        h.send(backend::cmd::Connect{9});
        h.send(backend::cmd::Connect{8});
        ASSERT_TRUE(h.wait_sent(connect_to(8)));
        h.say(ServerMsg::ConnectOk{"c9", 9});
        if (c.confirmed) h.say(ServerMsg::ConnectOk{"c8", 8});
        h.say(c.msg);
        h.ws_settle();
        EXPECT_EQ(h.read([](auto& u) { return u.error; }), std::optional<std::string>(c.text));
        EXPECT_EQ(h.read(session_ids), (std::vector<std::uint64_t>{7, 9}));
        EXPECT_TRUE(h.read([](auto& u) { return u.sessions[0].live; }));
        EXPECT_TRUE(h.with_record([](auto& r) { return r.closed.empty(); }));
        EXPECT_EQ(h.count_sent("\"bye\""), 0);
        // The line tells of that attempt: a session in which this PC is controlled ends it.
        h.live_host(5, "h5");
        EXPECT_TRUE(h.wait_ui([](auto& u) { return !u.error; })) << *h.read([](auto& u) { return u.error; });
    }
}

// A payload the session rejects ends it without a word to this PC's user; later payloads for it go nowhere.
// A host tells the controller it refused, which would otherwise wait for a session that never comes.
// A live session with partner 9, this PC its host or its controller; its session id.
std::string live_with_9(Harness& h, bool host) {
    h.start();
    h.hello_seen();
    const std::string s = host ? "h9" : "c9";
    if (host)
        h.live_host(9, s);
    else
        h.live_ctrl(9);
    return s;
}

TEST(BackendMessages, ARejectedPayloadClosesTheSessionSilently) {
    for (const bool host : {false, true}) {
        SCOPED_TRACE(host ? "host" : "controller");
        qlm_test::LogCapture log("quillmaren::backend");
        Harness h;
        const std::string s = live_with_9(h, host);
        h.with_record([](auto& r) { r.fail_signals = true; });
        h.say(ServerMsg::Signal{s, PAYLOAD});
        h.say(ServerMsg::Signal{s, PAYLOAD});
        ASSERT_TRUE(h.wait([&] { return h.with_record([](auto& r) { return !r.closed.empty(); }); }));
        h.ws_settle();
        EXPECT_EQ(h.with_record([](auto& r) { return r.closed; }), std::vector<std::string>{s});
        EXPECT_EQ(h.with_record([](auto& r) { return r.signals.size(); }), 1u);
        h.read([](auto& u) {
            EXPECT_TRUE(u.sessions.empty());
            EXPECT_FALSE(u.controlled_by);
            EXPECT_FALSE(u.error);
            return 0;
        });
        EXPECT_EQ(h.count_sent("\"bye\""), host ? 1 : 0);
        EXPECT_TRUE(log.has("warning signal: bad payload"));
        if (host) {
            EXPECT_EQ(h.with_record([](auto& r) { return r.wallpaper; }), (std::vector<bool>{true, false}));
        }
    }
}

TEST(BackendMessages, TheHostsControllerLeavingEndsTheSession) {
    Harness h;
    h.start();
    h.hello_seen();
    h.live_host(9, "h9");
    h.say(ServerMsg::PeerGone{"h9"});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return !u.controlled_by; }));
    EXPECT_EQ(h.with_record([](auto& r) { return r.closed; }), std::vector<std::string>{"h9"});
    EXPECT_EQ(h.with_record([](auto& r) { return r.wallpaper; }), (std::vector<bool>{true, false}));
    EXPECT_EQ(h.count_sent("\"bye\""), 0);
}

// A session that ends by itself (its connection failed or closed, a refused password among the
// reasons) is ended here too and the service told, so neither side keeps it half open: a host is no
// longer controlled, and a controller's window goes.
TEST(BackendMessages, ASessionThatEndsByItselfIsEndedAndTheServiceTold) {
    for (const bool host : {false, true}) {
        SCOPED_TRACE(host ? "host" : "controller");
        Harness h;
        const std::string s = live_with_9(h, host);
        const auto ended = h.hooks_of(s).ended;
        ASSERT_TRUE(ended);
        ended();
        ended(); // a failure and then the close
        ASSERT_TRUE(h.wait_ui([](auto& u) { return u.sessions.empty() && !u.controlled_by; }));
        ASSERT_TRUE(h.wait_sent(about("bye", s)));
        h.settle();
        EXPECT_EQ(h.count_sent("\"bye\""), 1);
        EXPECT_EQ(h.with_record([](auto& r) { return r.closed; }), std::vector<std::string>{s});
        if (host) {
            EXPECT_EQ(h.with_record([](auto& r) { return r.wallpaper; }), (std::vector<bool>{true, false}));
        }
    }
}

// The host refuses this PC's password: the session ends and the service is told at once, while the
// entry stays to say why. The next password the user gives goes with a new request and answers its
// host's demand; the lock-out is told apart from a wrong password; an accepted one ends nothing; the
// entry goes when the user closes its window.
TEST(BackendMessages, ARefusedPasswordEndsTheSessionAndKeepsTheWindowToAskAgain) {
    Harness h;
    h.start();
    h.hello_seen();
    h.live_ctrl(7);
    h.live_ctrl(8);
    using backend::Refusal;
    auto view_of_7 = [&](Refusal r, bool live) {
        return h.wait_ui([&](const backend::UiShared& u) {
            for (const auto& v : u.sessions)
                if (v.id == 7) return v.refusal == r && v.live == live;
            return false;
        });
    };

    h.hooks_of("c7").verdict(rtc::AuthVerdict::Rejected);
    ASSERT_TRUE(h.wait_sent(about("bye", "c7")));
    ASSERT_TRUE(view_of_7(Refusal::WrongPassword, false));
    EXPECT_EQ(h.with_record([](auto& r) { return r.closed; }), std::vector<std::string>{"c7"});
    // The host's end of it crossing ours, its connection's close, and a service error about something
    // else: the entry stays as it is, and nothing more goes out.
    h.say(ServerMsg::PeerGone{"c7"});
    h.hooks_of("c7").ended();
    h.say(ServerMsg::Error{"offline", "the device is not online"});
    h.ws_settle();
    h.settle();
    EXPECT_TRUE(view_of_7(Refusal::WrongPassword, false));
    EXPECT_EQ(h.count_sent("\"bye\""), 1);

    h.send(backend::cmd::SubmitPassword{7, "second try"});
    ASSERT_TRUE(h.wait_sent(connect_to(7), 2));
    ASSERT_TRUE(view_of_7(Refusal::NotRefused, false));
    h.say(ServerMsg::ConnectOk{"c7b", 7});
    h.say(ServerMsg::Accepted{"c7b", {}});
    ASSERT_TRUE(view_of_7(Refusal::NotRefused, true));
    EXPECT_EQ(h.hooks_of("c7").password, "");
    EXPECT_EQ(h.hooks_of("c7b").password, "second try");

    h.hooks_of("c7b").verdict(rtc::AuthVerdict::Locked);
    ASSERT_TRUE(h.wait_sent(about("bye", "c7b")));
    ASSERT_TRUE(view_of_7(Refusal::LockedOut, false));

    h.hooks_of("c8").verdict(rtc::AuthVerdict::Accepted);
    h.settle();
    EXPECT_EQ(h.count_sent(about("bye", "c8")), 0);

    h.send(backend::cmd::Disconnect{7});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return session_ids(u) == std::vector<std::uint64_t>{8}; }));
    h.flush();
    EXPECT_EQ(h.count_sent("\"bye\""), 2);
}

// A request accepted during a session, `h10`, beside the live `h9`: until its controller has proved itself
// it takes nothing from the live session.
void newcomer_beside(Harness& h) {
    h.start();
    h.hello_seen();
    h.live_host(9, "h9");
    h.session("h9")->prove(); // its handshake is done
    h.with_record([](Record& r) { r.authenticated = false; }); // the password is still to come
    h.say(ServerMsg::Incoming{"h10", 10});
    ASSERT_TRUE(h.wait_sent(about("accept", "h10")));
    h.say(ServerMsg::Accepted{"h10", {}});
    ASSERT_TRUE(h.wait([&] { return h.session("h10") != nullptr; }));
}

bool signal_reaches(Harness& h, const std::string& session) {
    const auto before = h.with_record([](Record& r) { return r.signals.size(); });
    h.say(ServerMsg::Signal{session, PAYLOAD});
    return h.wait([&] {
        return h.with_record([&](Record& r) {
            return r.signals.size() > before && r.signals.back().starts_with(session + ":");
        });
    });
}

TEST(BackendMessages, ANewcomerWaitsBesideTheLiveHostSessionAndReplacesItOnceAdmitted) {
    Harness h;
    newcomer_beside(h);
    EXPECT_TRUE(signal_reaches(h, "h10"));
    EXPECT_TRUE(signal_reaches(h, "h9"));
    // Its certificate matched, but the password is not given yet.
    h.session("h10")->prove();
    std::this_thread::sleep_for(200ms); // ten looks at it
    h.ws_settle();
    EXPECT_EQ(h.read([](auto& u) { return u.controlled_by; }), std::optional<std::uint64_t>(9));
    EXPECT_EQ(h.count_sent("\"bye\""), 0);
    EXPECT_TRUE(h.with_record([](auto& r) { return r.closed; }).empty());

    h.session("h10")->admit();
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.controlled_by == 10u; }));
    ASSERT_TRUE(h.wait_sent(about("bye", "h9")));
    h.flush();
    EXPECT_EQ(h.count_sent("\"bye\""), 1);
    EXPECT_EQ(h.with_record([](auto& r) { return r.closed; }), std::vector<std::string>{"h9"});
    EXPECT_EQ(h.with_record([](auto& r) { return r.wallpaper; }), std::vector<bool>{true})
        << "this PC stayed controlled throughout";
    EXPECT_TRUE(signal_reaches(h, "h10")) << "the newcomer is the live session now";
}

TEST(BackendMessages, ANewcomerThatLeavesFailsOrIsNotAdmittedInTimeIsDroppedAndTheLiveSessionStays) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> end;
        bool bye; // the newcomer's controller is told
        std::chrono::milliseconds limit = 60s;
        std::chrono::milliseconds handshake_limit = 60s;
    };
    const Case cases[] = {
        {"it leaves", [](Harness& h) { h.say(ServerMsg::PeerGone{"h10"}); }, false},
        {"its payload is refused",
         [](Harness& h) {
             h.with_record([](Record& r) { r.fail_signals = true; });
             h.say(ServerMsg::Signal{"h10", PAYLOAD});
             ASSERT_TRUE(h.wait([&] { return !h.with_record([](auto& r) { return r.closed; }).empty(); }));
             h.with_record([](Record& r) { r.fail_signals = false; });
         },
         true},
        {"its connection ends", [](Harness& h) { h.session("h10")->end(); }, true},
        {"it is not admitted in time", [](Harness& h) { h.session("h10")->prove(); }, true, 300ms},
        {"its handshake does not finish in time", [](Harness&) {}, true, 60s, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qlm_test::LogCapture log("quillmaren::backend");
        Harness h;
        h.newcomer_limit = c.limit;
        h.newcomer_handshake_limit = c.handshake_limit;
        newcomer_beside(h);
        c.end(h);
        ASSERT_TRUE(h.wait([&] { return !h.with_record([](auto& r) { return r.closed; }).empty(); }));
        h.flush();
        EXPECT_EQ(h.with_record([](auto& r) { return r.closed; }), std::vector<std::string>{"h10"});
        EXPECT_EQ(h.count_sent(about("bye", "h10")), c.bye ? 1 : 0);
        EXPECT_EQ(h.count_sent(about("bye", "h9")), 0);
        EXPECT_EQ(h.read([](auto& u) { return u.controlled_by; }), std::optional<std::uint64_t>(9));
        EXPECT_TRUE(signal_reaches(h, "h9"));
        EXPECT_EQ(log.has("warning session h10 not admitted in time: closed"), c.limit < 60s);
        EXPECT_EQ(log.has("warning session h10 did not finish its handshake in time: closed"),
                  c.handshake_limit < 60s);
    }
}

// The live host session is held to a newcomer's handshake bound: a controller that stalls its handshake
// does not stay the one that controls this PC, and it is told; one that proves itself in time stays.
TEST(BackendMessages, ALiveHostSessionThatDoesNotFinishItsHandshakeInTimeEndsAndItsControllerIsTold) {
    for (const bool proves : {false, true}) {
        SCOPED_TRACE(proves ? "it proves itself" : "it stalls");
        qlm_test::LogCapture log("quillmaren::backend");
        Harness h;
        h.newcomer_handshake_limit = 300ms;
        h.start();
        h.hello_seen();
        h.live_host(9, "h9");
        if (proves) {
            h.session("h9")->prove();
            std::this_thread::sleep_for(600ms); // past the bound, six looks at it
            h.flush();
            EXPECT_EQ(h.count_sent(about("bye", "h9")), 0);
            EXPECT_EQ(h.read([](auto& u) { return u.controlled_by; }), std::optional<std::uint64_t>(9));
            continue;
        }
        ASSERT_TRUE(h.wait_sent(about("bye", "h9")));
        ASSERT_TRUE(h.wait_ui([](const auto& u) { return !u.controlled_by; }));
        EXPECT_EQ(h.with_record([](auto& r) { return r.closed; }), std::vector<std::string>{"h9"});
        EXPECT_TRUE(log.has("warning session h9 did not finish its handshake in time: closed"));
    }
}

// The host's user ends being controlled, or its controller asks to swap roles, while a newcomer waits
// beside the live session: both sessions end and both controllers are told, so the newcomer cannot take
// this PC over once it has given its password.
TEST(BackendMessages, EndingTheHostSessionOrSwitchingRolesAlsoEndsTheWaitingNewcomer) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> end;
    };
    const Case cases[] = {
        {"end session", [](Harness& h) { h.send(backend::cmd::EndHostSession{}); }},
        {"role switch", [](Harness& h) { h.host_meta("h9", std::string(backend::SWITCH_REQUEST)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        newcomer_beside(h);
        c.end(h);
        ASSERT_TRUE(h.wait_sent(about("bye", "h9")));
        EXPECT_TRUE(h.wait_sent(about("bye", "h10"))) << "the newcomer's controller is not told";
        ASSERT_TRUE(h.wait_ui([](auto& u) { return !u.controlled_by; }));
        // Were it still waiting, this would let it in at the next look.
        h.session("h10")->prove();
        h.session("h10")->admit();
        h.say(ServerMsg::Signal{"h10", PAYLOAD});
        h.ws_settle();
        h.flush();
        auto closed = h.with_record([](auto& r) { return r.closed; });
        std::sort(closed.begin(), closed.end());
        EXPECT_EQ(closed, (std::vector<std::string>{"h10", "h9"}));
        EXPECT_EQ(h.read([](auto& u) { return u.controlled_by; }), std::nullopt);
        EXPECT_EQ(h.with_record([](auto& r) { return r.signals; }), std::vector<std::string>{})
            << "the newcomer still has a place";
    }
}

// Two confirmed requests for one partner: the newer session takes the entry and the older is closed.
TEST(BackendMessages, AControllerSessionThatIsReplacedIsClosed) {
    Harness h;
    h.start();
    h.hello_seen();
    h.live_ctrl(7); // session "c7"
    h.say(ServerMsg::ConnectOk{"c7b", 7});
    h.say(ServerMsg::Accepted{"c7b", {}});
    h.say(ServerMsg::Signal{"c7b", PAYLOAD});
    ASSERT_TRUE(h.wait([&] { return h.with_record([](auto& r) { return r.signals.size() == 1; }); }));
    EXPECT_EQ(h.with_record([](auto& r) { return r.signals[0]; }).substr(0, 4), "c7b:")
        << "the entry answers to the newer session";
    EXPECT_EQ(h.with_record([](auto& r) { return r.closed; }), std::vector<std::string>{"c7"});
    EXPECT_EQ(h.read(session_ids), std::vector<std::uint64_t>{7});
    EXPECT_EQ(h.count_sent("\"bye\""), 0);
}

// A partner asked twice has two confirmed sessions, "c7" live and "c7b" the entry's own. Whichever of
// the three ways removes the entry, neither session id is left to hand a later request for the same
// partner a session it never asked for.
TEST(BackendMessages, ARemovedControllerEntryLeavesNoSessionOfItsPartnerBehind) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> remove;
    };
    const Case cases[] = {
        {"declined", [](Harness& h) { h.say(ServerMsg::Declined{"c7"}); }},
        {"a rejected payload",
         [](Harness& h) {
             h.with_record([](Record& r) { r.fail_signals = true; });
             h.say(ServerMsg::Signal{"c7", PAYLOAD});
         }},
        {"peer-gone", [](Harness& h) { h.say(ServerMsg::PeerGone{"c7"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        h.hello_seen();
        h.live_ctrl(7);
        h.say(ServerMsg::ConnectOk{"c7b", 7});
        c.remove(h);
        ASSERT_TRUE(h.wait_ui([](auto& u) { return u.sessions.empty(); }));
        h.send(backend::cmd::Connect{7});
        ASSERT_TRUE(h.wait_sent(connect_to(7), 2));
        h.say(ServerMsg::Accepted{"c7", {}});
        h.say(ServerMsg::Accepted{"c7b", {}});
        h.ws_settle();
        EXPECT_EQ(h.with_record([](auto& r) { return r.built; }), std::vector<std::string>{"ctrl:c7"})
            << "only the first, live session was ever built";
        EXPECT_EQ(h.read(session_ids), std::vector<std::uint64_t>{7});
        EXPECT_FALSE(h.read([](auto& u) { return !u.sessions.empty() && u.sessions[0].live; }))
            << "the new request waits for its own";
    }
}

} // namespace
