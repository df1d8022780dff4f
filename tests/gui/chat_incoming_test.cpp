// The connection-request and incoming-call windows on a headless frame: when they open, how the
// permission switches start and react, what each control sends, and the arming delay of Allow.
#include <gtest/gtest.h>

#include "ask_harness.hpp"

namespace {

using asktest::Harness;
using namespace std::chrono_literals;
namespace cmd = backend::cmd;

constexpr std::uint64_t PEER_A = 717284, PEER_B = 621115;
constexpr float RW = 460, RH = 432;
const ImVec2 ALLOW(137, 345), DENY(345, 345), ACCEPT_CALL(111, 132), DECLINE_CALL(249, 132);
// Row middles: keyboard, mouse, clipboard.
constexpr float ROW_M[3] = {157, 207, 257};

class Incoming : public Harness {
protected:
    std::function<void()> windows() {
        return [this] { app->incoming_windows(tk, snap); };
    }
    void draw(ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX)) {
        tk = asktest::FakeToolkit{};
        tk.prepare = prepare;
        frame(RW, RH, mouse, false, windows());
    }
    void press(ImVec2 at) {
        tk = asktest::FakeToolkit{};
        tk.prepare = prepare;
        click(RW, RH, at, windows());
    }
    void request(std::uint64_t caller, std::string session = "s1") {
        snap.incoming = std::pair{std::move(session), caller};
    }
    bool opened(const std::string& id) const {
        return std::find(tk.opened.begin(), tk.opened.end(), id) != tk.opened.end();
    }
    // Past the arming delay of the caller on display.
    void wait_armed() {
        now += 600ms;
        draw();
    }
    gui::Perms perms() const { return app->incoming_perms; }

    gui::Snapshot snap;
    asktest::FakeToolkit tk;
    std::function<void(gui::WindowIo&)> prepare;
};

TEST_F(Incoming, ARequestWaitsForTheSettingsViewToCloseWhileARingShowsAnyway) {
    app->settings_open = true;
    request(PEER_A);
    snap.call.phase = backend::CallPhase::Ringing;
    snap.call.peer = PEER_B;
    draw();
    EXPECT_FALSE(opened("incoming-request"));
    EXPECT_FALSE(app->incoming_for);
    EXPECT_TRUE(opened("incoming-call"));
    EXPECT_NE(std::find(tk.repaints.begin(), tk.repaints.end(), 0ms), tk.repaints.end())
        << "the call window keeps redrawing";

    app->settings_open = false;
    draw();
    EXPECT_TRUE(opened("incoming-request"));
    EXPECT_EQ(app->incoming_for, PEER_A);

    // A ring without a peer opens nothing.
    snap.call.peer.reset();
    draw();
    EXPECT_FALSE(opened("incoming-call"));
}

TEST_F(Incoming, TheSwitchesStartFromTheSettingsAndAllowSendsThemAsTheyAre) {
    with_settings([](settings::Settings& s) {
        s.allow_input = false;
        s.allow_clipboard = true;
        s.allow_file_transfer = false;
    });
    request(PEER_A);
    draw();
    EXPECT_FALSE(perms().keyboard);
    EXPECT_FALSE(perms().mouse);
    EXPECT_TRUE(perms().clipboard);
    EXPECT_FALSE(perms().files);

    press(ImVec2(395, ROW_M[1])); // Mouse on
    press(ImVec2(395, ROW_M[2])); // Clipboard off
    EXPECT_TRUE(sent().empty()) << "toggling sends nothing";
    wait_armed();
    press(ALLOW);
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    auto* accept = std::get_if<cmd::Accept>(&got[0]);
    ASSERT_NE(accept, nullptr);
    EXPECT_TRUE(accept->perms.pointer);
    EXPECT_FALSE(accept->perms.keyboard);
    EXPECT_FALSE(accept->perms.clipboard);
    EXPECT_FALSE(accept->perms.files);
    EXPECT_EQ(accept->from, PEER_A);
    EXPECT_EQ(accept->session, "s1");
    with_settings(
        [](settings::Settings& s) { EXPECT_FALSE(s.allow_input) << "toggling never writes settings"; });
}

TEST_F(Incoming, OnlyTheSwitchOfARowReacts) {
    request(PEER_A);
    draw();
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        const gui::Perms before = perms();
        press(ImVec2(50, ROW_M[row]));  // icon
        press(ImVec2(110, ROW_M[row])); // label
        press(ImVec2(300, ROW_M[row])); // the row's empty middle
        EXPECT_EQ(perms().keyboard, before.keyboard);
        EXPECT_EQ(perms().mouse, before.mouse);
        EXPECT_EQ(perms().clipboard, before.clipboard);
        press(ImVec2(395, ROW_M[row]));
        const bool flipped[3] = {perms().keyboard != before.keyboard, perms().mouse != before.mouse,
                                 perms().clipboard != before.clipboard};
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(flipped[k], k == row);
    }
}

TEST_F(Incoming, ANewCallerReinitialisesTheSwitchesButIsNotCentredAgain) {
    prepare = [](gui::WindowIo& io) { io.monitor = gui::MonitorRect{0, 0, 1920, 1080}; };
    request(PEER_A);
    draw();
    ASSERT_EQ(tk.results.size(), 1u);
    EXPECT_EQ(tk.results[0].set_position, (std::pair{730, 324}));
    draw();
    EXPECT_FALSE(tk.results[0].set_position) << "centred once";

    press(ImVec2(395, ROW_M[0]));
    EXPECT_FALSE(perms().keyboard);
    request(PEER_B, "s2");
    draw();
    EXPECT_TRUE(perms().keyboard);
    EXPECT_FALSE(tk.results[0].set_position);

    // The same caller again after the request was cleared: settings again, and centred again.
    press(ImVec2(395, ROW_M[0]));
    snap.incoming.reset();
    draw();
    EXPECT_FALSE(app->incoming_for);
    request(PEER_B, "s3");
    draw();
    EXPECT_TRUE(perms().keyboard);
    EXPECT_TRUE(tk.results[0].set_position);
}

TEST_F(Incoming, AnUnknownMonitorIsRetriedUntilKnown) {
    request(PEER_A);
    draw();
    EXPECT_FALSE(app->incoming_centered);
    prepare = [](gui::WindowIo& io) { io.monitor = gui::MonitorRect{1920, 0, 300, 200}; };
    draw();
    EXPECT_TRUE(app->incoming_centered);
    EXPECT_EQ(tk.results[0].set_position, (std::pair{1920, 0})) << "never off the monitor's corner";
}

TEST_F(Incoming, AllowIsIgnoredUntilTheArmingDelayAfterTheCallerChanged) {
    request(PEER_A);
    press(ALLOW); // the window appeared in the first frame of this click
    EXPECT_TRUE(sent().empty());
    now += 400ms;
    press(ALLOW);
    EXPECT_TRUE(sent().empty());
    now += 100ms;
    press(ALLOW);
    ASSERT_EQ(sent().size(), 1u);

    // B replaces A between the press and the release: the click grants nobody.
    tk = asktest::FakeToolkit{};
    frame(RW, RH, ALLOW, false, windows());
    frame(RW, RH, ALLOW, true, windows());
    request(PEER_B, "s2");
    now += 10ms;
    frame(RW, RH, ALLOW, false, windows());
    EXPECT_TRUE(sent().empty());
    wait_armed();
    press(ALLOW);
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<cmd::Accept>(got[0]).from, PEER_B);
}

// The delay runs from when the window was first seen, not from when the request came: a window that
// took long to appear does not take a click made just after it appeared.
TEST_F(Incoming, AllowCountsFromWhenTheWindowWasFirstOnTheScreen) {
    request(PEER_A);
    prepare = [](gui::WindowIo& io) { io.on_screen = false; };
    for (int i = 0; i < 3; ++i) {
        now += 150ms; // making the window, under load
        draw();
    }
    press(ALLOW);
    EXPECT_TRUE(sent().empty()) << "not on the screen yet";
    prepare = {};
    draw(); // the first frame after one was shown
    now += 220ms;
    press(ALLOW);
    EXPECT_TRUE(sent().empty()) << "220 ms after it appeared";
    now += 280ms;
    press(ALLOW);
    ASSERT_EQ(sent().size(), 1u);
}

// Shown inside the main window, the content starts at the origin the toolkit gives and its controls
// answer there, not where a window of its own would have them.
TEST_F(Incoming, TheContentFollowsTheOriginOfAFloatingWindow) {
    const ImVec2 origin(150, 40);
    prepare = [&](gui::WindowIo& io) {
        io.x = origin.x;
        io.y = origin.y;
    };
    auto frame_at = [&](ImVec2 mouse, bool down) {
        tk = asktest::FakeToolkit{};
        tk.prepare = prepare;
        frame(760, 600, mouse, down, windows());
    };
    auto click_at = [&](ImVec2 at) {
        frame_at(at, false);
        frame_at(at, true);
        frame_at(at, false);
    };
    request(PEER_A);
    frame_at(ImVec2(-FLT_MAX, -FLT_MAX), false);
    now += 600ms;
    click_at(DENY); // where a window of its own has it: outside this one's buttons
    EXPECT_TRUE(sent().empty());
    click_at(ImVec2(origin.x + 395, origin.y + ROW_M[0]));
    EXPECT_FALSE(perms().keyboard);
    click_at(ImVec2(origin.x + ALLOW.x, origin.y + ALLOW.y));
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(std::get<cmd::Accept>(got[0]).perms.keyboard);
}

TEST_F(Incoming, DenyAndTheCloseButtonDeclineOnce) {
    request(PEER_A);
    press(DENY);
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<cmd::Decline>(got[0]).session, "s1");

    prepare = [](gui::WindowIo& io) { io.close_requested = true; };
    draw();
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<cmd::Decline>(got[0]).session, "s1");
}

TEST_F(Incoming, TheCallWindowAcceptsOrDeclinesAndItsCloseCountsAsADecline) {
    snap.call.phase = backend::CallPhase::Ringing;
    snap.call.peer = PEER_B;
    press(ACCEPT_CALL);
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<cmd::AcceptCall>(got[0]).peer, PEER_B);
    EXPECT_FALSE(app->call_declined);

    press(DECLINE_CALL);
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<cmd::DeclineCall>(got[0]).peer, PEER_B);
    EXPECT_TRUE(app->call_declined);

    app->call_declined = false;
    prepare = [](gui::WindowIo& io) { io.close_requested = true; };
    draw();
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<cmd::DeclineCall>(got[0]).peer, PEER_B);
    EXPECT_TRUE(app->call_declined);
}

} // namespace
