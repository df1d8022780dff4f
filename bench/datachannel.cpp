// Loopback throughput of one reliable data channel and the round trip of a small message, between two
// peer connections in this process.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/pair.hpp"

using namespace std::chrono_literals;

namespace {

struct Setup {
    util::Runtime rt{2, 1};
    std::unique_ptr<qlm_test::Pair> pair;
    std::shared_ptr<webrtc::DataChannel> bulk, echo;
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t received = 0;
    int replies = 0;
    bool low = false;

    Setup() {
        pair = std::make_unique<qlm_test::Pair>(rt);
        bulk = pair->host->create_data_channel("files").value();
        echo = pair->host->create_data_channel("chat").value();
        qlm_test::Latest<bool> open;
        bulk->on_open([&open] { open.set(true); });
        bulk->set_buffered_amount_low_threshold(1 << 20);
        bulk->on_buffered_amount_low([this] {
            std::lock_guard lk(mu);
            low = true;
            cv.notify_all();
        });
        echo->on_message([this](webrtc::Message) {
            std::lock_guard lk(mu);
            ++replies;
            cv.notify_all();
        });
        pair->ctrl->on_data_channel([this](std::shared_ptr<webrtc::DataChannel> dc) {
            if (dc->label() == "files") {
                dc->on_message([this](webrtc::Message m) {
                    std::lock_guard lk(mu);
                    received += m.data.size();
                    cv.notify_all();
                });
            } else {
                dc->on_message([dc](webrtc::Message m) { (void)dc->send_text(m.data); });
            }
        });
        pair->negotiate();
        open.wait_for(true);
        bulk->on_open(nullptr);
        std::this_thread::sleep_for(200ms); // both channels announced at the controller
    }
    ~Setup() {
        bulk->on_buffered_amount_low(nullptr);
        echo->on_message(nullptr);
        pair.reset();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_ReliableChannelThroughput(benchmark::State& state) {
    auto& s = setup();
    constexpr std::size_t MSG = 16384, TOTAL = 32u << 20, HIGH = 4u << 20;
    const std::string payload(MSG, 'q');
    for (auto _ : state) {
        std::uint64_t start;
        {
            std::lock_guard lk(s.mu);
            start = s.received;
        }
        for (std::size_t sent = 0; sent < TOTAL; sent += MSG) {
            // Flow control as the file sender does it: wait for the low mark above the high one.
            while (s.bulk->buffered_amount() > HIGH) {
                std::unique_lock lk(s.mu);
                s.low = false;
                s.cv.wait_for(lk, 50ms, [&] { return s.low; });
            }
            if (!s.bulk->send_binary(payload)) {
                state.SkipWithError("send failed");
                return;
            }
        }
        std::unique_lock lk(s.mu);
        if (!s.cv.wait_for(lk, 30s, [&] { return s.received - start >= TOTAL; })) {
            state.SkipWithError("not everything arrived");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * TOTAL);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * TOTAL / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReliableChannelThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SmallMessageRoundTrip(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        int before;
        {
            std::lock_guard lk(s.mu);
            before = s.replies;
        }
        if (!s.echo->send_text("ping")) {
            state.SkipWithError("send failed");
            return;
        }
        std::unique_lock lk(s.mu);
        if (!s.cv.wait_for(lk, 5s, [&] { return s.replies > before; })) {
            state.SkipWithError("no reply");
            return;
        }
    }
}
BENCHMARK(BM_SmallMessageRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

} // namespace

BENCHMARK_MAIN();
