#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/signaling.hpp"

using signaling::ClientMsg;
using signaling::Json;
using signaling::ServerMsg;

namespace {

std::string nested(std::size_t depth) {
    return R"({"type":"signal","session":"s","data":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
}

} // namespace

TEST(SignalingReader, AcceptsAndRejectsWholeFrames) {
    struct Case {
        std::string frame;
        const char* tag;   // nullptr: unreadable
        const char* error; // part of the error text when unreadable
    };
    const Case cases[] = {
        {R"({"type":"welcome","id":42})", "welcome", ""},
        {R"({"type":"welcome","id":18446744073709551615,"iceServers":[{"urls":"stun:x"},7,null]})", "welcome",
         ""},
        {R"({"type":"welcome","id":42,"iceServers":null})", nullptr, "`iceServers`"},
        {R"({"type":"welcome","id":42,"iceServers":{}})", nullptr, "`iceServers`"},
        {R"({"type":"welcome","id":18446744073709551616})", nullptr, "`id`"},
        {R"({"type":"welcome","id":-0})", nullptr, "`id`"},
        {R"({"type":"welcome","id":1e2})", nullptr, "`id`"},
        {R"({"type":"welcome","id":"42"})", nullptr, "`id`"},
        {R"({"type":"welcome"})", nullptr, "missing field `id`"},
        {R"({"type":"error","code":"busy"})", "error", ""},
        {R"({"type":"error","code":"busy","message":null})", nullptr, "`message`"},
        {R"({"type":"error","message":"m"})", nullptr, "missing field `code`"},
        {R"({"type":"signal","session":"s1"})", nullptr, "missing field `data`"},
        {R"({"type":"signal","session":"s1","data":null})", "signal", ""},
        {R"({"type":"ping"})", nullptr, "unknown variant `ping`"},
        {R"({"type":"Welcome","id":1})", nullptr, "unknown variant `Welcome`"},
        {R"({"type":7})", nullptr, "`type`"},
        {R"({"id":7})", nullptr, "missing field `type`"},
        {R"({"type":"bye","type":"bye","session":"s"})", nullptr, "duplicate key `type`"},
        {R"({"type":"declined","session":"a","session":"b"})", nullptr, "duplicate key `session`"},
        {R"({"type":"incoming","session":"s1","from":-5})", nullptr, "`from`"},
        {R"({"type":"incoming","session":"s1","from":7.0})", nullptr, "`from`"},
        {R"({"type":"incoming","session":7,"from":7})", nullptr, "`session`"},
        {R"({"type":"incoming","session":"s1","from":18446744073709551616})", nullptr, "`from`"},
        {R"({"type":"declined","session":"s1","extra":true,"from":3})", "declined", ""},
        {R"({"session":"s1","to":9,"type":"connect-ok"})", "connect-ok", ""},
        {R"({"type":"accepted","session":"s1"})", "accepted", ""},
        {"{\"type\":\"peer-gone\",\"session\":\"s1\"}\n", "peer-gone", ""},
        {"{\"type\":\"peer-gone\",\"session\":\"s1\"} x", nullptr, "invalid JSON"},
        {"{\"type\":\"peer-gone\",\"session\":\"s1\"}\v", nullptr, "invalid JSON"},
        {"\xEF\xBB\xBF{\"type\":\"peer-gone\",\"session\":\"s1\"}", nullptr, "byte-order mark"},
        {R"("welcome")", nullptr, "object"},
        {"null", nullptr, "object"},
        {"[]", nullptr, "object"},
        {"", nullptr, "invalid JSON"},
        {nested(127), "signal", ""},
        {nested(128), nullptr, "nesting"},
    };
    for (const auto& c : cases) {
        auto r = signaling::read(c.frame);
        if (c.tag) {
            ASSERT_TRUE(r) << c.frame << " -> " << r.error().message();
            EXPECT_EQ(signaling::tag(*r), c.tag) << c.frame;
        } else {
            ASSERT_FALSE(r) << c.frame;
            EXPECT_NE(r.error().message().find(c.error), std::string::npos)
                << c.frame << " -> " << r.error().message();
        }
    }
}

TEST(SignalingReader, FieldValuesAndDefaults) {
    auto w = signaling::read(R"({"type":"welcome","id":42})").value();
    auto& welcome = std::get<ServerMsg::Welcome>(w.msg);
    EXPECT_EQ(welcome.id, 42u);
    EXPECT_TRUE(welcome.ice_servers.empty());

    auto e = std::get<ServerMsg::Error>(signaling::read(R"({"type":"error","code":"busy"})")->msg);
    EXPECT_EQ(e.code, "busy");
    EXPECT_EQ(e.message, "");

    auto s =
        std::get<ServerMsg::Signal>(signaling::read(R"({"type":"signal","session":"s1","data":null})")->msg);
    EXPECT_EQ(s.session, "s1");
    EXPECT_TRUE(s.data.is_null());

    auto in = std::get<ServerMsg::Incoming>(
        signaling::read(R"({"type":"incoming","session":"s\u00e9","from":18446744073709551615})")->msg);
    EXPECT_EQ(in.session, "s\xC3\xA9");
    EXPECT_EQ(in.from, 18446744073709551615u);

    auto acc = std::get<ServerMsg::Accepted>(
        signaling::read(R"({"type":"accepted","session":"x","iceServers":[{"urls":["stun:a"]}]})")->msg);
    ASSERT_EQ(acc.ice_servers.size(), 1u);
    EXPECT_EQ(acc.ice_servers[0]["urls"][0], "stun:a");
}

TEST(SignalingReader, UnknownTagListsAllEight) {
    auto r = signaling::read(R"({"type":"ping"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "unknown variant `ping`, expected one of `welcome`, `incoming`, `connect-ok`, "
              "`accepted`, `declined`, `signal`, `peer-gone`, `error`");
}

TEST(SignalingWriter, GoldenFrames) {
    Json data = Json::object();
    data["kind"] = "sdp";
    data["desc"] = "v=0\r\n";
    struct Case {
        ClientMsg msg;
        const char* want;
    };
    const Case cases[] = {
        {ClientMsg::Connect{18446744073709551615u}, R"({"type":"connect","to":18446744073709551615})"},
        {ClientMsg::Connect{42}, R"({"type":"connect","to":42})"},
        {ClientMsg::Bye{"abc"}, R"({"type":"bye","session":"abc"})"},
        {ClientMsg::Hello{"u-1", "host"}, R"({"type":"hello","device_uuid":"u-1","role":"host"})"},
        {ClientMsg::Accept{"s"}, R"({"type":"accept","session":"s"})"},
        {ClientMsg::Decline{"s"}, R"({"type":"decline","session":"s"})"},
        {ClientMsg::Signal{"s", data},
         R"({"type":"signal","session":"s","data":{"desc":"v=0\r\n","kind":"sdp"}})"},
        {ClientMsg::Signal{"s", nullptr}, R"({"type":"signal","session":"s","data":null})"},
        {ClientMsg::Bye{"a\r\n\x01\x1f\x7f/\"\\\xC3\xA9"}, R"({"type":"bye","session":"a\r\n\u0001\u001f)"
                                                           "\x7f"
                                                           R"(/\"\\é"})"},
        {ClientMsg::Bye{"bad\xff"}, "{\"type\":\"bye\",\"session\":\"bad\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signaling::write(c.msg), c.want);
}

// The rendezvous server writes its frames with this writer: these are the bytes its clients get.
TEST(SignalingWriter, ServerGoldenFrames) {
    const std::vector<Json> ice = {Json::parse(R"({"urls":["stun:127.0.0.1:3478"]})"),
                                   Json::parse(R"({"username":"u","urls":"turn:h","credential":"p"})")};
    const std::string ice_text =
        R"([{"urls":["stun:127.0.0.1:3478"]},{"credential":"p","urls":"turn:h","username":"u"}])";
    struct Case {
        ServerMsg msg;
        std::string want;
    };
    const Case cases[] = {
        {ServerMsg::Welcome{123456789, ice},
         R"({"type":"welcome","id":123456789,"iceServers":)" + ice_text + "}"},
        {ServerMsg::Incoming{"s-1", 987654321}, R"({"type":"incoming","session":"s-1","from":987654321})"},
        {ServerMsg::ConnectOk{"s-1", 18446744073709551615u},
         R"({"type":"connect-ok","session":"s-1","to":18446744073709551615})"},
        {ServerMsg::Accepted{"s-1", ice},
         R"({"type":"accepted","session":"s-1","iceServers":)" + ice_text + "}"},
        {ServerMsg::Declined{"s-1"}, R"({"type":"declined","session":"s-1"})"},
        {ServerMsg::PeerGone{"s-1"}, R"({"type":"peer-gone","session":"s-1"})"},
        {ServerMsg::Signal{"s-1", Json::parse(R"({"n":1,"kind":"candidate"})")},
         R"({"type":"signal","session":"s-1","data":{"kind":"candidate","n":1}})"},
        {ServerMsg::Error{"bad-message", "missing field `to`"},
         R"({"type":"error","code":"bad-message","message":"missing field `to`"})"},
        {ServerMsg::Error{"bad-message", "\"x\"\n\x01\xff"},
         "{\"type\":\"error\",\"code\":\"bad-message\",\"message\":\"\\\"x\\\"\\n\\u0001\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signaling::write(c.msg), c.want);
}

TEST(SignalingWriter, ServerFramesRoundTripThroughTheReader) {
    const ServerMsg msgs[] = {
        ServerMsg::Welcome{7, {Json::parse(R"({"urls":"stun:127.0.0.1:3478"})")}},
        ServerMsg::Incoming{"s", 18446744073709551615u},
        ServerMsg::ConnectOk{"s", 9},
        ServerMsg::Accepted{"s", {}},
        ServerMsg::Declined{"s"},
        ServerMsg::Signal{"s", Json::parse(R"({"kind":"candidate","candidate":{"c":1}})")},
        ServerMsg::PeerGone{"s"},
        ServerMsg::Error{"busy", "line\nbreak"},
    };
    for (const auto& m : msgs) {
        const std::string text = signaling::write(m);
        auto back = signaling::read(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(signaling::write(*back), text);
    }
    EXPECT_EQ(signaling::write(ServerMsg{ServerMsg::Welcome{7, {}}}),
              R"({"type":"welcome","id":7,"iceServers":[]})");

    auto hello = signaling::read_client(R"({"role":"controller","type":"hello","device_uuid":"u"})");
    ASSERT_TRUE(hello);
    EXPECT_EQ(signaling::write(*hello), R"({"type":"hello","device_uuid":"u","role":"controller"})");
    EXPECT_FALSE(signaling::read_client(R"({"type":"connect","to":-1})"));
    EXPECT_FALSE(signaling::read_client(R"({"type":"welcome","id":1})"));
}

TEST(SignalingLog, ExcerptIsCappedOnACharacterBoundary) {
    EXPECT_EQ(signaling::log_excerpt("short"), "short");
    const std::string big(100000, 'x');
    EXPECT_EQ(signaling::log_excerpt(big).size(), signaling::MAX_LOGGED_FRAME);
    std::string utf(511, 'a');
    utf += "\xC3\xA9tail"; // é straddles byte 512
    EXPECT_EQ(signaling::log_excerpt(utf), std::string(511, 'a'));
}
