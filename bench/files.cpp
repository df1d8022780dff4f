// Loopback throughput of one file transfer: the push task into the receiver over a real data
// channel, file read and write included.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "support/pair.hpp"
#include "rtc/files.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

static void BM_FileTransfer(benchmark::State& state) {
    const std::size_t mib = static_cast<std::size_t>(state.range(0));
    fs::path dir = fs::temp_directory_path() / ("qlm-bench-files-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path src = dir / "payload.bin";
    {
        std::ofstream out(src, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t m = 0; m < mib; ++m) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + m);
            out.write(block.data(), block.size());
        }
    }
    util::Runtime rt{2, 1};
    qlm_test::Pair pair(rt);
    auto host_ch = pair.host->create_data_channel("files").value();
    qlm_test::Latest<bool> open, finished;
    host_ch->on_open([&] { open.set(true); });
    rtc::FileReceiver st;
    st.permission = true;
    st.authenticated = std::make_shared<std::atomic<bool>>(true);
    st.consent = std::make_shared<std::atomic<rtc::FileConsent>>(rtc::kConsentGranted);
    st.folder = [dir] { return dir / "inbox"; };
    st.progress = [&](rtc::FileProgress p) {
        if (!p) finished.set(true);
    };
    rtc::install_file_receiver(host_ch, std::move(st));
    qlm_test::Latest<std::shared_ptr<webrtc::DataChannel>> ctrl_ch;
    pair.ctrl->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> dc) { ctrl_ch.set(dc); });
    pair.negotiate();
    open.wait_for(true);
    ctrl_ch.wait([](auto& v) { return !v.empty(); });
    auto ch = rtc::file_channel(ctrl_ch.all().front());

    std::size_t runs = 0;
    for (auto _ : state) {
        rtc::FilePush p;
        p.channel = [ch] { return ch; };
        p.consent = std::make_shared<std::atomic<rtc::FileConsent>>(rtc::kConsentGranted);
        p.closed = std::make_shared<std::atomic<bool>>(false);
        p.lock = []() -> asio::awaitable<void> { co_return; };
        p.unlock = [] {};
        asio::co_spawn(asio::make_strand(rt.executor()), rtc::push_files(p, {src.string()}, false), asio::use_future)
            .get();
        ++runs;
        finished.wait([&](auto& v) { return v.size() == runs; }, std::chrono::milliseconds(120000));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib * (1 << 20)));
    pair.close_both();
    fs::remove_all(dir);
}
BENCHMARK(BM_FileTransfer)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
