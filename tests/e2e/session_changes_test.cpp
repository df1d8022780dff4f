// Changes during a running session, with real processes as a user runs them: our rendezvous server,
// `quillmaren host` on an X screen of its own and `quillmaren connect` on another. A large text copied
// on the host reaches the controller's clipboard whole, and a changed monitor layout on the host
// reaches the controller's picture.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int W = 640;
constexpr int H = 480;

class SessionChanges : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qlm-e2e-changes-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        controller_.reset();
        host_.reset();
        std::error_code ec;
        if (!HasFailure())
            fs::remove_all(root_, ec);
        else
            std::cerr << "e2e scratch kept at " << root_ << "\n";
    }

    // Host on `host_screen`, controller on a screen of its own, until the controller shows a picture.
    void start_session(testx::Xvfb& host_screen) {
        viewer_screen_ = std::make_unique<testx::Xvfb>(1600, 1000);
        ASSERT_NE(viewer_screen_->client(), nullptr);
        const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
        auto host_env = e2e::pc_env(root_ / "host-pc", server_, host_screen.display_name());
        host_env["QLM_AUTO_ACCEPT"] = "1";
        host_ = std::make_unique<e2e::Process>(std::vector<std::string>{bin, "host"}, host_env, host_log());
        ASSERT_TRUE(host_->started());
        const std::string id = e2e::wait_for_id(host_log(), *host_, 60s);
        ASSERT_FALSE(id.empty()) << "host printed no ID" << logs();

        auto ctl_env = e2e::pc_env(root_ / "controller-pc", server_, viewer_screen_->display_name());
        ctl_env["QLM_FRAME_OUT"] = (root_ / "frame.png").string();
        // The decoder names every new picture size at debug level.
        ctl_env["QLM_LOG"] = "warn,quillmaren=info,quillmaren::codec=debug";
        controller_ = std::make_unique<e2e::Process>(std::vector<std::string>{bin, "connect", id}, ctl_env,
                                                     controller_log());
        ASSERT_TRUE(controller_->started());
        ASSERT_TRUE(e2e::wait_for_text(controller_log(), "first frame", 60s, controller_.get()))
            << "no picture on the controller" << logs();
    }

    fs::path host_log() const { return root_ / "host.log"; }
    fs::path controller_log() const { return root_ / "controller.log"; }
    std::string logs() const {
        std::string all;
        for (const auto& p : {host_log(), controller_log()})
            if (fs::exists(p)) all += "\n--- " + p.filename().string() + ":\n" + e2e::read_all(p);
        return all;
    }

    fs::path root_;
    testsupport::Rendezvous server_;
    std::unique_ptr<testx::Xvfb> viewer_screen_;
    std::unique_ptr<e2e::Process> host_, controller_;
};

TEST_F(SessionChanges, AFiveMebibyteTextCopiedOnTheHostReachesTheControllersClipboardWhole) {
    testx::Xvfb host_screen(W, H);
    ASSERT_NE(host_screen.client(), nullptr);
    start_session(host_screen);
    // The text on the clipboard when a sync starts is not sent: copy only once both syncs run.
    ASSERT_TRUE(e2e::wait_for_text(host_log(), "clipboard sync active", 30s, host_.get())) << logs();
    ASSERT_TRUE(e2e::wait_for_text(controller_log(), "clipboard sync active", 30s, controller_.get()))
        << logs();

    std::string text;
    for (int line = 0; text.size() < 5 * 1024 * 1024; ++line)
        text += "line " + std::to_string(line) + " gr\u00fc\u00dfe \u4e16\u754c\n";
    const fs::path file = root_ / "copied.txt";
    std::ofstream(file, std::ios::binary) << text;
    // xclip plays the user's program on the host: it owns the clipboard and serves it until ended.
    e2e::Process copier(
        {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", file.string()},
        {{"DISPLAY", host_screen.display_name()}}, root_ / "xclip.log");
    ASSERT_TRUE(copier.started());

    std::string got;
    for (auto end = Clock::now() + 60s; got != text && Clock::now() < end && controller_->running();) {
        std::this_thread::sleep_for(500ms);
        got = e2e::read_clipboard(viewer_screen_->display_name(), root_ / "pasted.txt");
    }
    EXPECT_EQ(got.size(), text.size()) << logs();
    EXPECT_TRUE(got == text) << "the controller's clipboard differs from the text copied on the host";
    copier.stop();
}

TEST_F(SessionChanges, AResolutionChangeOnTheHostReachesTheControllersPicture) {
    testx::Xvfb host_screen(1280, H, {{"MON0", 0, 0, W, H, true}});
    ASSERT_NE(host_screen.client(), nullptr);
    start_session(host_screen);
    ASSERT_TRUE(e2e::wait_for_text(controller_log(), "first frame 640x480", 5s)) << logs();

    // What a user's display settings do: the same monitor at another size, while the session runs.
    const std::string xrandr = "DISPLAY=" + host_screen.display_name() + " timeout 10 xrandr ";
    ASSERT_EQ(std::system((xrandr + "--delmonitor MON0").c_str()), 0);
    ASSERT_EQ(std::system((xrandr + "--setmonitor '*MON0' 960/254x480/127+0+0 screen").c_str()), 0);
    EXPECT_TRUE(e2e::wait_for_text(controller_log(), "picture size now 960x480", 30s, controller_.get()))
        << "the stream kept the first rectangle" << logs();
}

} // namespace
