#include <gtest/gtest.h>

#include "rtc/signal.hpp"

using rtc::Json;
namespace json = util::json;

TEST(SignalPayload, WrittenFormsAreCompactWithSortedKeys) {
    webrtc::SessionDescription offer{webrtc::SdpType::Offer, "v=0\r\na=fingerprint:sha-256 AA\r\n"};
    EXPECT_EQ(json::write(rtc::to_json(rtc::OfferSignal{offer, "PK", "SIG"})),
              R"({"desc":{"sdp":"v=0\r\na=fingerprint:sha-256 AA\r\n","type":"offer"},"kind":"sdp","pubkey":"PK","sig":"SIG"})");
    EXPECT_EQ(json::write(rtc::to_json(rtc::AnswerSignal{{webrtc::SdpType::Answer, "v=0\r\n"}})),
              R"({"desc":{"sdp":"v=0\r\n","type":"answer"},"kind":"sdp"})");
    auto cand = rtc::candidate_signal({0, "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"});
    EXPECT_EQ(json::write(rtc::to_json(cand)),
              R"({"candidate":{"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null},"kind":"candidate"})");
}

TEST(SignalPayload, ReadersTakeTheW3cShapes) {
    struct Case {
        const char* name;
        const char* desc;
        bool ok;
    };
    const Case descs[] = {
        {"offer", R"({"type":"offer","sdp":"v=0"})", true},
        {"pranswer", R"({"type":"pranswer","sdp":"v=0","extra":1})", true},
        {"rollback", R"({"type":"rollback","sdp":""})", true},
        {"unknown type", R"({"type":"bye","sdp":"v=0"})", false},
        {"no sdp", R"({"type":"offer"})", false},
        {"sdp not a string", R"({"type":"offer","sdp":5})", false},
        {"not an object", R"("v=0")", false},
    };
    for (const auto& c : descs) EXPECT_EQ(rtc::read_desc(Json::parse(c.desc)).has_value(), c.ok) << c.name;

    const Case cands[] = {
        {"only the text", R"({"candidate":"candidate:x"})", true},
        {"nulls", R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})", true},
        {"full", R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"u"})", true},
        {"no text", R"({"sdpMid":"0"})", false},
        {"index negative", R"({"candidate":"c","sdpMLineIndex":-1})", false},
        {"index a string", R"({"candidate":"c","sdpMLineIndex":"0"})", false},
        {"mid a number", R"({"candidate":"c","sdpMid":0})", false},
        {"not an object", R"(["candidate:x"])", false},
    };
    for (const auto& c : cands) EXPECT_EQ(rtc::read_candidate(Json::parse(c.desc)).has_value(), c.ok) << c.name;
    auto full = rtc::read_candidate(Json::parse(R"({"candidate":"candidate:x","sdpMLineIndex":1})")).value();
    EXPECT_EQ(full.sdp_mline_index, 1u);
    EXPECT_FALSE(full.sdp_mid);
}

TEST(SignalPayload, KindIsLoggedQuotedAndEscaped) {
    struct Case {
        const char* payload;
        const char* shown;
    };
    const Case cases[] = {
        {R"({"kind":"bye"})", R"(Some("bye"))"},
        {R"({"kind":"a\"b\\c\nd\re\tf\u0001g\u007f"})", R"(Some("a\"b\\c\nd\re\tf\u{1}g\u{7f}"))"},
        {R"({"kind":"line\u2028sep"})", R"(Some("line\u{2028}sep"))"},
        {R"({"kind":"grüße"})", R"(Some("grüße"))"},
        {R"({"kind":7})", "None"},
        {R"({})", "None"},
        {R"([1])", "None"},
        {R"(null)", "None"},
    };
    for (const auto& c : cases) EXPECT_EQ(rtc::kind_debug(Json::parse(c.payload)), c.shown) << c.payload;
}
