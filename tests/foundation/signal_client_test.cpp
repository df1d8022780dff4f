// The signalling connection, the writer with its pings, and the heartbeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "support/ws_server.hpp"
#include "foundation/signal_client.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using apptest::ScriptServer;

TEST(WsUrl, ParsesWhatTheServiceUrlsLookLike) {
    struct Case {
        const char* url;
        bool ok;
        signal_client::WsUrl want;
    };
    const Case cases[] = {
        {"wss://quillmaren.net/ws", true, {true, "quillmaren.net", "443", "/ws"}},
        {"ws://127.0.0.1:8080/ws", true, {false, "127.0.0.1", "8080", "/ws"}},
        {"ws://host", true, {false, "host", "80", "/"}},
        {"ws://host?x=1", true, {false, "host", "80", "/?x=1"}},
        {"wss://[::1]:9000/a/b?c#frag", true, {true, "::1", "9000", "/a/b?c"}},
        {"http://host/ws", false, {}},
        {"ws://:80/", false, {}},
        {"ws://host:0/", false, {}},
        {"ws://host:70000/", false, {}},
        {"ws://host:8x/", false, {}},
        {"ws://user@host/", false, {}},
        {"wss://[::1/", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = signal_client::parse_ws_url(c.url);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.want);
        }
    }
}

// A connection made on a private run time, split into its halves.
struct Connected {
    util::Runtime rt{2, 1};
    std::optional<signal_client::WsReadHalf> reader;
    std::optional<signal_client::WsWriteHalf> writer;

    explicit Connected(const std::string& url) {
        auto fut = asio::co_spawn(rt.executor(), signal_client::ws_connect(url), asio::use_future);
        auto r = fut.get();
        if (!r) throw std::runtime_error(r.error().chain());
        reader.emplace(std::move(r->first));
        writer.emplace(std::move(r->second));
    }

    // Hands the write half to a writer on `tx` (a new channel when none is given).
    signal_client::WriterHandle start_writer(std::chrono::milliseconds period,
                                             util::ChannelPtr<signaling::ClientMsg> rx = {}) {
        tx = rx ? std::move(rx) : util::make_channel<signaling::ClientMsg>(rt.executor());
        auto handle = signal_client::spawn_signal_writer(rt.executor(), std::move(*writer), tx, period);
        writer.reset();
        return handle;
    }
    util::ChannelPtr<signaling::ClientMsg> tx;

    Result<std::optional<signal_client::WsMessage>> read() {
        return asio::co_spawn(rt.executor(), reader->read(), asio::use_future).get();
    }
};

int count(const std::vector<std::string>& ev, const std::string& what) {
    return static_cast<int>(std::count(ev.begin(), ev.end(), what));
}

TEST(WsConnect, RefusedConnectionIsAnErrorNamingTheUrl) {
    ScriptServer probe;
    const std::string url = "ws://127.0.0.1:1/ws";
    util::Runtime rt{2, 1};
    auto r = asio::co_spawn(rt.executor(), signal_client::ws_connect(url), asio::use_future).get();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain().find(url), std::string::npos) << r.error().chain();
}

TEST(WsConnect, ReadsTextSkipsNothingAndEndsCleanlyOnACloseFrame) {
    ScriptServer server;
    Connected c(server.url());
    server.send_text("{\"a\":1}");
    server.send_binary("xyz");
    server.close_with_frame();
    auto first = c.read();
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->text);
    EXPECT_EQ((*first)->data, "{\"a\":1}");
    auto second = c.read();
    ASSERT_TRUE(second && *second);
    EXPECT_FALSE((*second)->text);
    auto end = c.read();
    ASSERT_TRUE(end.has_value()) << end.error().chain();
    EXPECT_FALSE(end->has_value()) << "a close frame is the end of the stream";
}

TEST(WsConnect, ADroppedConnectionIsAStreamError) {
    ScriptServer server;
    Connected c(server.url());
    server.drop();
    auto r = c.read();
    EXPECT_FALSE(r.has_value());
}

TEST(SignalWriter, PingsAtOnceThenAtThePeriodAndSendsQueuedTextsInOrder) {
    ScriptServer server;
    Connected c(server.url());
    auto handle = c.start_writer(150ms);
    auto& tx = c.tx;
    tx->send(signaling::ClientMsg::Hello{"uuid-1", "host"});
    tx->send(signaling::ClientMsg::Connect{42});
    ASSERT_TRUE(server.wait_for([](const auto& ev) { return count(ev, "ping") >= 4; }, 5s));
    const auto ev = server.events();
    EXPECT_TRUE(ev[0] == "ping" || ev[0].starts_with("text:{\"type\":\"hello\"")) << ev[0];
    std::vector<std::string> texts;
    for (const auto& e : ev)
        if (e.starts_with("text:")) texts.push_back(e.substr(5));
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "{\"type\":\"hello\",\"device_uuid\":\"uuid-1\",\"role\":\"host\"}");
    EXPECT_EQ(texts[1], "{\"type\":\"connect\",\"to\":42}");
    EXPECT_FALSE(handle.finished());
    handle.cancel();
}

TEST(SignalWriter, PingPeriodHoldsWithoutTraffic) {
    ScriptServer server;
    Connected c(server.url());
    auto handle = c.start_writer(400ms);
    // The first ping at once; after 1 s there are 3 (0, 400, 800 ms), not a burst.
    ASSERT_TRUE(server.wait_for([](const auto& ev) { return count(ev, "ping") >= 1; }, 5s));
    std::this_thread::sleep_for(1000ms);
    const int pings = count(server.events(), "ping");
    EXPECT_GE(pings, 2);
    EXPECT_LE(pings, 4);
    handle.cancel();
}

TEST(SignalWriter, ClosedChannelEndsWithoutACloseFrameAfterTheQueuedTexts) {
    ScriptServer server;
    Connected c(server.url());
    auto tx = util::make_channel<signaling::ClientMsg>(c.rt.executor());
    tx->send(signaling::ClientMsg::Accept{"s1"});
    tx->close(); // no sender left
    auto handle = c.start_writer(10s, tx);
    c.reader.reset(); // the writer holds the last half
    ASSERT_TRUE(server.wait_for(
        [](const auto& ev) {
            return !ev.empty() &&
                   (ev.back() == "eof" || ev.back() == "close-frame" || ev.back().starts_with("error:"));
        },
        5s));
    const auto ev = server.events();
    // EOF, or a reset when the server's pong was still unread: either way no close frame.
    EXPECT_EQ(count(ev, "close-frame"), 0) << ev.back();
    EXPECT_EQ(count(ev, "text:{\"type\":\"accept\",\"session\":\"s1\"}"), 1);
    EXPECT_TRUE(handle.finished());
}

TEST(SignalWriter, CancelDropsWhatIsStillQueued) {
    ScriptServer server;
    Connected c(server.url());
    auto handle = c.start_writer(10s);
    auto& tx = c.tx;
    ASSERT_TRUE(server.wait_for([](const auto& ev) { return count(ev, "ping") == 1; }, 5s));
    handle.cancel();
    EXPECT_FALSE(tx->send(signaling::ClientMsg::Decline{"late"}))
        << "a cancelled writer refuses new messages";
    for (int i = 0; i < 100 && !handle.finished(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(handle.finished());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(server.wait_contains("late", 50ms));
}

TEST(SignalWriter, AFailedSendStopsTheWriterWhileTheReaderGoesOn) {
    ScriptServer server;
    Connected c(server.url());
    auto handle = c.start_writer(20ms);
    auto& tx = c.tx;
    ASSERT_TRUE(server.wait_for([](const auto& ev) { return count(ev, "ping") >= 1; }, 5s));
    server.drop();
    for (int i = 0; i < 250 && !handle.finished(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(handle.finished()) << "the pings after the drop fail";
    EXPECT_FALSE(tx->send(signaling::ClientMsg::Accept{"x"}))
        << "the channel refuses once the writer is gone";
    auto r = c.read();
    EXPECT_FALSE(r.has_value()) << "the reader notices the broken connection on its own";
}

TEST(Heartbeat, FailuresAreDebugLinesAndTheBeatsGoOnWithTheSameId) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    auto lg = util::logger("quillmaren::app");
    lg->sinks().push_back(sink);
    const auto old_level = lg->level();
    lg->set_level(spdlog::level::debug);

    util::Runtime rt{2, 1};
    std::mutex mu;
    std::vector<std::uint64_t> ids;
    std::vector<std::chrono::steady_clock::time_point> at;
    const auto start = std::chrono::steady_clock::now();
    signal_client::spawn_heartbeat(
        rt.executor(),
        [&](std::uint64_t id) -> asio::awaitable<Result<>> {
            std::lock_guard lk(mu);
            ids.push_back(id);
            at.push_back(std::chrono::steady_clock::now());
            co_return util::fail("heartbeat request failed: connection refused");
        },
        123456789, 400ms);
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard lk(mu);
            if (ids.size() >= 3) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    rt.shutdown();
    lg->set_level(old_level);
    lg->sinks().pop_back();

    ASSERT_GE(ids.size(), 3u);
    for (auto id : ids)
        EXPECT_EQ(id, 123456789u);
    // A whole period apart from "at once", so a loaded machine cannot blur the two.
    EXPECT_LT(at[0] - start, 300ms) << "the first beat is immediate";
    // Two periods, less slack for a first beat that ran a little after its tick.
    EXPECT_GE(at[2] - at[0], 600ms) << "then one per period, not a burst";
    EXPECT_NE(captured.str().find("heartbeat failed: heartbeat request failed: connection refused"),
              std::string::npos)
        << captured.str();
}

} // namespace
