// The controller's QLM_SEND_FILE hook against a channel in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "support/mem_channel.hpp"
#include "rtc/files.hpp"
#include "util/runtime.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qlm_test::MemChannel;
using rtc::FileFrameKind;

namespace {

class SendFileHook : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qlm-hook-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        limits_.channel_poll = 10ms;
        limits_.channel_polls = 20;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string make(const std::string& name, std::size_t size) {
        std::ofstream(dir_ / name, std::ios::binary) << std::string(size, 'z');
        return (dir_ / name).string();
    }
    std::future<void> start(std::string path) {
        auto slot = [this]() -> std::shared_ptr<rtc::FileChannel> { return present_ ? ch_ : nullptr; };
        return asio::co_spawn(asio::make_strand(rt_.executor()),
                              rtc::send_file_hook(std::move(path), slot, consent_, limits_), asio::use_future);
    }
    void run(std::string path) { ASSERT_EQ(start(std::move(path)).wait_for(10s), std::future_status::ready); }

    util::Runtime rt_{2, 1};
    fs::path dir_;
    rtc::HookLimits limits_;
    std::shared_ptr<MemChannel> ch_ = std::make_shared<MemChannel>();
    std::atomic<bool> present_{true};
    rtc::SharedConsent consent_ = std::make_shared<std::atomic<rtc::FileConsent>>(rtc::kConsentGranted);
};

} // namespace

TEST_F(SendFileHook, AnnouncesTheLastComponentAndChunksExactly) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    for (const auto& c : std::vector<Case>{{0, {}}, {16383, {16383}}, {16384, {16383, 1}}}) {
        ch_->sent.clear();
        run(make("n" + std::to_string(c.size) + ".bin", c.size));
        auto m = ch_->messages();
        ASSERT_EQ(m.size(), 1 + c.chunks.size());
        EXPECT_EQ(m[0], std::string(1, '\0') + "{\"name\":\"n" + std::to_string(c.size) + ".bin\",\"size\":" +
                            std::to_string(c.size) + "}")
            << "the folders never travel; no clip key";
        for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(m[1 + i].size(), 1 + c.chunks[i]);
    }
}

TEST_F(SendFileHook, WaitsForTheChannelAndAsksForConsent) {
    consent_->store(rtc::kConsentUndecided);
    present_ = false;
    std::string f = make("a.txt", 5);
    auto done = start(f);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ch_->messages().empty());
    present_ = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ch_->messages(), std::vector<std::string>{std::string(1, static_cast<char>(FileFrameKind::ConsentRequest))});
    consent_->store(rtc::kConsentGranted);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ch_->messages().size(), 3u) << "request, header, chunk";

    ch_->sent.clear();
    consent_->store(rtc::kConsentDenied);
    run(f);
    EXPECT_EQ(ch_->messages().size(), 1u) << "a refusal sends no file";

    ch_->sent.clear();
    present_ = false;
    run(f);
    EXPECT_TRUE(ch_->messages().empty()) << "no channel within the polls: nothing";
    run((dir_ / "missing").string());
}

TEST(HookEnv, SetMeansValidUtf8EvenWhenEmpty) {
    setenv("QLM_TEST_HOOK_VAR", "", 1);
    EXPECT_EQ(rtc::hook_env("QLM_TEST_HOOK_VAR"), std::optional<std::string>(""));
    setenv("QLM_TEST_HOOK_VAR", "bad\xff", 1);
    EXPECT_FALSE(rtc::hook_env("QLM_TEST_HOOK_VAR"));
    unsetenv("QLM_TEST_HOOK_VAR");
    EXPECT_FALSE(rtc::hook_env("QLM_TEST_HOOK_VAR"));
}
