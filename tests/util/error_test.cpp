#include <gtest/gtest.h>

#include "util/error.hpp"

TEST(ErrorReport, CauseLayouts) {
    struct Case {
        util::Error err;
        const char* want;
    };
    util::Error one = util::Error("root").context("outer");
    util::Error three = util::Error("c").context("b").context("a").context("top");
    const Case cases[] = {
        {util::Error("plain"), "Error: plain\n"},
        {one, "Error: outer\n\nCaused by:\n    root\n"},
        {three, "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::report(c.err), c.want);
}

TEST(ErrorReport, ChainAndContextOnResult) {
    Result<int> r = util::fail("disk full");
    auto wrapped = util::with_context(std::move(r), "could not save");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chain(), "could not save: disk full");
    EXPECT_EQ(util::with_context(Result<int>(7), "x").value(), 7);
}
