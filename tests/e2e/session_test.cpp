// One whole session as a user runs it: our rendezvous server, `quillmaren host` on an X screen of its
// own showing four big coloured blocks, `quillmaren connect` on another screen. The controller's first
// picture must show the host's blocks, its synthetic pointer move must reach the host's screen, and
// closing the viewer window must end the session on both sides while the host stays on line. It runs
// over direct loopback candidates and again with a local TURN server as the only way through.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "support/e2e.hpp"
#include "support/png.hpp"
#include "support/rendezvous.hpp"
#include "support/turn.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int W = 640;
constexpr int H = 480;
constexpr std::string_view VIEWER_TITLE = "quillmaren \u2014 remote";

const std::vector<testx::Block> BLOCKS = testx::quadrant_blocks(W, H);

using testpic::load_png;
using testpic::Picture;

// Waits until the controller's first picture decodes whole: it may be seen while still being written.
std::optional<Picture> wait_for_picture(const fs::path& frame, e2e::Process& controller) {
    std::optional<Picture> pic;
    for (auto end = Clock::now() + 60s; !pic && Clock::now() < end && controller.running();) {
        std::this_thread::sleep_for(200ms);
        if (fs::exists(frame)) pic = load_png(frame);
    }
    return pic;
}

struct Transport {
    const char* name;
    bool turn_only; // the signalling server hands out a local TURN server and both sides gather relay
                    // candidates only
};

void PrintTo(const Transport& t, std::ostream* os) {
    *os << t.name;
}

class EndToEnd : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qlm-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure())
            fs::remove_all(root_, ec);
        else
            std::cerr << "e2e scratch kept at " << root_ << "\n";
    }
    fs::path root_;
};

TEST_P(EndToEnd, ControllerSeesTheHostScreenMovesItsPointerAndClosingTheViewerEndsTheSession) {
    const Transport& transport = GetParam();
    std::optional<testsupport::TurnServer> turn;
    testsupport::RendezvousOptions server_opts;
    if (transport.turn_only) {
        turn.emplace("qlm", "relay-only secret");
        ASSERT_TRUE(turn->ready()) << "turnserver did not start:\n" << turn->log();
        server_opts.ice_servers_file = (root_ / "ice-servers.json").string();
        std::ofstream(server_opts.ice_servers_file) << turn->ice_servers_json();
    }
    testsupport::Rendezvous server(server_opts);

    testx::Xvfb host_screen(W, H);
    ASSERT_NE(host_screen.client(), nullptr);
    for (const auto& b : BLOCKS)
        host_screen.fill_window(b.x, b.y, b.w, b.h, b.colour);
    // Away from the centre, where the synthetic move must put it.
    host_screen.warp_pointer(20, 20);
    const std::string host_display = host_screen.display_name();
    // Larger than the 1280x720 viewer, which opens in its middle, with the pointer left outside it: the
    // window then sees no real motion, and only the synthetic move can centre the host's pointer.
    testx::Xvfb viewer_screen(1600, 1000);
    ASSERT_NE(viewer_screen.client(), nullptr);
    viewer_screen.warp_pointer(5, 5);
    const std::string viewer_display = viewer_screen.display_name();

    auto pc = [&](const char* name, const std::string& display) {
        auto env = e2e::pc_env(root_ / name, server, display);
        if (transport.turn_only) env["QLM_ICE_RELAY_ONLY"] = "1";
        return env;
    };
    auto logs = [&] {
        std::string all;
        for (const char* name : {"controller.log", "host.log", "controller2.log"})
            if (fs::exists(root_ / name))
                all += std::string("\n--- ") + name + ":\n" + e2e::read_all(root_ / name);
        if (turn) all += "\n--- turnserver:\n" + turn->log();
        return all;
    };

    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    auto host_env = pc("host-pc", host_display);
    host_env["QLM_AUTO_ACCEPT"] = "1";
    // The peer connection's state changes are debug lines.
    host_env["QLM_LOG"] = "warn,quillmaren=info,quillmaren::rtc=debug";
    const fs::path host_log = root_ / "host.log";
    e2e::Process host({bin, "host"}, host_env, host_log);
    ASSERT_TRUE(host.started());
    const std::string id = e2e::wait_for_id(host_log, host, 60s);
    ASSERT_FALSE(id.empty()) << "host printed no ID" << logs();

    auto ctl_env = pc("controller-pc", viewer_display);
    const fs::path frame = root_ / "frame.png";
    ctl_env["QLM_FRAME_OUT"] = frame.string();
    ctl_env["QLM_AUTOINPUT"] = "1";
    auto controller = std::make_unique<e2e::Process>(std::vector<std::string>{bin, "connect", id}, ctl_env,
                                                     root_ / "controller.log");
    ASSERT_TRUE(controller->started());

    std::optional<Picture> pic = wait_for_picture(frame, *controller);
    ASSERT_TRUE(pic) << "controller wrote no picture" << logs();
    ASSERT_EQ(pic->w, W);
    ASSERT_EQ(pic->h, H);
    for (const auto& b : BLOCKS) {
        const testx::Rgb got = testx::middle_mean(pic->rgba.data(), W, b);
        EXPECT_NEAR(got.r, b.colour.r, 24) << "block at " << b.x << "," << b.y;
        EXPECT_NEAR(got.g, b.colour.g, 24) << "block at " << b.x << "," << b.y;
        EXPECT_NEAR(got.b, b.colour.b, 24) << "block at " << b.x << "," << b.y;
    }

    // With relay candidates only, the stack binds a channel on the TURN server for the path it uses.
    if (turn) {
        EXPECT_TRUE(e2e::wait_for_text(turn->log_file(), "CHANNEL_BIND processed, success", 30s))
            << "the media did not go through the TURN server" << logs();
    }

    // The synthetic move names the middle of the screen.
    bool centred = false;
    int px = -1, py = -1;
    for (auto end = Clock::now() + 30s; !centred && Clock::now() < end;) {
        Window r, ch;
        int wx, wy;
        unsigned mask;
        XQueryPointer(host_screen.client(), DefaultRootWindow(host_screen.client()), &r, &ch, &px, &py, &wx,
                      &wy, &mask);
        centred = std::abs(px - W / 2) <= 2 && std::abs(py - H / 2) <= 2;
        if (!centred) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(centred) << "host pointer at " << px << "," << py << logs();

    // The user closes the viewer: the mode ends with success, and the host hears that its peer has gone.
    unsigned long window = 0;
    for (auto end = Clock::now() + 30s; !window && Clock::now() < end;) {
        window = e2e::find_window(viewer_screen.client(), VIEWER_TITLE);
        if (!window) std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(window, 0u) << "no viewer window on the controller's screen" << logs();
    e2e::request_close(viewer_screen.client(), window);
    EXPECT_EQ(controller->wait_exit(30s), std::optional<int>(0)) << logs();
    EXPECT_TRUE(e2e::wait_for_text(host_log, "remote peer disconnected", 30s, &host)) << logs();
    EXPECT_TRUE(e2e::wait_for_text(host_log, "peer connection state: Closed", 30s, &host)) << logs();

    // Still on line as a host: the next request gets a session of its own.
    ASSERT_TRUE(host.running()) << logs();
    const fs::path frame2 = root_ / "frame2.png";
    ctl_env["QLM_FRAME_OUT"] = frame2.string();
    ctl_env.erase("QLM_AUTOINPUT");
    controller = std::make_unique<e2e::Process>(std::vector<std::string>{bin, "connect", id}, ctl_env,
                                                root_ / "controller2.log");
    EXPECT_TRUE(wait_for_picture(frame2, *controller)) << "the host served no second session" << logs();

    controller->stop();
    host.stop();
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd,
                         ::testing::Values(Transport{"Direct", false}, Transport{"TurnRelayOnly", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

} // namespace
