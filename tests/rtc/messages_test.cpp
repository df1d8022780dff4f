#include <gtest/gtest.h>

#include "rtc/messages.hpp"

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

// A well-formed chat message padded by a second member to exactly `size` bytes.
std::string chat_of_size(std::size_t size) {
    std::string head = R"({"text":"hi","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string meta_of_size(std::size_t size) {
    std::string head = R"({"name":"pc","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

} // namespace

TEST(ChatMessage, SenderLengthTable) {
    struct Case {
        std::string line;
        bool sent;
        const char* why;
    };
    std::vector<Case> cases = {
        {"", false, "empty"},
        {"a", true, "one byte"},
        {std::string(4000, 'a'), true, "4,000 ASCII"},
        {repeat("é", 2000), true, "4,000 bytes of two-byte characters"},
        {repeat("€", 1333) + "a", true, "4,000 bytes of three-byte characters"},
        {std::string(4001, 'a'), false, "4,001 bytes"},
        {repeat("é", 2000) + "a", false, "4,001 bytes of which most multi-byte"},
        // The receiver takes at most 4,064 bytes: 11 bytes of frame, so 53 escaped quotes still fit.
        {std::string(53, '"') + std::string(4000 - 53, 'a'), true, "escapes up to the receiver's limit"},
        {std::string(54, '"') + std::string(4000 - 54, 'a'), false, "one escape past the receiver's limit"},
        {std::string(4000, '\x01'), false, "control characters grow sixfold"},
        {std::string(1000, '\\'), true, "1,000 backslashes"},
    };
    for (const auto& c : cases) {
        auto m = rtc::chat_message(c.line);
        EXPECT_EQ(m.has_value(), c.sent) << c.why;
        if (!m) continue;
        EXPECT_LE(m->size(), rtc::CHAT_MAX_MESSAGE) << c.why;
        EXPECT_EQ(rtc::decode_chat(*m), c.line) << "the receiver takes what the sender sends: " << c.why;
    }
    EXPECT_EQ(*rtc::chat_message("hi \"you\"\n"), R"({"text":"hi \"you\"\n"})");
}

TEST(ChatMessage, DecodeTable) {
    struct Case {
        std::string msg;
        std::optional<std::string> text;
    };
    std::vector<Case> cases = {
        {R"({"text":"hi"})", "hi"},
        {R"({"text":"hi","from":"me"})", "hi"},
        {" \n{\"text\":\"hi\"}\t ", "hi"},
        {R"({"text":"a\u00e9\n"})", "a\xc3\xa9\n"},
        {R"({"text":""})", std::nullopt},
        {R"({"text":5})", std::nullopt},
        {R"({"text":null})", std::nullopt},
        {R"(["hi"])", std::nullopt},
        {R"("hi")", std::nullopt},
        {"{}", std::nullopt},
        {R"({"text":"a","text":"b"})", std::nullopt},
        {R"({"text":"hi"} x)", std::nullopt},
        {"", std::nullopt},
        {"hi", std::nullopt},
        {std::string("{\"text\":\"\xc3\"}"), std::nullopt},
        {"{\"text\":\"" + std::string(4000, 'a') + "\"}", std::string(4000, 'a')},
        {"{\"text\":\"" + std::string(4001, 'a') + "\"}", std::nullopt},
        {chat_of_size(4064), "hi"},
        {chat_of_size(4065), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtc::decode_chat(c.msg), c.text) << c.msg.substr(0, 60);
}

TEST(MetaMessage, DecodeTable) {
    struct Case {
        std::string msg;
        bool accepted;
    };
    std::vector<Case> cases = {
        {R"({"name":"office-pc","os":"Debian 12"})", true},
        {R"({"name":""})", true},
        {R"({"qlm_switch":"go"})", true},
        {R"({"qlm_switch":null})", true},
        {R"({"name":5,"qlm_switch":false})", true},
        {R"({"name":5})", false},
        {R"({"name":null})", false},
        {"{}", false},
        {R"([{"name":"pc"}])", false},
        {R"({"name":"a","name":"b"})", false},
        {R"({"qlm_switch":1,"qlm_switch":2})", false},
        {R"({"name":"pc"}{})", false},
        {"", false},
        {meta_of_size(4096), true},
        {meta_of_size(4097), false},
    };
    for (const auto& c : cases) {
        auto got = rtc::decode_meta(c.msg);
        EXPECT_EQ(got.has_value(), c.accepted) << c.msg.substr(0, 60);
        if (got) {
            EXPECT_EQ(*got, c.msg) << "the whole text, unchanged";
        }
    }
    std::string spaced = " {\"name\" : \"pc\"}\n";
    EXPECT_EQ(rtc::decode_meta(spaced), spaced);
    EXPECT_EQ(std::string(R"({"qlm_switch":"go"})").size(), 19u);
}

TEST(VoiceReady, FollowsTheSlotNotTheChannel) {
    rtc::ChannelSlot slot;
    EXPECT_FALSE(rtc::voice_ready(slot));
}
