#include <gtest/gtest.h>

#include "rtc/builder.hpp"
#include "support/pair.hpp"

using rtc::IceServer;
using rtc::Json;

TEST(IceServers, EveryElementGivesOneRecordAndWrongTypesGiveEmptyFields) {
    struct Case {
        const char* name;
        const char* list;
        std::vector<IceServer> want;
    };
    const Case cases[] = {
        {"empty list", "[]", {}},
        {"urls as a single string", R"([{"urls":"stun:a:3478"}])", {{{}, "", ""}}},
        {"mixed url types, no credential", R"([{"urls":["stun:a",7,"turn:b"],"username":"u"}])",
         {{{"stun:a", "turn:b"}, "u", ""}}},
        {"a number and a string", R"([1,"x"])", {{{}, "", ""}, {{}, "", ""}}},
        {"non-string user and credential", R"([{"urls":[],"username":5,"credential":null}])", {{{}, "", ""}}},
        {"all fields", R"([{"urls":["turn:h:1"],"username":"u","credential":"c"},{}])",
         {{{"turn:h:1"}, "u", "c"}, {{}, "", ""}}},
    };
    for (const auto& c : cases) {
        auto list = Json::parse(c.list).get<std::vector<Json>>();
        EXPECT_EQ(rtc::parse_ice_servers(list), c.want) << c.name;
    }
}

TEST(IceServers, UrlsBecomeTheStacksFormWithCredentialsEscaped) {
    struct Case {
        const char* name;
        std::vector<IceServer> servers;
        std::optional<std::string> stun;
        std::vector<std::string> turn;
    };
    const Case cases[] = {
        {"stun without port", {{{"stun:stun.example.org"}, "", ""}}, "stun://stun.example.org:3478", {}},
        {"stun with port, second stun ignored", {{{"stun:1.2.3.4:19302", "stun:other:1"}, "", ""}},
         "stun://1.2.3.4:19302", {}},
        {"stun on IPv6", {{{"stun:[::1]:3478"}, "", ""}}, "stun://[::1]:3478", {}},
        {"turn over tcp with awkward user", {{{"turn:relay:3478?transport=tcp"}, "a:b@c", "p@ss/w0rd%x"}},
         std::nullopt, {"turn://a%3Ab%40c:p%40ss%2Fw0rd%25x@relay:3478?transport=tcp"}},
        {"turns default port", {{{"turns:relay"}, "u", "c"}}, std::nullopt, {"turns://u:c@relay:5349"}},
        {"user inside the URL", {{{"turn:bob@relay:3478"}, "", "c"}}, std::nullopt, {"turn://bob:c@relay:3478"}},
    };
    for (const auto& c : cases) {
        auto r = rtc::translate_ice_servers(c.servers);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->stun, c.stun) << c.name;
        EXPECT_EQ(r->turn, c.turn) << c.name;
    }
    const std::vector<std::vector<IceServer>> bad = {
        {{{"stun:"}, "", ""}},
        {{{"stun:host:0"}, "", ""}},
        {{{"stun:host:99999"}, "", ""}},
        {{{"stun:host:12x"}, "", ""}},
        {{{"turn:relay?transport=sctp"}, "u", "c"}},
        {{{"turn:relay"}, "", ""}},
        {{{"http://relay"}, "u", "c"}},
        {{{"turn:re lay"}, "u", "c"}},
    };
    for (const auto& b : bad) {
        auto r = rtc::translate_ice_servers(b);
        EXPECT_FALSE(r) << b[0].urls[0];
        if (!r) {
            EXPECT_EQ(r.error().message().find("c@"), std::string::npos) << "no credential in the error";
        }
    }
}

TEST(IceServers, AnInvalidUrlFailsTheBuild) {
    util::Runtime rt(2, 1);
    auto tx = util::make_channel<signaling::ClientMsg>(rt.executor());
    auto list = Json::parse(R"([{"urls":["stun:bad host"]}])").get<std::vector<Json>>();
    auto r = qlm_test::run(rt, rtc::build_pc("s1", list, tx));
    EXPECT_FALSE(r);
}
