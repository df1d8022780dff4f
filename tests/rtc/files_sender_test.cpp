// The controller's push task against a channel in memory: the bytes it sends, consent, batches, flow
// control and the order of pushes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <unistd.h>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "rtc/files.hpp"
#include "support/log_capture.hpp"
#include "support/mem_channel.hpp"
#include "util/runtime.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using rtc::FileFrameKind;

namespace {

using qlm_test::MemChannel;

std::string k(FileFrameKind f) { return std::string(1, static_cast<char>(f)); }

// The session's FIFO lock, as the session keeps it.
struct FifoLock {
    explicit FifoLock(asio::any_io_executor ex) : slot(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot;
};

class Sender : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qlm-send-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        push_.channel = [this]() -> std::shared_ptr<rtc::FileChannel> { return ch_; };
        push_.consent = std::make_shared<std::atomic<rtc::FileConsent>>(rtc::kConsentGranted);
        push_.closed = std::make_shared<std::atomic<bool>>(false);
        push_.lock = [l = lock_]() -> asio::awaitable<void> {
            co_await l->slot.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
        };
        push_.unlock = [l = lock_] { l->slot.try_receive([](boost::system::error_code) {}); };
        push_.limits.consent_poll = 10ms;
        push_.limits.consent_limit = 300ms;
        push_.limits.drain_poll = 5ms;
        push_.limits.stall_limit = 200ms;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string make(const std::string& name, std::size_t size) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return (dir_ / name).string();
    }
    std::future<void> start(std::vector<std::string> paths, bool clip) {
        return asio::co_spawn(asio::make_strand(rt_.executor()), rtc::push_files(push_, std::move(paths), clip),
                              asio::use_future);
    }
    void push(std::vector<std::string> paths, bool clip) {
        auto f = start(std::move(paths), clip);
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    }

    util::Runtime rt_{2, 1};
    fs::path dir_;
    std::shared_ptr<MemChannel> ch_ = std::make_shared<MemChannel>();
    std::shared_ptr<FifoLock> lock_ = std::make_shared<FifoLock>(rt_.executor());
    rtc::FilePush push_;
};

} // namespace

TEST(FileHeader, IsWrittenSortedAndCompactAndReadWithDefaults) {
    EXPECT_EQ(rtc::file_header_message({true, "a \"b\".txt", 5}),
              std::string(1, '\0') + R"({"clip":true,"name":"a \"b\".txt","size":5})");
    auto h = rtc::read_file_header(R"({"size":-1,"x":1})");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "file");
    EXPECT_EQ(h->size, 0u);
    EXPECT_FALSE(h->clip);
    EXPECT_FALSE(rtc::read_file_header("{"));
    EXPECT_EQ(rtc::announced_name("/home/u/doc.pdf"), "doc.pdf");
    EXPECT_EQ(rtc::announced_name("/home/u/"), "file");
    EXPECT_EQ(rtc::announced_name("bad\xff"), "file");
    EXPECT_EQ(rtc::announced_name("C:\\dir\\x.txt"), "C:\\dir\\x.txt") << "a backslash is no separator here";
}

TEST_F(Sender, ChunksFilesOfEverySizeExactly) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    for (const auto& c : std::vector<Case>{{0, {}}, {1, {1}}, {16383, {16383}}, {16384, {16383, 1}}}) {
        ch_->sent.clear();
        std::string path = make("f" + std::to_string(c.size), c.size);
        push({path}, false);
        auto m = ch_->messages();
        ASSERT_EQ(m.size(), 1 + c.chunks.size()) << c.size;
        EXPECT_EQ(m[0], rtc::file_header_message({false, "f" + std::to_string(c.size), c.size}));
        std::string joined;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(m[1 + i][0], static_cast<char>(FileFrameKind::Chunk));
            EXPECT_EQ(m[1 + i].size() - 1, c.chunks[i]);
            joined += m[1 + i].substr(1);
        }
        std::ifstream in(path, std::ios::binary);
        std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(joined, want);
    }
}

TEST_F(Sender, ConsentIsAskedWaitedForAndRemembered) {
    std::string f = make("a.txt", 3);
    push_.consent->store(rtc::kConsentDenied);
    push({f}, false);
    EXPECT_TRUE(ch_->messages().empty()) << "an earlier denial sends nothing";

    push_.consent->store(rtc::kConsentUndecided);
    push({f}, false);
    EXPECT_EQ(ch_->messages(), std::vector<std::string>{k(FileFrameKind::ConsentRequest)}) << "timed out";
    EXPECT_EQ(push_.consent->load(), rtc::kConsentUndecided);

    ch_->sent.clear();
    auto late = start({f}, false);
    std::this_thread::sleep_for(200ms); // within the limit
    rtc::handle_file_reply(k(FileFrameKind::ConsentGranted), *push_.consent);
    ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
    auto m = ch_->messages();
    ASSERT_EQ(m.size(), 3u) << "asked again, then the file";
    EXPECT_EQ(m[0], k(FileFrameKind::ConsentRequest));

    ch_->sent.clear();
    push_.consent->store(rtc::kConsentUndecided);
    auto refused = start({f}, false);
    std::this_thread::sleep_for(50ms);
    rtc::handle_file_reply(k(FileFrameKind::ConsentDenied), *push_.consent);
    ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ch_->messages(), std::vector<std::string>{k(FileFrameKind::ConsentRequest)}) << "a refusal sends nothing";

    std::atomic<rtc::FileConsent> c{rtc::FileConsent::Undecided};
    for (auto [msg, want] : std::vector<std::pair<std::string, std::uint8_t>>{
             {"", 0}, {k(FileFrameKind::Header), 0}, {"\x07", 0}, {"\x05", 1}, {"\x06", 255}, {"\x05xx", 1}}) {
        rtc::handle_file_reply(msg, c);
        EXPECT_EQ(std::to_underlying(c.load()), want) << int(msg.empty() ? -1 : msg[0]);
    }
}

// Every push tells the one who started it how it went: progress and "sent", a refusal now or earlier,
// no answer in time, and a session that closes while the host's user is asked.
TEST_F(Sender, EveryPushTellsItsSenderHowItWent) {
    using K = rtc::PushReport;
    enum class Host { Nothing, Grants, Denies, Closes };
    struct Case {
        const char* name;
        rtc::FileConsent consent;
        Host host; // what happens once the host's user is asked
        bool readable;
        std::vector<K::Kind> want; // without the progress words
        const char* log = nullptr; // the line the push logs, if any
    };
    const Case cases[] = {
        {"granted before", rtc::kConsentGranted, Host::Nothing, true, {K::Sent}},
        {"asked and granted", rtc::kConsentUndecided, Host::Grants, true, {K::Asking, K::Sent}},
        {"asked and denied", rtc::kConsentUndecided, Host::Denies, true, {K::Asking, K::Declined}},
        {"denied before", rtc::kConsentDenied, Host::Nothing, true, {K::DeclinedBefore}},
        {"no answer", rtc::kConsentUndecided, Host::Nothing, true, {K::Asking, K::Unanswered},
         "warning file transfer not accepted (timeout/closed): not answered in time"},
        {"closed while asked", rtc::kConsentUndecided, Host::Closes, true, {K::Asking, K::CutOff},
         "warning file transfer not accepted (timeout/closed): session closed"},
        {"nothing readable", rtc::kConsentGranted, Host::Nothing, false, {K::Sent}},
    };
    const std::string f = make("big.bin", 40000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qlm_test::LogCapture log("quillmaren::rtc");
        push_.consent->store(c.consent);
        push_.closed->store(false);
        std::mutex mu;
        std::vector<rtc::PushReport> words;
        push_.report = [&](rtc::PushReport r) {
            if (r.kind == K::Asking) {
                if (c.host == Host::Grants)
                    rtc::handle_file_reply(k(FileFrameKind::ConsentGranted), *push_.consent);
                if (c.host == Host::Denies)
                    rtc::handle_file_reply(k(FileFrameKind::ConsentDenied), *push_.consent);
                if (c.host == Host::Closes) push_.closed->store(true);
            }
            std::lock_guard lk(mu);
            words.push_back(std::move(r));
        };
        push({c.readable ? f : (dir_ / "missing.bin").string()}, false);
        std::lock_guard lk(mu);
        std::vector<K::Kind> kinds;
        std::uint64_t last_done = 0;
        for (const auto& w : words) {
            if (w.kind != K::Progress) {
                kinds.push_back(w.kind);
                continue;
            }
            EXPECT_EQ(w.name, "big.bin");
            EXPECT_EQ(w.total, 40000u);
            EXPECT_GE(w.done, last_done);
            last_done = w.done;
        }
        EXPECT_EQ(kinds, c.want);
        const bool sent = c.want.back() == K::Sent && c.readable;
        EXPECT_EQ(last_done, sent ? 40000u : 0u) << "the last progress word is the whole file";
        if (c.want.back() == K::Sent) {
            EXPECT_EQ(words.back().files, c.readable ? 1u : 0u);
        }
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << ::testing::PrintToString(log.lines());
        }
    }
    push_.report = {};
}

TEST_F(Sender, ClipboardBatchesFrameTheFilesThatWent) {
    push({(dir_ / "missing").string(), dir_.string()}, true);
    EXPECT_EQ(ch_->messages(), std::vector<std::string>{k(FileFrameKind::BatchStart)})
        << "unreadable paths and folders are skipped; no BatchEnd without a file";
    ch_->sent.clear();
    push({make("e1", 0), make("e2", 0)}, true);
    auto m = ch_->messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m.front(), k(FileFrameKind::BatchStart));
    EXPECT_EQ(m.back(), k(FileFrameKind::BatchEnd)) << "empty files count as sent";
    ch_->sent.clear();
    push({}, false);
    EXPECT_TRUE(ch_->messages().empty());
}

TEST_F(Sender, FlowControlWaitsForTheDrainAndGivesUpOnAStallOrClose) {
    std::string f = make("big", 5 * rtc::kFileChunk);
    // The queue is over the mark after the second chunk and drains 100 ms later.
    ch_->on_send = [this](const std::string& m) {
        if (m[0] == static_cast<char>(FileFrameKind::Chunk) && ch_->sent.size() == 3) {
            ch_->buffered = 5 << 20;
            std::thread([this] {
                std::this_thread::sleep_for(100ms);
                ch_->buffered = 0;
                std::function<void()> d;
                {
                    std::lock_guard lk(ch_->mu);
                    d = ch_->drained;
                }
                if (d) d();
            }).detach();
        }
    };
    push({f}, true);
    auto m = ch_->messages();
    EXPECT_EQ(m.size(), 1 + 1 + 5 + 1u) << "the whole file after the drain";
    EXPECT_EQ(m.back(), k(FileFrameKind::BatchEnd));

    ch_->sent.clear();
    ch_->on_send = nullptr;
    ch_->buffered = 5 << 20; // never drains: the peer is gone
    auto t0 = std::chrono::steady_clock::now();
    push({f, make("second", 10)}, true);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    m = ch_->messages();
    ASSERT_EQ(m.size(), 3u) << "BatchStart, header, first chunk; then the stall ends the task";
    EXPECT_NE(m.back(), k(FileFrameKind::BatchEnd));

    ch_->sent.clear();
    push_.limits.stall_limit = 30s;
    auto closed = start({f}, false);
    std::this_thread::sleep_for(50ms);
    push_.closed->store(true);
    EXPECT_EQ(closed.wait_for(2s), std::future_status::ready) << "a closed session ends the wait";
    ch_->buffered = 0;

    ch_->sent.clear();
    push_.closed->store(false);
    ch_->fail_after = 2;
    push({f, make("other", 1)}, true);
    EXPECT_EQ(ch_->messages().size(), 2u) << "a failed chunk send ends the task";
}

TEST_F(Sender, PushesOfOneSessionRunOneAfterAnotherInOrder) {
    push_.consent->store(rtc::kConsentUndecided);
    std::string a = make("a", 1), b = make("b", 1), c = make("c", 1);
    auto first = start({a}, false);
    std::this_thread::sleep_for(30ms);
    auto second = start({b}, false);
    std::this_thread::sleep_for(30ms);
    auto third = start({c}, false);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ch_->messages().size(), 1u) << "only the first asked; the others wait for the lock";
    push_.consent->store(rtc::kConsentGranted);
    for (auto* f : {&first, &second, &third}) ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    auto m = ch_->messages();
    ASSERT_EQ(m.size(), 7u) << "one request, then three headers with a chunk each";
    EXPECT_EQ(m[0], k(FileFrameKind::ConsentRequest));
    EXPECT_NE(m[1].find("\"a\""), std::string::npos);
    EXPECT_NE(m[3].find("\"b\""), std::string::npos);
    EXPECT_NE(m[5].find("\"c\""), std::string::npos);
}
