#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"

using util::json::parse_strict;

TEST(StrictReader, RejectsWhatTheLenientParserLetsThrough) {
    struct Case {
        std::string text;
        bool ok;
        const char* error_part;
    };
    const Case cases[] = {
        {R"({"a":1})", true, ""},
        {R"({"a":1,"a":2})", false, "duplicate key `a`"},
        {R"({"x":{"b":1,"b":1}})", false, "duplicate key `b`"},
        {R"({"a":1} x)", false, "invalid JSON"},
        {"{\"a\":1}\v", false, "invalid JSON"},
        {"{\"a\":1} \t\r\n", true, ""},
        {"\xEF\xBB\xBF{}", false, "byte-order mark"},
        {"\"\xff\"", false, "invalid JSON"},
        {"", false, "invalid JSON"},
        {"[1][2]", false, "invalid JSON"},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok && !r) {
            EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
        }
    }
}

TEST(StrictReader, DepthLimitIs127) {
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse_strict(nested(127)));
    auto r = parse_strict(nested(128));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("nesting deeper than 127"), std::string::npos);
    EXPECT_FALSE(parse_strict(nested(100000)));
}

TEST(StrictReader, TypedGetters) {
    auto j = parse_strict(R"({"u":18446744073709551615,"neg":-5,"f":7.0,"e":1e2,"s":"x","n":null,"b":true})").value();
    EXPECT_EQ(util::json::get_u64(j, "u").value(), 18446744073709551615ull);
    for (const char* k : {"neg", "f", "e", "s", "n"})
        EXPECT_FALSE(util::json::get_u64(j, k)) << k;
    auto missing = util::json::get_string(j, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `nope`");
    EXPECT_FALSE(util::json::opt_string(j, "nope").value().has_value());
    EXPECT_FALSE(util::json::opt_string(j, "n")) << "a present null is the wrong type";
    EXPECT_TRUE(util::json::get_bool(j, "b").value());
    EXPECT_FALSE(util::json::get_string(parse_strict("[1]").value(), "a"));
}

TEST(CompactWriter, EscapesAndOrder) {
    util::json::Json j;
    j["kind"] = "sdp";
    j["desc"] = std::string("a\r\nb\x01\x1f\x7f/\"\\ \xC3\xA9");
    EXPECT_EQ(util::json::write(j), "{\"desc\":\"a\\r\\nb\\u0001\\u001f\x7f/\\\"\\\\ \xC3\xA9\",\"kind\":\"sdp\"}");
    EXPECT_EQ(util::json::write(util::json::Json::array({1, -2, true, nullptr})), "[1,-2,true,null]");
    // Invalid UTF-8 is replaced, never thrown on.
    EXPECT_EQ(util::json::write(util::json::Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
    std::string out = "{";
    util::json::append_key(out, "type");
    util::json::append_string(out, "t\tx");
    EXPECT_EQ(out, "{\"type\":\"t\\tx\"");
}
