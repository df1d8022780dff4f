// The picture pool: a buffer given back is handed out again for its size only, and the pool holds no
// more than its limit.
#include <gtest/gtest.h>

#include "util/buffer_pool.hpp"

namespace {

TEST(BufferPool, HandsBackBuffersOfTheAskedSizeAndKeepsAtMostItsLimit) {
    util::BufferPool pool(2);
    auto a = pool.take(100);
    ASSERT_EQ(a.size(), 100u);
    a[0] = 7;
    const auto* a_data = a.data();
    pool.give(std::move(a));

    auto other = pool.take(50); // another size never gets the kept buffer
    EXPECT_EQ(other.size(), 50u);
    EXPECT_EQ(pool.kept(), 1u);

    auto again = pool.take(100);
    EXPECT_EQ(again.data(), a_data);
    EXPECT_EQ(again[0], 7) << "a kept buffer keeps what it held";
    EXPECT_EQ(pool.kept(), 0u);

    // Beyond the limit the buffer given back longest ago is the one freed.
    auto b = pool.take(100);
    const auto* b_data = b.data();
    pool.give(std::move(again));
    pool.give(std::move(other));
    pool.give(std::move(b));
    EXPECT_EQ(pool.kept(), 2u);
    EXPECT_EQ(pool.take(100).data(), b_data);
    EXPECT_EQ(pool.take(50).size(), 50u);
    EXPECT_EQ(pool.kept(), 0u);

    pool.give({}); // nothing to keep
    EXPECT_EQ(pool.kept(), 0u);
}

} // namespace
