#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

TEST(QuoteForLog, NothingFromOutsideCanBreakTheLine) {
    struct Case {
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"l1\nl2\rl3\tl4", R"("l1\nl2\rl3\tl4")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x01\x1b[31m\x1f\x7f", R"("\u{1}\u{1b}[31m\u{1f}\u{7f}")"},
        // C1 controls and the Unicode line breaks end a line for some readers too.
        {"c1\xC2\x85\xC2\x9f", R"("c1\u{85}\u{9f}")"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", R"("ls\u{2028}ps\u{2029}")"},
        {"gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Bytes that are not UTF-8 are shown, never passed on: a lone continuation, a cut sequence, an
        // overlong form of '\n' and an encoded surrogate.
        {"a\x80z", R"("a\x{80}z")"},
        {"cut\xE2\x82", R"("cut\x{e2}\x{82}")"},
        {"\xC0\x8A", R"("\x{c0}\x{8a}")"},
        {"\xED\xA0\x80", R"("\x{ed}\x{a0}\x{80}")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::quote_for_log(c.in), c.want) << c.in;
}
