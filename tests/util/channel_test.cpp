#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
            while (auto v = co_await ch->recv())
                s += *v;
            co_return s;
        },
        boost::asio::use_future);
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t)
        producers.emplace_back([&] {
            for (int i = 1; i <= PER; ++i)
                ch->send(i);
        });
    for (auto& p : producers)
        p.join();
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

// A thread outside the run time that still owes it a post keeps its shutdown waiting, and one started
// by a handler the run time destroys is joined before the run time has gone.
TEST(Runtime, ShutdownJoinsTheOutsideThreads) {
    auto rt = std::make_unique<util::Runtime>(2, 1);
    std::atomic<bool> posted{false};
    util::spawn_outside("a late post", [ex = rt->executor(), &posted] {
        std::this_thread::sleep_for(200ms);
        boost::asio::post(ex, [] {});
        posted = true;
    });
    rt->shutdown();
    EXPECT_TRUE(posted.load());

    // Never run: the run time is down, so its destruction releases it.
    std::atomic<bool> late{false};
    struct StartsOnRelease {
        std::atomic<bool>* late;
        ~StartsOnRelease() {
            if (late)
                util::spawn_outside("a teardown", [l = late] {
                    std::this_thread::sleep_for(200ms);
                    *l = true;
                });
        }
        StartsOnRelease(std::atomic<bool>* l) : late(l) {}
        StartsOnRelease(StartsOnRelease&& o) noexcept : late(std::exchange(o.late, nullptr)) {}
    };
    boost::asio::post(rt->executor(), [s = StartsOnRelease(&late)] {});
    rt.reset();
    EXPECT_TRUE(late.load());
    EXPECT_TRUE(util::join_outside());
}

// A thread stuck in a call keeps no process from ending: past the limit the shutdown says what it still
// waits for and ends the process. The stuck thread gives up by itself long after, so without the limit
// the shutdown returns and the child lives on, which fails the test instead of hanging it.
TEST(RuntimeDeathTest, AShutdownThatWaitsTooLongSaysForWhatAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            util::Runtime rt(2, 1);
            util::spawn_outside("a stuck call", [] { std::this_thread::sleep_for(120s); });
            util::spawn_outside("a stuck call", [] { std::this_thread::sleep_for(120s); });
            rt.shutdown();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(util::SHUTDOWN_EXIT_CODE),
        "shutdown still waits after 5000 ms for the outside threads; outside threads running: a stuck call "
        "\\(2\\): ending the process");
}

// A Doorbell rung by several channels wakes one waiter; a ring while nobody waits is kept.
TEST(Channel, OneDoorbellForSeveralChannels) {
    util::Runtime rt(2, 1);
    auto bell = std::make_shared<util::Doorbell>(rt.executor());
    auto a = util::make_channel<int>(rt.executor());
    auto b = util::make_channel<int>(rt.executor());
    a->watch(bell);
    b->watch(bell);
    b->send(7); // before anyone waits
    auto got = boost::asio::co_spawn(
        rt.executor(),
        [bell, a, b]() -> boost::asio::awaitable<int> {
            int sum = 0;
            for (int seen = 0; seen < 3;) {
                while (auto v = a->try_recv())
                    sum += *v, ++seen;
                while (auto v = b->try_recv())
                    sum += *v, ++seen;
                if (seen < 3) co_await bell->wait();
            }
            co_return sum;
        },
        boost::asio::use_future);
    std::this_thread::sleep_for(50ms);
    a->send(1);
    std::this_thread::sleep_for(50ms);
    b->send(100);
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), 108);
}

// A thread the run time does not own (a session's encoder, joined only when the session goes) may
// still send while the run time's end drops the receivers that waited: the send queues and returns.
TEST(Channel, ASendWhileTheRunTimeEndsDropsNoWaiterItHasNot) {
    struct Io : boost::asio::io_context {
        using io_context::shutdown;
    } io;
    auto ch = util::make_channel<int>(io.get_executor());
    auto bell = std::make_shared<util::Doorbell>(io.get_executor());
    std::atomic<int> waiting{0};
    boost::asio::co_spawn(
        io,
        [ch, &waiting]() -> boost::asio::awaitable<void> {
            ++waiting;
            (void)co_await ch->recv();
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [bell, &waiting]() -> boost::asio::awaitable<void> {
            ++waiting;
            co_await bell->wait();
        },
        boost::asio::detached);
    while (waiting < 2)
        io.run_one();
    io.poll(); // both are suspended in their receive now
    io.stop();
    io.shutdown();
    EXPECT_TRUE(ch->send(1));
    bell->ring();
    EXPECT_EQ(ch->try_recv(), 1);
}
