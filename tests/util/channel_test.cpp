#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "util/channel.hpp"
#include "util/runtime.hpp"

using namespace std::chrono_literals;

TEST(Channel, ManyThreadProducersOneCoroutineConsumerLosesNothing) {
    util::Runtime rt(2, 1);
    auto ch = util::make_channel<int>(rt.executor());
    constexpr int PER = 2000, THREADS = 4;
    auto sum = boost::asio::co_spawn(
        rt.executor(),
        [ch]() -> boost::asio::awaitable<long> {
            long s = 0;
            while (auto v = co_await ch->recv()) s += *v;
            co_return s;
        },
        boost::asio::use_future);
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t)
        producers.emplace_back([&] {
            for (int i = 1; i <= PER; ++i) ch->send(i);
        });
    for (auto& p : producers) p.join();
    ch->close();
    EXPECT_FALSE(ch->send(1)) << "a closed channel refuses values";
    ASSERT_EQ(sum.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sum.get(), long(THREADS) * PER * (PER + 1) / 2);
}

TEST(Channel, BlockingReceiveTimesOutAndDrainsAfterClose) {
    boost::asio::io_context io;
    util::Channel<std::string> ch(io.get_executor());
    EXPECT_FALSE(ch.recv_blocking(20ms).has_value());
    ch.send("a");
    ch.send("b");
    ch.close();
    EXPECT_EQ(ch.recv_blocking(1s).value(), "a");
    EXPECT_EQ(ch.try_recv().value(), "b");
    EXPECT_FALSE(ch.recv_blocking(1s).has_value());
}
