// Loopback throughput of one reliable data channel and the round trip of a small message, between two
// peer connections in this process.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>

#include "build_type.hpp"
#include "raw_channel.hpp"
#include "support/pair.hpp"

using namespace std::chrono_literals;

namespace {

struct Setup {
    util::Runtime rt{2, 1};
    std::unique_ptr<qlm_test::Pair> pair;
    std::shared_ptr<webrtc::DataChannel> echo;
    std::unique_ptr<qlm_bench::RawChannel> bulk;
    std::mutex mu;
    std::condition_variable cv;
    int replies = 0;

    Setup() {
        pair = std::make_unique<qlm_test::Pair>(rt);
        auto out = pair->host->create_data_channel("files").value();
        echo = pair->host->create_data_channel("chat").value();
        qlm_test::Latest<bool> open;
        out->on_open([&open] { open.set(true); });
        bulk = std::make_unique<qlm_bench::RawChannel>(out);
        echo->on_message([this](webrtc::Message) {
            std::lock_guard lk(mu);
            ++replies;
            cv.notify_all();
        });
        pair->ctrl->on_data_channel([this](std::shared_ptr<webrtc::DataChannel> dc) {
            if (dc->label() == "files")
                bulk->receive_on(dc);
            else
                dc->on_message([dc](webrtc::Message m) { (void)dc->send_text(m.data); });
        });
        pair->negotiate();
        open.wait_for(true);
        out->on_open(nullptr);
        std::this_thread::sleep_for(200ms); // both channels announced at the controller
    }
    ~Setup() {
        bulk.reset();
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
    constexpr std::size_t TOTAL = 32u << 20;
    for (auto _ : state) {
        if (auto err = s.bulk->pump(TOTAL); !err.empty()) {
            state.SkipWithError(err.c_str());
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

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("build: %s\n", bench::BUILD_TYPE);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
