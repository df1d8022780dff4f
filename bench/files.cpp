// One file, file read and write included, against the raw speed of a data channel in the same run:
// 16 KiB messages under the file sender's flow control; the push task straight into the receiver over
// a channel of the same connection; and the file sent the way a user sends it, through a host session
// and a controller in this process that stream the host's real screen meanwhile (this one needs an X
// display: scripts/run-in-env). The last lines give the figures and the ratios to the raw channel.
//
//   scripts/run-in-env build-rel/bench_files      (QLM_BENCH_FILE_MIB: the file's size, 200 MiB)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "build_type.hpp"
#include "raw_channel.hpp"
#include "rtc/controller/controller.hpp"
#include "rtc/files.hpp"
#include "rtc/host/host.hpp"
#include "support/pair.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MIB = 1 << 20;

std::uint64_t file_mib() {
    const char* v = std::getenv("QLM_BENCH_FILE_MIB");
    return v && std::atoi(v) > 0 ? static_cast<std::uint64_t>(std::atoi(v)) : 200;
}

// A host session and its controller, their signals handed across directly.
class Session {
public:
    Session(util::Runtime& rt, fs::path home) : rt_(rt), home_(std::move(home)) {}
    ~Session() {
        try {
            if (ctrl_) qlm_test::run(rt_, ctrl_->close());
            if (host_) qlm_test::run(rt_, host_->close());
        } catch (...) {
        }
        host_tx_->close();
        ctrl_tx_->close();
        for (auto& p : pumps_)
            p.wait_for(5s);
    }

    // Empty once the controller is admitted, shows the host's screen and has its files channel.
    std::string start() {
        auto ctrl = qlm_test::run(rt_, rtc::new_controller(
                                           "s1", rtc::HostVerify{rtc::RegisteredKey::NotRegistered{}, 42}, {},
                                           ctrl_tx_, frame_, [] {}, input_, [](std::string) {},
                                           [](std::vector<std::uint8_t>) {}, [](std::string) {}));
        if (!ctrl) return ctrl.error().chain();
        ctrl_ = *ctrl;
        pumps_.push_back(pump(ctrl_tx_, [this] { return host_; }));
        rtc::HostSinks sinks;
        sinks.file_progress = [this](rtc::FileProgress p) {
            if (!p) finished_.set(true);
        };
        sinks.chat = [](std::string) {};
        sinks.voice = [](std::vector<std::uint8_t>) {};
        sinks.meta = [](std::string) {};
        // The terminal host's stream.
        const QualityProfile profile{40, 6'000'000, 25.0f, 1920, 60, true};
        auto host = qlm_test::run(
            rt_,
            rtc::new_host_session("s1", std::nullopt, profile, {}, host_tx_, sinks,
                                  {.pointer = true, .keyboard = true, .clipboard = false, .files = true},
                                  {.inject = [](const input::InputEvent&) {},
                                   .wallpaper = [](bool) {},
                                   .start_encoder = {},
                                   .injector_end = {}}));
        if (!host) return host.error().chain();
        host_ = host->session;
        authenticated_ = host->state.authenticated;
        pumps_.push_back(pump(host_tx_, [this] { return ctrl_; }));
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!(authenticated_->load() && ctrl_->files->get() && frame_.snapshot())) {
            if (std::chrono::steady_clock::now() > end) return "the session did not come up";
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }

    // One file sent as the user sends it; false unless it arrived whole.
    bool send(const fs::path& file, std::uint64_t bytes) {
        const std::size_t before = finished_.all().size();
        ctrl_->send_file(file.string());
        if (!finished_.wait([&](auto& v) { return v.size() > before; }, 120000ms)) return false;
        const fs::path inbox = home_ / "Downloads" / "Quillmaren";
        std::error_code ec;
        bool whole = false;
        for (auto& e : fs::directory_iterator(inbox, ec))
            whole = whole || fs::file_size(e.path(), ec) == bytes;
        fs::remove_all(inbox, ec);
        return whole;
    }

private:
    std::future<void> pump(rtc::SignalTx from, std::function<std::shared_ptr<rtc::PeerSession>()> to) {
        return asio::co_spawn(
            rt_.executor(),
            [from, to]() -> asio::awaitable<void> {
                while (auto m = co_await from->recv())
                    if (auto* s = std::get_if<signaling::ClientMsg::Signal>(&m->msg))
                        (void)co_await to()->handle_signal(s->data);
            },
            asio::use_future);
    }

    util::Runtime& rt_;
    fs::path home_;
    rtc::SignalTx host_tx_ = util::make_channel<signaling::ClientMsg>(rt_.executor());
    rtc::SignalTx ctrl_tx_ = util::make_channel<signaling::ClientMsg>(rt_.executor());
    FrameSlot frame_;
    util::ChannelPtr<input::InputEvent> input_ = util::make_channel<input::InputEvent>(rt_.executor());
    std::shared_ptr<rtc::PeerSession> host_, ctrl_;
    rtc::Flag authenticated_;
    qlm_test::Latest<bool> finished_;
    std::vector<std::future<void>> pumps_;
};

struct Setup {
    qlm_test::EnvGuard env;
    qlm_test::ScratchDir scratch;
    util::Runtime rt; // as the program runs it: one worker per core
    fs::path dir = scratch.path();
    fs::path src = dir / "payload.bin";
    std::uint64_t bytes = file_mib() * MIB;
    std::unique_ptr<qlm_test::Pair> pair;
    std::unique_ptr<qlm_bench::RawChannel> raw;
    std::shared_ptr<rtc::FileChannel> files;
    qlm_test::Latest<bool> finished;
    std::shared_ptr<rtc::FileReceiver> receiver;
    std::vector<double> raw_mbs, file_mbs, session_mbs;
    std::unique_ptr<Session> session;
    std::string session_error;

    Setup() {
        // The device key and the received-files folder in the scratch folder.
        for (const char* var : {"ProgramData", "APPDATA", "HOME"}) {
            fs::create_directories(dir / var);
            env.set(var, (dir / var).string());
        }
        env.set("QLM_ICE_ADDRESSES", "127.0.0.1");
        {
            std::ofstream out(src, std::ios::binary);
            std::vector<char> block(MIB);
            for (std::uint64_t m = 0; m < bytes / MIB; ++m) {
                for (std::size_t i = 0; i < block.size(); ++i)
                    block[i] = static_cast<char>(i * 7 + m);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        pair = std::make_unique<qlm_test::Pair>(rt);
        auto host_files = pair->host->create_data_channel("files").value();
        // Both channels are the host's, as in a session.
        auto out = pair->host->create_data_channel("raw").value();
        raw = std::make_unique<qlm_bench::RawChannel>(out);
        qlm_test::Latest<bool> open, raw_open;
        out->on_open([&] { raw_open.set(true); });
        host_files->on_open([&] { open.set(true); });
        rtc::FileReceiver st;
        st.permission = true;
        st.authenticated = std::make_shared<std::atomic<bool>>(true);
        st.consent = std::make_shared<std::atomic<rtc::FileConsent>>(rtc::kConsentGranted);
        st.folder = [d = dir] { return d / "inbox"; };
        st.progress = [this](rtc::FileProgress p) {
            if (!p) finished.set(true);
        };
        receiver = rtc::install_file_receiver(host_files, std::move(st));
        qlm_test::Latest<std::shared_ptr<webrtc::DataChannel>> announced;
        pair->ctrl->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> dc) { announced.set(dc); });
        pair->negotiate();
        open.wait_for(true);
        raw_open.wait_for(true);
        announced.wait([](auto& v) { return v.size() == 2; });
        pair->ctrl->on_data_channel(nullptr);
        for (auto& dc : announced.all()) {
            if (dc->label() == "raw")
                raw->receive_on(dc);
            else
                files = rtc::file_channel(dc);
        }
        host_files->on_open(nullptr);
        out->on_open(nullptr);
        if (!std::getenv("DISPLAY")) {
            session_error = "no X display";
            return;
        }
        session = std::make_unique<Session>(rt, dir / "HOME");
        session_error = session->start();
        if (!session_error.empty()) session.reset();
    }
    ~Setup() {
        session.reset();
        raw.reset();
        pair.reset();
    }

    // One push of the file; false when it did not all arrive.
    bool push() {
        const std::size_t before = finished.all().size();
        rtc::FilePush p;
        p.channel = [ch = files] { return ch; };
        p.consent = std::make_shared<std::atomic<rtc::FileConsent>>(rtc::kConsentGranted);
        p.closed = std::make_shared<std::atomic<bool>>(false);
        p.lock = []() -> asio::awaitable<void> { co_return; };
        p.unlock = [] {};
        asio::co_spawn(asio::make_strand(rt.executor()), rtc::push_files(p, {src.string()}, false),
                       asio::use_future)
            .get();
        return finished.wait([&](auto& v) { return v.size() > before; }, 120000ms);
    }
    std::string receiver_state() {
        std::lock_guard lk(*receiver->recv_mu);
        return std::to_string(receiver->recv->received) + " of " + std::to_string(receiver->recv->total) +
               " bytes written";
    }
};

// Made at the first benchmark and ended in main, while the run time's statics are still there.
std::unique_ptr<Setup> the_setup;
Setup& setup() {
    if (!the_setup) the_setup = std::make_unique<Setup>();
    return *the_setup;
}

// Seconds that `run` took; negative when it failed.
template <class Fn> double seconds(Fn run) {
    auto t0 = std::chrono::steady_clock::now();
    if (!run()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration the raw channel, then the file, so both see the same load.
void BM_RawChannelThenFile(benchmark::State& state) {
    auto& s = setup();
    const double mb = static_cast<double>(s.bytes) / 1e6;
    for (auto _ : state) {
        const double raw = seconds([&] { return s.raw->pump(s.bytes).empty(); });
        const double file = seconds([&] { return s.push(); });
        if (raw <= 0 || file <= 0) {
            const std::string err =
                raw <= 0 ? "the raw channel failed" : "the file did not arrive: " + s.receiver_state();
            state.SkipWithError(err.c_str());
            return;
        }
        s.raw_mbs.push_back(mb / raw);
        s.file_mbs.push_back(mb / file);
        if (!s.session) continue;
        const double session = seconds([&] { return s.session->send(s.src, s.bytes); });
        if (session <= 0) {
            state.SkipWithError("the file sent in the session did not arrive whole");
            return;
        }
        s.session_mbs.push_back(mb / session);
    }
}
BENCHMARK(BM_RawChannelThenFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& s = setup();
    const double raw = median(s.raw_mbs), file = median(s.file_mbs), session = median(s.session_mbs);
    std::printf("build: %s\n", bench::BUILD_TYPE);
    for (std::size_t i = 0; i < s.raw_mbs.size(); ++i)
        std::printf("run %zu: raw %.1f MB/s, file %.1f MB/s, in a session %.1f MB/s\n", i + 1, s.raw_mbs[i],
                    s.file_mbs[i], i < s.session_mbs.size() ? s.session_mbs[i] : 0.0);
    const auto size = static_cast<unsigned long long>(s.bytes / MIB);
    std::printf("raw channel: %.1f MB/s (median of %zu x %llu MiB)\n", raw, s.raw_mbs.size(), size);
    std::printf("file over a channel: %.1f MB/s (median of %zu)\n", file, s.file_mbs.size());
    if (s.session)
        std::printf("file in a session: %.1f MB/s (median of %zu)\n", session, s.session_mbs.size());
    else
        std::printf("file in a session: not run (%s)\n", s.session_error.c_str());
    std::printf("file over a channel / raw: %.0f %%\n", raw > 0 ? 100.0 * file / raw : 0.0);
    std::printf("file in a session / raw: %.0f %%\n", raw > 0 ? 100.0 * session / raw : 0.0);
    // The figures are out before the sessions close.
    std::fflush(stdout);
    the_setup.reset();
    return 0;
}
