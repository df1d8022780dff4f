// The shared UTF-8 helpers: validation, repair and the Unicode white-space trim.

#include <string>

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n\v\fx\r\n", "x"},
        {"\xC2\xA0x\xC2\xA0", "x"},         // U+00A0
        {"\xE2\x80\x83x\xE3\x80\x80", "x"}, // U+2003, U+3000
        {"\xC2\x85x\xE2\x80\xA9", "x"},     // U+0085, U+2029
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"}, // U+200B is not white space
        {"x\xC3\xA9", "x\xC3\xA9"},         // é stays
        {"   ", ""},
        {"", ""},
        {"x\xff ", "x\xff"}, // invalid bytes stop the trim, blanks still go
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::trim_unicode(c.in), c.want) << c.in;
    EXPECT_TRUE(util::is_valid_utf8("h\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_FALSE(util::is_valid_utf8("\xED\xA0\x80")); // lone surrogate
    EXPECT_FALSE(util::is_valid_utf8("\xC0\xAF"));     // overlong
    EXPECT_FALSE(util::is_valid_utf8("\xE2\x82"));     // cut off
}

TEST(Text, RepairReplacesEachByteThatStartsNoSequence) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"h\xC3\xA9\xF0\x9F\x98\x80", "h\xC3\xA9\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong: both bytes
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},       // cut off at the end
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::repair_utf8(c.in), c.want) << c.in;
        EXPECT_TRUE(util::is_valid_utf8(util::repair_utf8(c.in)));
    }
}

} // namespace
