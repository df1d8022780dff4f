// The backend's connection: registration, connect and retry, the end of a connection with sessions in
// it, the connect list of the environment, and the GUI going away.
#include "backend/harness.hpp"

#include <cstdlib>

namespace {

using namespace backendtest;
using signaling::ServerMsg;

// A PC may start before its network is up: a failed registration keeps its error on the card, is tried
// again after every retry pause and connects nowhere meanwhile; once it succeeds the error goes and
// the connection follows.
TEST(BackendLoop, AFailedRegistrationIsRetriedUntilItSucceeds) {
    Harness h;
    h.retry_pause = 300ms;
    h.register_failures = 1000;
    h.start();
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.error.has_value(); }));
    ASSERT_TRUE(h.wait([&] { return h.register_calls >= 3; }));
    EXPECT_EQ(h.read([](auto& u) { return u.error; }), "registration failed: register request failed");
    EXPECT_FALSE(h.read([](auto& u) { return u.my_id; }));
    EXPECT_EQ(h.server.connections(), 0);
    EXPECT_TRUE(h.with_record([](auto& r) { return r.beats.empty(); }));

    // The service comes up: the next attempt succeeds.
    const int failed = h.register_calls;
    h.register_failures = failed;
    h.hello_seen();
    EXPECT_EQ(h.register_calls, failed + 1);
    h.read([](auto& u) {
        EXPECT_EQ(u.my_id, 42u);
        EXPECT_FALSE(u.error);
        return 0;
    });
    EXPECT_TRUE(h.wait(
        [&] { return h.with_record([](auto& r) { return r.beats == std::vector<std::uint64_t>{42}; }); }));
}

// Retrying ends as soon as the GUI goes away.
TEST(BackendLoop, TheGuiGoingAwayEndsTheRegistrationRetries) {
    Harness h;
    h.retry_pause = 60s;
    h.start(false);
    ASSERT_TRUE(h.wait_ui([](auto& u) {
        return u.error == std::optional<std::string>("registration failed: register request failed");
    }));
    h.commands = backend::CommandTx{};
    EXPECT_EQ(h.done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(h.server.connections(), 0);
}

TEST(BackendLoop, AnUnreachableServiceIsRetriedAfterEachPause) {
    Harness h;
    h.retry_pause = 400ms;
    // A port that refuses: the script server's, after it has gone.
    std::string url;
    unsigned short port = 0;
    {
        apptest::ScriptServer gone;
        url = gone.url();
        port = gone.port();
    }
    std::atomic<int> errors{0};
    h.start(true, url);
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.my_id == 42u; }));
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.error && u.error->starts_with("signaling: "); }));
    // The WebSocket layer's own words, as the terminal loop passes them on, without the URL's line.
    EXPECT_EQ(h.read([](auto& u) { return u.error; }),
              "signaling: connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    EXPECT_FALSE(h.read([](auto& u) { return u.connected; }));
    // The error is set again on every attempt: clear it and see it come back.
    for (int i = 0; i < 2; ++i) {
        backend::clear_error(h.ui);
        ASSERT_TRUE(h.wait_ui([](auto& u) { return u.error.has_value(); }));
        ++errors;
    }
    EXPECT_EQ(errors.load(), 2);
    EXPECT_TRUE(h.with_record([](auto& r) { return r.beats == std::vector<std::uint64_t>{42}; }))
        << "one heartbeat at once, with the registered ID";
}

// The heartbeat reads the ID at every beat, so a new ID is reported from the next beat on, and the
// signalling connection is left alone.
TEST(BackendLoop, ANewIdIsWhatTheHeartbeatReportsFromThenOn) {
    Harness h;
    h.heartbeat_period = 150ms;
    h.start();
    h.hello_seen();
    ASSERT_TRUE(h.wait([&] { return h.with_record([](auto& r) { return r.beats.size(); }) >= 2; }));
    h.send(backend::cmd::NewId{});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.my_id == 4242u; }));
    const auto after = h.with_record([](auto& r) { return r.beats.size(); });
    ASSERT_TRUE(h.wait([&] { return h.with_record([](auto& r) { return r.beats.size(); }) >= after + 2; }));
    const auto beats = h.with_record([](auto& r) { return r.beats; });
    EXPECT_EQ(beats.front(), 42u);
    EXPECT_EQ(beats.back(), 4242u);
    EXPECT_EQ(beats[beats.size() - 2], 4242u);
    EXPECT_EQ(h.server.connections(), 1);
    EXPECT_EQ(h.count_sent("\"type\":\"hello\""), 1);
}

TEST(BackendLoop, WelcomeMarksTheConnectionUp) {
    Harness h;
    h.start();
    h.hello_seen();
    h.say(ServerMsg::Welcome{999, {}});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.connected; }));
    EXPECT_EQ(h.read([](auto& u) { return u.my_id; }), 42u) << "the welcome's ID is not used";
    EXPECT_FALSE(h.read([](auto& u) { return u.error; }));
}

// The service goes away while this PC controls two partners and is controlled by a third, in a call.
TEST(BackendLoop, TheEndOfAConnectionClosesEverySessionAndReconnects) {
    Harness h;
    h.reconnect_pause = 500ms;
    h.start();
    h.hello_seen();
    h.say(ServerMsg::Welcome{42, {}});
    h.live_ctrl(7);
    h.live_ctrl(8);
    h.live_host(9, "h9");
    h.send(backend::cmd::StartCall{9});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.call.phase == backend::CallPhase::Outgoing; }));
    // A second request, waiting beside the live session to be admitted.
    h.say(ServerMsg::Incoming{"h10", 10});
    ASSERT_TRUE(h.wait_sent(about("accept", "h10")));
    h.say(ServerMsg::Accepted{"h10", {}});
    ASSERT_TRUE(h.wait([&] { return h.session("h10") != nullptr; }));

    const auto t0 = std::chrono::steady_clock::now();
    h.server.drop();
    ASSERT_TRUE(
        h.wait_ui([](auto& u) { return u.error == std::optional<std::string>("reconnecting\u2026"); }));
    auto closed = h.with_record([](auto& r) { return r.closed; });
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<std::string>{"c7", "c8", "h10", "h9"}));
    h.read([](auto& u) {
        EXPECT_TRUE(u.sessions.empty());
        EXPECT_FALSE(u.controlled_by);
        EXPECT_FALSE(u.connected);
        EXPECT_EQ(u.call.phase, backend::CallPhase::Idle);
        return 0;
    });
    EXPECT_EQ(h.with_record([](auto& r) { return r.wallpaper; }), (std::vector<bool>{true, false}));

    h.hello_seen(2);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms) << "the pause comes before the new hello";
    EXPECT_EQ(h.count_sent("\"type\":\"bye\""), 0) << "nobody is told";
    h.say(ServerMsg::Welcome{42, {}});
    ASSERT_TRUE(h.wait_ui([](auto& u) { return u.connected && !u.error; }));
}

// A read that fails (not a clean close) ends the connection too: the stream cannot be read again.
TEST(BackendLoop, AFailedReadCountsAsTheEndOfTheConnection) {
    Harness h;
    h.start();
    h.hello_seen();
    h.server.close_with_frame();
    h.hello_seen(2);
    h.server.drop(); // TCP close without a frame: a read error on our side
    h.hello_seen(3);
}

TEST(BackendLoop, TheConnectListOfTheEnvironmentIsRequestedAtEveryConnection) {
    ::setenv("QLM_GUI_CONNECT", " 123 ,abc,,+456,99999999999999999999,123", 1);
    Harness h;
    h.start();
    h.hello_seen();
    ASSERT_TRUE(h.wait_sent(R"("type":"connect","to":456)"));
    h.settle();
    std::vector<std::string> connects;
    for (auto& t : h.sent_texts())
        if (t.find("\"connect\"") != std::string::npos) connects.push_back(t);
    EXPECT_EQ(connects,
              (std::vector<std::string>{R"({"type":"connect","to":123})", R"({"type":"connect","to":456})",
                                        R"({"type":"connect","to":123})"}));
    EXPECT_EQ(h.read([](auto& u) { return u.sessions.size(); }), 2u) << "123 named twice leaves one entry";

    h.server.drop();
    h.hello_seen(2);
    ASSERT_TRUE(h.wait_sent(R"("type":"connect","to":456)"));
    ::unsetenv("QLM_GUI_CONNECT");
}

TEST(BackendLoop, TheGuiGoingAwayEndsTheBackendWithoutAWord) {
    Harness h;
    h.start();
    h.hello_seen();
    h.live_host(9, "h9");
    h.live_ctrl(7);
    const auto before = h.sent_texts().size();
    h.commands = backend::CommandTx{};
    ASSERT_EQ(h.done.wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.sent_texts().size(), before) << "no bye, nothing else";
}

} // namespace
