// The Ctrl+Alt+Del relay under a private Xvfb: an X client records the keys each trigger produces.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/service_sas.hpp"
#include "platform/x11/service_keys.hpp"
#include "support/scratch.hpp"
#include "support/service_control.hpp"
#include "support/x11.hpp"
#include "support/x_receiver_client.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qlm_test::ScratchDir;
using testsupport::XReceiver;

namespace {

const std::vector<std::string> CTRL_ALT_DEL = {"press Control_L", "press Alt_L",   "press Delete",
                                               "release Delete",  "release Alt_L", "release Control_L"};

using testsupport::key_events;

void touch(const fs::path& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
}

using qlm_test::wait_for;

class SasRelay : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<testx::Xvfb>(1024, 768);
        receiver_ = XReceiver::start(QLM_X_RECEIVER, 100, 100, 200, 200);
        ASSERT_TRUE(receiver_) << "the receiver X client did not come up";
        // Keys go to the window under the pointer.
        server_->warp_pointer(150, 150);
        receiver_->drain(100ms);
    }

    void start(bool stale_trigger) {
        if (stale_trigger) touch(trigger());
        relay_ = std::async(std::launch::async, [this] {
            service::run_sas_relay(control_, service::SasRelay{
                                                 dir_.path(),
                                                 [this] {
                                                     ++requests_;
                                                     (void)platform::x11::send_ctrl_alt_del(
                                                         server_->display_name(), "");
                                                 },
                                                 [this](std::string_view l) {
                                                     std::lock_guard lk(mu_);
                                                     log_.emplace_back(l);
                                                 },
                                             });
        });
        ASSERT_TRUE(wait_for([&] { return !log().empty(); }, 2s));
    }

    // Stops the relay; false when it did not end.
    bool stop() {
        control_.stop().send();
        return relay_.wait_for(5s) == std::future_status::ready;
    }

    std::vector<std::string> log() {
        std::lock_guard lk(mu_);
        return log_;
    }
    fs::path trigger() const { return dir_ / "sas.trigger"; }
    std::vector<std::string> keys_until_release() {
        return key_events(receiver_->read_until(
            [](const std::string& l) { return l.starts_with("key release Control_L"); }));
    }

    ScratchDir dir_;
    std::unique_ptr<testx::Xvfb> server_;
    std::unique_ptr<XReceiver> receiver_;
    qlm_test::FakeServiceControl control_;
    std::future<void> relay_;
    std::atomic<int> requests_{0};
    std::mutex mu_;
    std::vector<std::string> log_;
};

const std::string STARTED = "QuillmarenSAS service started (watching for Ctrl+Alt+Del triggers)";
const std::string SEEN = "trigger seen -> generating Ctrl+Alt+Del (SendSAS)";

TEST_F(SasRelay, OneSequencePerTriggerAndNoneForAStaleOne) {
    start(/*stale_trigger=*/true);
    // The stale trigger went before the start line, without a request.
    EXPECT_FALSE(fs::exists(trigger()));
    EXPECT_EQ(log(), std::vector<std::string>{STARTED});
    EXPECT_TRUE(key_events(receiver_->drain(600ms)).empty());

    for (int round = 1; round <= 2; ++round) {
        // Two writes within one poll are one trigger.
        touch(trigger());
        touch(trigger());
        ASSERT_TRUE(wait_for([&] { return !fs::exists(trigger()); }, 2s));
        EXPECT_EQ(keys_until_release(), CTRL_ALT_DEL) << "round " << round;
        EXPECT_TRUE(key_events(receiver_->drain(600ms)).empty()) << "round " << round;
        EXPECT_EQ(requests_.load(), round);
    }
    ASSERT_TRUE(stop());
    EXPECT_TRUE(control_.stopped.load());
    // The stop adds no line.
    EXPECT_EQ(log(), (std::vector<std::string>{STARTED, SEEN, SEEN}));
}

// A folder of the trigger's name cannot be deleted: it is no trigger, so there is no storm of requests.
TEST_F(SasRelay, AFolderNamedLikeTheTriggerIsIgnored) {
    start(false);
    fs::create_directory(trigger());
    std::this_thread::sleep_for(4 * service::SAS_POLL + 200ms);
    EXPECT_EQ(requests_.load(), 0);
    EXPECT_TRUE(key_events(receiver_->drain(200ms)).empty());
    EXPECT_EQ(log(), std::vector<std::string>{STARTED});
    EXPECT_TRUE(fs::is_directory(trigger()));
    ASSERT_TRUE(stop());
}

// The stop is seen by the poll's wait itself; a loop that ignored the stop channel would never end.
TEST_F(SasRelay, StopEndsTheLoop) {
    start(false);
    ASSERT_TRUE(stop());
    EXPECT_TRUE(control_.stopped.load());
    EXPECT_EQ(log(), std::vector<std::string>{STARTED});
}

// The whole program as the service manager starts it: root-owned data folder, trigger, keys on $DISPLAY.
TEST_F(SasRelay, TheServiceProcessRelaysATrigger) {
    if (::geteuid() != 0) GTEST_SKIP() << "the relay runs as root";
    ScratchDir run;
    const fs::path notify = run / "notify";
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto recv_line = [&](std::chrono::milliseconds limit) -> std::string {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
        char buf[128];
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    };

    auto env_words = qlm_test::changed_environment({{"ProgramData", (run / "pd").string()},
                                                    {"APPDATA", (run / "ad").string()},
                                                    {"HOME", run.path().string()},
                                                    {"NOTIFY_SOCKET", notify.string()},
                                                    {"DISPLAY", server_->display_name()},
                                                    {"XAUTHORITY", std::nullopt}});
    std::vector<char*> envp;
    for (auto& e : env_words)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string app = QLM_APP, word = "sas-service";
    char* argv[] = {app.data(), word.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, QLM_APP, nullptr, nullptr, argv, envp.data()), 0);
    EXPECT_EQ(recv_line(20s), "READY=1");

    const fs::path data = run / "pd" / "quillmaren";
    ASSERT_TRUE(
        wait_for([&] { return qlm_test::read_text(data / "sas-service.log") == STARTED + "\n"; }, 5s));
    touch(data / "sas.trigger");
    EXPECT_EQ(keys_until_release(), CTRL_ALT_DEL);
    EXPECT_EQ(qlm_test::read_text(data / "sas-service.log"), STARTED + "\n" + SEEN + "\n");

    ::kill(pid, SIGTERM);
    EXPECT_EQ(recv_line(10s), "STOPPING=1");
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(sock);
}

} // namespace
