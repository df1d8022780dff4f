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

// Controls and bidirectional controls are what let a peer's text end a line, colour a terminal or show
// "Alice.exe" reversed; each becomes one "_", and nothing else changes.
TEST(ReplaceControls, EveryControlAndBidiControlBecomesOneUnderscore) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"", ""},
        {"Office PC", "Office PC"},
        {"Alice\u202Egnp.exe", "Alice_gnp.exe"},
        {"\u202A\u202B\u202C\u202D\u202E", "_____"},
        {"a\u2066b\u2067c\u2068d\u2069e", "a_b_c_d_e"},
        // The marks: right-to-left, Arabic letter and left-to-right.
        {"Bob\u200F.exe\u061Cx\u200Ey", "Bob_.exe_x_y"},
        {std::string("nul\0end", 7), "nul_end"},
        {"two\nlines\r\n", "two_lines__"},
        {"\x1b[31mred\x1b[0m\x07", "_[31mred_[0m_"},
        {"tab\tdel\x7f", "tab_del_"},
        {"c1\xC2\x80\xC2\x9B\xC2\x9F", "c1___"},
        // Neighbours of the replaced ranges stay, as do other scripts and bytes that are not UTF-8.
        {"\u2065\u206A\u2029\u200D\u2010\u061B\u061D\u00A0",
         "\u2065\u206A\u2029\u200D\u2010\u061B\u061D\u00A0"},
        {"Grüße 世界 \xF0\x9F\x98\x80", "Grüße 世界 \xF0\x9F\x98\x80"},
        {"a\x80z\xE2\x80", "a\x80z\xE2\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::replace_controls(c.in), c.want) << util::quote_for_log(c.in);
}
