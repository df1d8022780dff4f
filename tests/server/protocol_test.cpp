// The signalling protocol against the real server process.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/rendezvous.hpp"
#include "support/ws_client.hpp"

namespace {

using nlohmann::json;
using rvtest::WsClient;
using namespace std::chrono_literals;

const json ICE = json::parse(
    R"([{"urls":["stun:127.0.0.1:3478"]},{"urls":"turn:127.0.0.1","username":"u","credential":"p"}])");

class Signalling : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ice_file_ =
            (std::filesystem::temp_directory_path() / ("qlm-ice-" + std::to_string(getpid()) + ".json"))
                .string();
        std::ofstream(ice_file_) << ICE.dump(2);
        testsupport::RendezvousOptions o;
        o.ice_servers_file = ice_file_;
        server_ = new testsupport::Rendezvous(o);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        std::filesystem::remove(ice_file_);
    }

    // A registered device with an open, welcomed connection, from the loopback address `source` when
    // given.
    struct Device {
        std::string uuid;
        std::uint64_t id;
        std::unique_ptr<WsClient> ws;
    };
    Device online(const std::string& name, const std::string& source = {}) {
        std::string uuid = name + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        Device d{uuid, rvtest::register_device(port(), uuid),
                 std::make_unique<WsClient>(port(), "/ws", source)};
        json w = d.ws->hello(uuid);
        EXPECT_EQ(w.value("type", ""), "welcome") << w;
        return d;
    }
    // Opens a session from `a` to `b`; returns the session id.
    std::string open_session(Device& a, Device& b) {
        a.ws->send(json{{"type", "connect"}, {"to", b.id}}.dump());
        json ok = a.ws->recv_json();
        EXPECT_EQ(ok, (json{{"type", "connect-ok"}, {"session", ok.value("session", "")}, {"to", b.id}}));
        json inc = b.ws->recv_json();
        EXPECT_EQ(inc, (json{{"type", "incoming"}, {"session", ok.value("session", "")}, {"from", a.id}}));
        return ok.value("session", "");
    }
    std::string accepted(Device& a, Device& b) {
        std::string sid = open_session(a, b);
        b.ws->send(json{{"type", "accept"}, {"session", sid}}.dump());
        json expect = {{"type", "accepted"}, {"session", sid}, {"iceServers", ICE}};
        EXPECT_EQ(a.ws->recv_json(), expect);
        EXPECT_EQ(b.ws->recv_json(), expect);
        return sid;
    }
    static void expect_error(WsClient& ws, const std::string& code) {
        json e = ws.recv_json();
        EXPECT_EQ(e.value("type", ""), "error") << e;
        EXPECT_EQ(e.value("code", ""), code) << e;
        EXPECT_TRUE(e.contains("message") && e["message"].is_string()) << e;
    }
    static std::uint16_t port() { return server_->port(); }

    static inline testsupport::Rendezvous* server_ = nullptr;
    static inline std::string ice_file_;
};

TEST_F(Signalling, HelloIsWelcomedWithTheIdAndTheIceServers) {
    std::uint64_t id = rvtest::register_device(port(), "welcome-me");
    WsClient ws(port());
    json w = ws.hello("welcome-me");
    EXPECT_EQ(w, (json{{"type", "welcome"}, {"id", id}, {"iceServers", ICE}}));
    EXPECT_GE(id, 100000u);
    EXPECT_LE(id, 999999u);
}

TEST_F(Signalling, FirstMessageMustBeHelloOfARegisteredDevice) {
    const std::vector<std::pair<std::string, bool>> firsts = {
        {json{{"type", "hello"}, {"device_uuid", "never-registered"}, {"role", "host"}}.dump(), false},
        {json{{"type", "connect"}, {"to", 5}}.dump(), false},
        {"not json", false},
        {json{{"type", "hello"}}.dump(), false},
        {json{{"type", "hello"}, {"device_uuid", "x"}, {"role", "host"}}.dump(), true},
    };
    for (const auto& [frame, binary] : firsts) {
        SCOPED_TRACE(frame);
        WsClient ws(port());
        ws.send(frame, binary);
        expect_error(ws, "unregistered");
        EXPECT_TRUE(ws.wait_closed());
    }
}

TEST_F(Signalling, ConnectToOnlineOfflineAndOwnId) {
    Device a = online("a"), b = online("b");
    open_session(a, b);

    std::uint64_t offline = rvtest::register_device(port(), "registered-but-offline");
    for (std::uint64_t to : {offline, std::uint64_t{42}}) {
        a.ws->send(json{{"type", "connect"}, {"to", to}}.dump());
        expect_error(*a.ws, "offline");
    }
    a.ws->send(json{{"type", "connect"}, {"to", a.id}}.dump());
    expect_error(*a.ws, "self");
}

TEST_F(Signalling, AcceptedSessionRelaysSignalsUnchangedAndInOrder) {
    Device a = online("a"), b = online("b");
    std::string sid = accepted(a, b);
    std::vector<std::string> frames;
    for (int i = 0; i < 20; ++i)
        frames.push_back(R"({"type":"signal","session":")" + sid + R"(","data":{"kind":"candidate","n":)" +
                         std::to_string(i) + R"(,"z":"é\n"}})");
    for (const auto& f : frames)
        b.ws->send(f);
    for (const auto& f : frames)
        EXPECT_EQ(a.ws->recv(), f);
    std::string back = R"({"type":"signal","session":")" + sid + R"(","data":null})";
    a.ws->send(back);
    EXPECT_EQ(b.ws->recv(), back);
}

TEST_F(Signalling, DeclineTellsTheCallerAndEndsTheSession) {
    Device a = online("a"), b = online("b");
    std::string sid = open_session(a, b);
    b.ws->send(json{{"type", "decline"}, {"session", sid}}.dump());
    EXPECT_EQ(a.ws->recv_json(), (json{{"type", "declined"}, {"session", sid}}));
    b.ws->send(json{{"type", "accept"}, {"session", sid}}.dump());
    expect_error(*b.ws, "not-in-session");
}

TEST_F(Signalling, ByeAndDroppedConnectionGivePeerGone) {
    Device a = online("a"), b = online("b");
    std::string sid = accepted(a, b);
    a.ws->send(json{{"type", "bye"}, {"session", sid}}.dump());
    EXPECT_EQ(b.ws->recv_json(), (json{{"type", "peer-gone"}, {"session", sid}}));
    // The other member's bye, crossing the first, and a repeated one are answered with nothing: the
    // next answer each gets is the one to the signal after them.
    for (Device* d : {&b, &a}) {
        d->ws->send(json{{"type", "bye"}, {"session", sid}}.dump());
        d->ws->send(json{{"type", "signal"}, {"session", sid}, {"data", 1}}.dump());
        expect_error(*d->ws, "not-in-session");
    }

    // Both a pending and an accepted session end when a member's connection drops.
    std::string pending = open_session(a, b);
    std::string live = accepted(b, a);
    b.ws->drop();
    std::set<json> gone = {a.ws->recv_json(), a.ws->recv_json()};
    EXPECT_EQ(gone, (std::set<json>{{{"type", "peer-gone"}, {"session", pending}},
                                    {{"type", "peer-gone"}, {"session", live}}}));
}

TEST_F(Signalling, OnlyMembersAndTheCalledDeviceMaySpeak) {
    Device a = online("a"), b = online("b"), c = online("c");
    std::string sid = open_session(a, b);
    // The caller cannot accept its own request, and nothing reaches the callee before it agrees.
    a.ws->send(json{{"type", "accept"}, {"session", sid}}.dump());
    expect_error(*a.ws, "not-in-session");
    a.ws->send(json{{"type", "signal"}, {"session", sid}, {"data", {{"kind", "sdp"}}}}.dump());
    expect_error(*a.ws, "not-accepted");
    b.ws->send(json{{"type", "accept"}, {"session", sid}}.dump());
    a.ws->recv_json();
    b.ws->recv_json();

    for (const char* type : {"signal", "bye", "accept", "decline"}) {
        SCOPED_TRACE(type);
        json m = {{"type", type}, {"session", sid}};
        if (std::string(type) == "signal") m["data"] = "x";
        c.ws->send(m.dump());
        expect_error(*c.ws, "not-in-session");
    }
    EXPECT_FALSE(a.ws->recv(200ms));
    EXPECT_FALSE(b.ws->recv(200ms));
}

TEST_F(Signalling, UnreadableFrameIsAnsweredAndTheConnectionKept) {
    Device a = online("a"), b = online("b");
    const std::vector<std::pair<std::string, bool>> bad = {
        {"not json", false},
        {"[1,2]", false},
        {R"({"type":"connect","to":"5"})", false},
        {R"({"type":"connect","to":-1})", false},
        {R"({"type":"connect","to":1.5})", false},
        {R"({"type":"connect","to":1,"to":2})", false},
        {R"({"type":"Connect","to":1})", false},
        {R"({"type":"signal","session":"s"})", false},
        {R"({"type":"bye","session":7})", false},
        {R"({"type":"hello","device_uuid":"x","role":"host"})", false},
        {R"({"type":"bye","session":"s"} x)", false},
        {R"({"type":"connect","to":1})", true},
    };
    for (const auto& [frame, binary] : bad) {
        SCOPED_TRACE(frame);
        a.ws->send(frame, binary);
        expect_error(*a.ws, "bad-message");
    }
    open_session(a, b);
}

TEST_F(Signalling, UnansweredRequestsToOneDeviceAreCapped) {
    Device a = online("a"), b = online("b");
    std::vector<Device> callers;
    for (int i = 0; i < 6; ++i)
        callers.push_back(online("c" + std::to_string(i), "127.0.1." + std::to_string(i + 1)));
    std::vector<std::string> pending;
    for (int i = 0; i < 16; ++i)
        pending.push_back(open_session(callers[i % 6], b));
    a.ws->send(json{{"type", "connect"}, {"to", b.id}}.dump());
    expect_error(*a.ws, "busy");
    // Another device is still reachable, and an answered request frees its place.
    open_session(a, callers[0]);
    b.ws->send(json{{"type", "accept"}, {"session", pending[0]}}.dump());
    EXPECT_EQ(b.ws->recv_json().value("type", ""), "accepted");
    EXPECT_EQ(callers[0].ws->recv_json().value("type", ""), "accepted");
    open_session(a, b);
    a.ws->send(json{{"type", "connect"}, {"to", b.id}}.dump());
    expect_error(*a.ws, "busy");
}

// A stranger that fills its share of a device's places and goes away gives them back; the others stay.
TEST_F(Signalling, ACallersUnansweredRequestsEndWithItsConnection) {
    Device b = online("b"), c = online("c", "127.0.1.1");
    std::set<std::string> held;
    {
        Device a = online("a");
        for (int i = 0; i < 3; ++i)
            held.insert(open_session(a, b));
        a.ws->send(json{{"type", "connect"}, {"to", b.id}}.dump());
        json e = a.ws->recv_json();
        EXPECT_EQ(e.value("code", ""), "busy") << e;
        EXPECT_EQ(e.value("message", ""), "the device has not answered your earlier requests yet");
        // Another device of the same address holds no more: the address has had its share.
        Device a2 = online("a2");
        a2.ws->send(json{{"type", "connect"}, {"to", b.id}}.dump());
        e = a2.ws->recv_json();
        EXPECT_EQ(e.value("code", ""), "busy") << e;
        EXPECT_EQ(e.value("message", ""),
                  "the device has not answered earlier requests from your network yet");
        open_session(c, b);
        a.ws->drop();
    }
    std::set<std::string> gone;
    for (std::size_t i = 0; i < held.size(); ++i) {
        json m = b.ws->recv_json();
        EXPECT_EQ(m.value("type", ""), "peer-gone") << m;
        gone.insert(m.value("session", ""));
    }
    EXPECT_EQ(gone, held);
    open_session(c, b);
}

TEST_F(Signalling, SecondConnectionOfADeviceReplacesTheFirst) {
    Device a = online("a"), b = online("b");
    std::string old_sid = accepted(a, b);
    WsClient again(port());
    EXPECT_EQ(again.hello(b.uuid).value("type", ""), "welcome");
    EXPECT_TRUE(b.ws->wait_closed());
    EXPECT_EQ(a.ws->recv_json(), (json{{"type", "peer-gone"}, {"session", old_sid}}));

    a.ws->send(json{{"type", "connect"}, {"to", b.id}}.dump());
    std::string sid = a.ws->recv_json().value("session", "");
    EXPECT_EQ(again.recv_json(), (json{{"type", "incoming"}, {"session", sid}, {"from", a.id}}));
}

TEST_F(Signalling, NewIdIsReachableWhileConnected) {
    Device a = online("a"), b = online("b");
    auto r = rvtest::http(port(), "POST", "/api/new-id", json{{"device_uuid", b.uuid}}.dump());
    ASSERT_EQ(r.status, 200u);
    std::uint64_t fresh = r.json().at("id").get<std::uint64_t>();
    a.ws->send(json{{"type", "connect"}, {"to", b.id}}.dump());
    expect_error(*a.ws, "offline");
    a.ws->send(json{{"type", "connect"}, {"to", fresh}}.dump());
    EXPECT_EQ(a.ws->recv_json().value("type", ""), "connect-ok");
    EXPECT_EQ(b.ws->recv_json().value("type", ""), "incoming");
}

TEST_F(Signalling, OversizedFrameClosesAndPingsAreAnswered) {
    Device a = online("a");
    a.ws->ping();
    a.ws->send(R"({"type":"connect","to":1})");
    expect_error(*a.ws, "offline"); // by now the pong has been read too
    EXPECT_EQ(a.ws->pongs(), 1);

    std::string big = R"({"type":"signal","session":"s","data":")" + std::string(1 << 20, 'x') + "\"}";
    a.ws->send(big);
    EXPECT_TRUE(a.ws->wait_closed());
}

TEST(RendezvousProcess, StopsCleanlyOnSigterm) {
    testsupport::Rendezvous server;
    std::uint64_t id = rvtest::register_device(server.port(), "term");
    WsClient ws(server.port());
    EXPECT_EQ(ws.hello("term").value("id", std::uint64_t{0}), id);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(ws.wait_closed());
}

// Requests nobody answers run out: the caller hears "declined" and the called device "peer-gone", as
// when its user lets a request run out, and the places they held go to the next caller.
TEST(RendezvousProcess, UnansweredRequestsRunOut) {
    testsupport::RendezvousOptions o;
    o.extra_args = {"--request-timeout", "3"};
    testsupport::Rendezvous server(o);
    auto online = [&](const std::string& uuid, const std::string& source = {}) {
        std::pair<std::uint64_t, std::unique_ptr<WsClient>> d{
            rvtest::register_device(server.port(), uuid),
            std::make_unique<WsClient>(server.port(), "/ws", source)};
        EXPECT_EQ(d.second->hello(uuid).value("type", ""), "welcome");
        return d;
    };
    auto connect = [](WsClient& ws, std::uint64_t to) {
        ws.send(json{{"type", "connect"}, {"to", to}}.dump());
        return ws.recv_json();
    };
    auto host = online("quiet-host");
    // Six strangers, each from an address of its own, ask as often as they may; none is answered.
    std::vector<decltype(host)> flood;
    std::map<std::string, std::size_t> asked; // session -> stranger
    for (int i = 0; i < 6; ++i) {
        flood.push_back(online("stranger-" + std::to_string(i), "127.0.1." + std::to_string(i + 1)));
        for (int n = 0; n < 4; ++n) {
            json r = connect(*flood.back().second, host.first);
            if (r.value("type", "") == "connect-ok")
                asked[r.value("session", "")] = flood.size() - 1;
            else
                EXPECT_EQ(r.value("code", ""), "busy") << r;
        }
    }
    EXPECT_EQ(asked.size(), 16u) << "three a stranger, sixteen in all";
    auto genuine = online("genuine");
    EXPECT_EQ(connect(*genuine.second, host.first).value("code", ""), "busy");

    std::set<std::string> incoming, gone;
    for (int i = 0; i < 16; ++i)
        incoming.insert(host.second->recv_json().value("session", ""));
    for (int i = 0; i < 16; ++i) {
        json m = host.second->recv_json(20s);
        EXPECT_EQ(m.value("type", ""), "peer-gone") << m;
        gone.insert(m.value("session", ""));
    }
    EXPECT_EQ(gone, incoming);
    for (std::size_t who = 0; who < flood.size(); ++who) {
        std::set<std::string> held, declined;
        for (const auto& [sid, by] : asked)
            if (by == who) held.insert(sid);
        for (std::size_t i = 0; i < held.size(); ++i) {
            json m = flood[who].second->recv_json(20s);
            EXPECT_EQ(m.value("type", ""), "declined") << m;
            declined.insert(m.value("session", ""));
        }
        EXPECT_EQ(declined, held) << "stranger " << who;
    }

    // The genuine request reaches the host now, and once accepted does not run out.
    json ok = connect(*genuine.second, host.first);
    ASSERT_EQ(ok.value("type", ""), "connect-ok") << ok;
    const std::string sid = ok.value("session", "");
    EXPECT_EQ(host.second->recv_json(),
              (json{{"type", "incoming"}, {"session", sid}, {"from", genuine.first}}));
    host.second->send(json{{"type", "accept"}, {"session", sid}}.dump());
    EXPECT_EQ(genuine.second->recv_json().value("type", ""), "accepted");
    EXPECT_EQ(host.second->recv_json().value("type", ""), "accepted");
    // A later request's run-out comes after the accepted one's would have. (The strangers whose requests
    // ran out wait before they may ask again.)
    auto newcomer = online("newcomer", "127.0.2.1");
    json later = connect(*newcomer.second, host.first);
    EXPECT_EQ(host.second->recv_json().value("type", ""), "incoming");
    EXPECT_EQ(host.second->recv_json(20s),
              (json{{"type", "peer-gone"}, {"session", later.value("session", "")}}));
    const json hi = {{"type", "signal"}, {"session", sid}, {"data", {{"kind", "still-here"}}}};
    genuine.second->send(hi.dump());
    EXPECT_EQ(host.second->recv_json(), hi);
}

// Six devices of one address keep asking a host whose user does not answer: together they hold three of
// its places, and once their requests run out neither they nor their address may ask again for a while.
// A genuine caller from elsewhere is delivered all along.
TEST(RendezvousProcess, DevicesOfOneAddressShareThreePlacesAndWaitAfterARunOut) {
    testsupport::RendezvousOptions o;
    o.extra_args = {"--request-timeout", "2", "--request-cooldown", "10"};
    testsupport::Rendezvous server(o);
    struct Device {
        std::uint64_t id = 0;
        std::unique_ptr<WsClient> ws;
        std::set<std::string> sids; // its requests that are waiting
    };
    auto online = [&](const std::string& uuid, const std::string& source) {
        Device d{rvtest::register_device(server.port(), uuid),
                 std::make_unique<WsClient>(server.port(), "/ws", source),
                 {}};
        EXPECT_EQ(d.ws->hello(uuid).value("type", ""), "welcome");
        return d;
    };
    Device host = online("asking-host", "127.0.0.1");
    std::vector<Device> flood;
    for (int i = 0; i < 6; ++i)
        flood.push_back(online("flood-" + std::to_string(i), "127.0.3.1"));
    // Every stranger asks until it is told "busy"; the host hears of each request that got a place.
    auto ask = [&](Device& d) {
        d.ws->send(json{{"type", "connect"}, {"to", host.id}}.dump());
        json r = d.ws->recv_json();
        if (r.value("type", "") == "connect-ok") d.sids.insert(r.value("session", ""));
        return r;
    };
    auto flood_asks = [&] {
        std::size_t placed = 0;
        std::set<std::string> refusals;
        for (auto& d : flood)
            for (int n = 0; n < 4; ++n) {
                json r = ask(d);
                if (r.value("type", "") == "connect-ok") {
                    ++placed;
                    continue;
                }
                EXPECT_EQ(r.value("code", ""), "busy") << r;
                refusals.insert(r.value("message", ""));
                break;
            }
        return std::pair{placed, refusals};
    };
    // The next message to the host that is not about the strangers' requests.
    auto host_hears = [&](const std::string& type, const std::string& sid) {
        for (int i = 0; i < 40; ++i) {
            json m = host.ws->recv_json(20s);
            if (m.is_null()) return false;
            if (m.value("type", "") == type && m.value("session", "") == sid) return true;
        }
        return false;
    };

    const auto [placed, refusals] = flood_asks();
    EXPECT_EQ(placed, 3u) << "one address holds three places, however many devices it has";
    EXPECT_TRUE(refusals.contains("the device has not answered earlier requests from your network yet"));

    Device genuine = online("genuine-caller", "127.0.4.1");
    json ok = ask(genuine);
    ASSERT_EQ(ok.value("type", ""), "connect-ok") << ok;
    EXPECT_TRUE(host_hears("incoming", ok.value("session", ""))) << "the genuine request is delivered";

    // The strangers' requests run out; asking again at once gets no place, for the device whose request
    // it was and for the others of its address alike.
    std::size_t declined = 0;
    for (auto& d : flood)
        for (std::size_t i = 0; i < d.sids.size(); ++i) {
            json m = d.ws->recv_json(20s);
            EXPECT_EQ(m.value("type", ""), "declined") << m;
            declined += d.sids.contains(m.value("session", ""));
        }
    EXPECT_EQ(declined, 3u);
    const auto [again, told] = flood_asks();
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(told, (std::set<std::string>{
                        "the device did not answer the last request from you in time; ask again later"}));
    Device second = online("second-genuine-caller", "127.0.4.2");
    ok = ask(second);
    ASSERT_EQ(ok.value("type", ""), "connect-ok") << ok;
    EXPECT_TRUE(host_hears("incoming", ok.value("session", "")))
        << "a genuine request is delivered while they keep asking";

    // The wait ends.
    bool placed_again = false;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !placed_again && std::chrono::steady_clock::now() < end;) {
        placed_again = ask(flood[0]).value("type", "") == "connect-ok";
        if (!placed_again) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(placed_again);
}

TEST(RendezvousProcess, RefusesBadStartOptions) {
    const std::vector<std::vector<std::string>> bad = {
        {"--ice-servers", "/nonexistent/ice.json"},
        {"--tls-cert", "/nonexistent/cert.pem"},
    };
    for (const auto& args : bad) {
        testsupport::RendezvousOptions o;
        o.extra_args = args;
        EXPECT_THROW(testsupport::Rendezvous{o}, std::runtime_error);
    }
}

} // namespace
