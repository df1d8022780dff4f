// Sender and receiver joined by a real data channel: a large file arrives byte for byte while the
// sender's memory stays flat, a refusal sends nothing, and a transfer cut off leaves no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "rtc/files.hpp"
#include "support/pair.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

bool same_files(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        fa.read(ba.data(), ba.size());
        fb.read(bb.data(), bb.size());
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
        if (fa.gcount() == 0) return true;
    }
}

// Host and controller of one session, as far as files go.
class FilesOverChannel : public ::testing::Test {
protected:
    void SetUp() override {
        with_offer_sink_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("Hook") ==
                           std::string::npos;
        dir_ = fs::temp_directory_path() / ("qlm-files-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "src");
        auto host_ch = pair_.host->create_data_channel("files").value();
        host_ch->on_open([this] { open_.set(true); });
        rtc::FileReceiver st;
        st.permission = true;
        st.authenticated = std::make_shared<std::atomic<bool>>(true);
        st.consent = host_consent_;
        st.folder = [this] { return dir_ / "inbox"; };
        st.progress = [this](rtc::FileProgress p) {
            if (!p) finished_.set(true);
        };
        if (with_offer_sink_)
            st.offer = [this, w = std::weak_ptr(host_ch)] {
                if (auto ch = w.lock()) rtc::respond_file_consent(accept_, *host_consent_, ch);
            };
        receiver_ = rtc::install_file_receiver(host_ch, std::move(st));
        pair_.ctrl->on_data_channel([this](std::shared_ptr<webrtc::DataChannel> dc) {
            auto consent = ctrl_consent_;
            dc->on_message([consent](webrtc::Message m) { rtc::handle_file_reply(m.data, *consent); });
            std::lock_guard lk(mu_);
            ctrl_ch_ = dc;
        });
        pair_.negotiate();
        ASSERT_TRUE(open_.wait_for(true));
        for (int i = 0; i < 200 && !channel(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(channel());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::shared_ptr<rtc::FileChannel> channel() {
        std::lock_guard lk(mu_);
        return rtc::file_channel(ctrl_ch_);
    }

    std::future<void> push(std::vector<std::string> paths) {
        rtc::FilePush p;
        p.channel = [this] { return channel(); };
        p.consent = ctrl_consent_;
        p.closed = closed_;
        p.lock = []() -> asio::awaitable<void> { co_return; };
        p.unlock = [] {};
        return asio::co_spawn(asio::make_strand(rt_.executor()), rtc::push_files(p, std::move(paths), false),
                              asio::use_future);
    }

    fs::path write_file(const std::string& name, std::size_t mib) {
        fs::path p = dir_ / "src" / name;
        std::ofstream out(p, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t m = 0; m < mib; ++m) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + m * 13) ^ (i >> 9));
            out.write(block.data(), block.size());
        }
        return p;
    }

    std::vector<fs::path> inbox() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir_ / "inbox", ec)) out.push_back(e.path());
        return out;
    }

    util::Runtime rt_{2, 1};
    qlm_test::Pair pair_{rt_};
    fs::path dir_;
    std::mutex mu_;
    std::shared_ptr<webrtc::DataChannel> ctrl_ch_;
    rtc::SharedConsent host_consent_ = std::make_shared<std::atomic<rtc::FileConsent>>(rtc::FileConsent::Undecided),
                                                ctrl_consent_ = std::make_shared<std::atomic<rtc::FileConsent>>(rtc::FileConsent::Undecided);
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    bool accept_ = true, with_offer_sink_ = true;
    std::shared_ptr<rtc::FileReceiver> receiver_;
    qlm_test::Latest<bool> open_, finished_;
};

} // namespace

TEST_F(FilesOverChannel, TheSendFileHookDeliversALargeFileWhileStreamingIt) {
    fs::path src = write_file("big.bin", 200);
    long before = peak_rss_kib();
    // The terminal host: no offer sink, so the hook's consent request is granted at once.
    auto done = asio::co_spawn(asio::make_strand(rt_.executor()),
                               rtc::send_file_hook(src.string(), [this] { return channel(); }, ctrl_consent_),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(300s), std::future_status::ready);
    ASSERT_TRUE(finished_.wait_for(true, 60000ms));
    long grew_mib = (peak_rss_kib() - before) / 1024;
    auto files = inbox();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "big.bin");
    EXPECT_TRUE(same_files(src, files[0]));
    EXPECT_LT(grew_mib, 64) << "the 200 MiB file is never held in memory";
    EXPECT_EQ(host_consent_->load(), rtc::kConsentGranted);
}

TEST_F(FilesOverChannel, ARefusedConsentSendsNothing) {
    accept_ = false;
    fs::path src = write_file("no.bin", 1);
    auto done = push({src.string()});
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ctrl_consent_->load(), rtc::kConsentDenied);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(inbox().empty());
}

TEST_F(FilesOverChannel, ATransferCutOffLeavesNoFile) {
    fs::path src = write_file("cut.bin", 64);
    auto done = push({src.string()});
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        bool started = false;
        for (auto& e : fs::directory_iterator(dir_ / "inbox", ec))
            if (fs::file_size(e.path(), ec) > (1u << 20)) started = true;
        if (started) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(inbox().empty()) << "the transfer is under way";
    closed_->store(true);
    qlm_test::run(rt_, pair_.ctrl->close());
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // What the host session does when it ends; the channel's close may come first or never.
    rtc::abort_file_receive(*receiver_);
    for (int i = 0; i < 1000 && !inbox().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto left = inbox();
    EXPECT_TRUE(left.empty()) << "the partial file went with the channel: " << (left.empty() ? "" : left[0].string())
                              << " " << (left.empty() ? 0 : fs::file_size(left[0]));
}

TEST_F(FilesOverChannel, TheChatHookSendsTheTextOnEachAnnouncedChannel) {
    // A second pair: the chat channels must exist before the offer.
    util::Runtime rt{2, 1};
    qlm_test::Pair p(rt);
    qlm_test::Latest<std::string> got;
    for (const char* label : {"chat", "chat"}) {
        auto ch = p.host->create_data_channel(label).value();
        ch->on_message([&](webrtc::Message m) { got.set(m.data); });
    }
    p.ctrl->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> dc) {
        asio::co_spawn(rt.executor(), rtc::chat_send_hook("", dc, 100ms), asio::detached);
    });
    p.negotiate();
    EXPECT_TRUE(got.wait([](auto& v) { return v.size() == 2; }));
    EXPECT_EQ(got.all(), (std::vector<std::string>{R"({"text":""})", R"({"text":""})"}));
}
