// Injection against a real X server (a private two-monitor Xvfb), checked by a separate receiver
// client the way an application would see the input.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "media/capture.hpp"
#include "desktop/inject.hpp"
#include "platform/x11/xtest.hpp"
#include "support/x11.hpp"
#include "support/x_receiver_client.hpp"

using namespace std::chrono_literals;
using testsupport::XReceiver;

namespace {

// The receiver's window; the pointer is put inside it before buttons are pressed.
constexpr int WIN_X = 100, WIN_Y = 100, WIN_W = 200, WIN_H = 200;

class InjectX : public ::testing::Test {
protected:
    // One server for the process: the injection keeps its one connection for the process's life.
    static void SetUpTestSuite() {
        server_ = new testx::Xvfb(3840, 1080,
                                  {{"MON0", 0, 0, 1920, 1080, true}, {"MON1", 1920, 0, 1920, 1080, false}});
        keymap_ = testsupport::keyboard_mapping();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        capture::SELECTED_MONITOR.store(-1);
        receiver_ = XReceiver::start(QLM_X_RECEIVER, WIN_X, WIN_Y, WIN_W, WIN_H);
        ASSERT_TRUE(receiver_) << "the receiver X client did not come up";
        ASSERT_TRUE(platform::xtest::caps_lock_locked().value_or(true) == false) << "Caps Lock left on";
    }
    void TearDown() override {
        capture::SELECTED_MONITOR.store(-1);
        receiver_.reset();
    }

    // Injects a key tap that ends a batch; returns every line the receiver saw up to it.
    std::vector<std::string> until_sentinel(std::chrono::milliseconds timeout = 30s) {
        inject::inject(input::KeyNamed{"Escape", true});
        inject::inject(input::KeyNamed{"Escape", false});
        return receiver_->read_until([](const std::string& l) { return l.starts_with("key release Escape"); },
                                     timeout);
    }

    // Waits until the server's keymap is the one it started with; every change of it reaches the
    // receiver as a "mapping" line. Lent keycodes are given back some time after the text.
    bool keymap_restored() {
        if (testsupport::keyboard_mapping() == keymap_) return true;
        receiver_->read_until(
            [](const std::string& l) { return l == "mapping" && testsupport::keyboard_mapping() == keymap_; },
            30s);
        return testsupport::keyboard_mapping() == keymap_;
    }

    static std::vector<std::string> only(const std::vector<std::string>& lines, const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }

    void pointer_into_window() {
        // x and y chosen so that the primary's mapping lands at (150, 150), inside the window.
        inject::inject(input::MouseMove{5124, 9111});
        auto p = platform::xtest::pointer_position();
        ASSERT_TRUE(p);
        ASSERT_EQ(p->x, 150);
        ASSERT_EQ(p->y, 150);
    }

    static inline testx::Xvfb* server_ = nullptr;
    static inline std::vector<unsigned long> keymap_; // the server's own, before any injection
    std::unique_ptr<XReceiver> receiver_;
};

} // namespace

TEST_F(InjectX, PointerMovesLandAtTheMappedPositionOnEachMonitor) {
    struct Case {
        std::int32_t selected, x, y;
        int col, row;
    };
    // Monitor 0 is the primary at +0+0, monitor 1 at +1920+0, both 1920x1080.
    const std::vector<Case> cases = {
        {-1, 1000, 1000, 29, 16},
        {-1, 32767, 32767, 959, 539},
        {-1, 0, 0, 0, 0},
        {-1, 65535, 65535, 1919, 1079},
        {1, 0, 0, 1920, 0},
        {1, 65535, 65535, 3839, 1079},
        {1, 32767, 0, 2879, 0},
        {0, 65535, 0, 1919, 0},
        {7, 32767, 32767, 959, 539}, // beyond the list: the primary
        {1, 70000, 100, 3839, 1},    // past the right edge of the root: clamped
        {-1, -100000, -5, 0, 0},
        {1, 2147483647, 2147483647, 3839, 1079}, // far beyond 16-bit coordinates
        {1, 40000, 40000, 1920 + 1171, 658},
    };
    for (const auto& c : cases) {
        capture::SELECTED_MONITOR.store(c.selected);
        inject::inject(input::MouseMove{c.x, c.y});
        const std::string want = "motion " + std::to_string(c.col) + " " + std::to_string(c.row);
        auto lines = receiver_->read_until([&](const std::string& l) { return l == want; }, 30s);
        ASSERT_FALSE(lines.empty()) << want;
        EXPECT_EQ(lines.back(), want) << "selected " << c.selected << " x " << c.x << " y " << c.y;
        auto p = platform::xtest::pointer_position();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->x, c.col);
        EXPECT_EQ(p->y, c.row);
    }
}

TEST_F(InjectX, ButtonsArriveAsLeftRightMiddle) {
    pointer_into_window();
    for (std::uint8_t b : {0, 1, 2, 3, 200}) {
        inject::inject(input::MouseButton{b, true});
        inject::inject(input::MouseButton{b, false});
    }
    auto buttons = only(until_sentinel(), "button ");
    const std::vector<std::string> want = {"button press 1",   "button release 1", "button press 3",
                                           "button release 3", "button press 2",   "button release 2"};
    EXPECT_EQ(buttons, want);
}

TEST_F(InjectX, WheelTurnsBothWaysOneClickPerNotchBounded) {
    pointer_into_window();
    auto count = [](const std::vector<std::string>& lines, const std::string& l) {
        return std::count(lines.begin(), lines.end(), l);
    };
    inject::inject(input::Scroll{1});
    inject::inject(input::Scroll{-3});
    auto lines = until_sentinel();
    EXPECT_EQ(count(lines, "button press 4"), 1);
    EXPECT_EQ(count(lines, "button release 4"), 1);
    EXPECT_EQ(count(lines, "button press 5"), 3);
    EXPECT_EQ(count(lines, "button release 5"), 3);

    inject::inject(input::Scroll{1000000});
    inject::inject(input::Scroll{0});
    lines = until_sentinel();
    EXPECT_EQ(count(lines, "button press 4"), inject::MAX_WHEEL_CLICKS);
    EXPECT_EQ(only(lines, "button ").size(), 2u * inject::MAX_WHEEL_CLICKS);
}

TEST_F(InjectX, EveryNamedKeyArrivesAndOthersDoNothing) {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"Backspace", "BackSpace"}, {"Tab", "Tab"},     {"Enter", "Return"},     {"CapsLock", "Caps_Lock"},
        {"Escape", "Escape"},       {"Space", "space"}, {"End", "End"},          {"Home", "Home"},
        {"ArrowLeft", "Left"},      {"ArrowUp", "Up"},  {"ArrowRight", "Right"}, {"ArrowDown", "Down"},
        {"Delete", "Delete"},
    };
    for (const auto& [name, keysym] : keys) {
        inject::inject(input::KeyNamed{name, true});
        inject::inject(input::KeyNamed{name, false});
        auto lines = receiver_->read_until(
            [&, ks = keysym](const std::string& l) { return l.starts_with("key release " + ks + " "); }, 30s);
        ASSERT_FALSE(lines.empty()) << name;
        EXPECT_TRUE(lines.back().starts_with("key release " + keysym + " ")) << name << ": " << lines.back();
        EXPECT_EQ(only(lines, "key press ").size(), 1u) << name;
        EXPECT_TRUE(only(lines, "key press ").at(0).starts_with("key press " + keysym + " ")) << name;
        if (name == "CapsLock") {
            EXPECT_EQ(platform::xtest::caps_lock_locked().value_or(false), true);
            inject::inject(input::KeyNamed{"CapsLock", true});
            inject::inject(input::KeyNamed{"CapsLock", false});
            EXPECT_EQ(platform::xtest::caps_lock_locked().value_or(true), false);
            receiver_->drain(100ms);
        }
    }
    for (const char* other : {"enter", "Return", "A", ""}) {
        inject::inject(input::KeyNamed{other, true});
        inject::inject(input::KeyNamed{other, false});
    }
    EXPECT_EQ(only(until_sentinel(), "key press ").size(), 1u); // the sentinel alone
}

namespace {

// Latin with accents, Chinese, Devanagari with its vowel signs and virama, an emoji, tab and line feed.
const std::string TEXT = "Ab1 éÉ ß€ 中文 नमस्ते 😀\tz\n";
// What the receiver reads back: Return gives a carriage return.
const std::string SEEN = "Ab1 éÉ ß€ 中文 नमस्ते 😀\tz\r";

} // namespace

TEST_F(InjectX, TextIsTypedExactlyAndTheKeymapRestored) {
    ASSERT_FALSE(keymap_.empty());
    inject::inject(input::Text{TEXT});
    auto lines =
        receiver_->read_until([](const std::string& l) { return l.starts_with("key release Return"); });
    EXPECT_EQ(testsupport::typed_text(lines), SEEN);
    EXPECT_TRUE(keymap_restored());

    // A second batch reuses the same spare keys and still reads right.
    inject::inject(input::Text{"中😀中"});
    inject::inject(input::Text{""}); // nothing at all
    EXPECT_EQ(testsupport::typed_text(until_sentinel()), "中😀中");
}

// A busy application translates each key event long after it was typed, with the keymap the server
// holds by then: a spare keycode remapped or given back too early turns into another character.
TEST_F(InjectX, TextArrivesExactlyAtAReceiverThatTranslatesSlowly) {
    receiver_.reset();
    receiver_ = XReceiver::start(QLM_X_RECEIVER, WIN_X, WIN_Y, WIN_W, WIN_H, 5ms);
    ASSERT_TRUE(receiver_) << "the slow receiver X client did not come up";
    // Forty characters outside the keymap, more than the server's 19 spare keycodes: some are reused.
    const std::string many =
        "一丁丂七丄丅丆万丈三上下丌不与丏丐丑丒专且丕世丗丘丙业丛东丝丞丟丠両丢丣两严並丧";
    const std::vector<std::pair<std::string, std::string>> batches = {
        {TEXT, SEEN},
        {"中😀中", "中😀中"}, // typed again at once
        {many, many},
    };
    for (const auto& [text, seen] : batches) {
        inject::inject(input::Text{text});
        EXPECT_EQ(testsupport::typed_text(until_sentinel(30s)), seen);
    }
    EXPECT_TRUE(keymap_restored());
}

TEST_F(InjectX, TextKeepsItsCaseWithCapsLockOn) {
    inject::inject(input::KeyNamed{"CapsLock", true});
    inject::inject(input::KeyNamed{"CapsLock", false});
    ASSERT_EQ(platform::xtest::caps_lock_locked().value_or(false), true);
    receiver_->drain(100ms);

    inject::inject(input::Text{TEXT});
    auto lines =
        receiver_->read_until([](const std::string& l) { return l.starts_with("key release Return"); });
    EXPECT_EQ(testsupport::typed_text(lines), SEEN);
    EXPECT_EQ(platform::xtest::caps_lock_locked().value_or(false), true); // the user's state is kept

    inject::inject(input::KeyNamed{"CapsLock", true});
    inject::inject(input::KeyNamed{"CapsLock", false});
    EXPECT_EQ(platform::xtest::caps_lock_locked().value_or(true), false);
}

TEST_F(InjectX, TextFromSeveralThreadsNeverInterleaves) {
    const std::string a(40, 'a'), b = "中文中文中文中文中文中文中文中文中文中文";
    std::thread t1([&] { inject::inject(input::Text{a}); });
    std::thread t2([&] { inject::inject(input::Text{b}); });
    t1.join();
    t2.join();
    auto text = testsupport::typed_text(until_sentinel());
    EXPECT_TRUE(text == a + b || text == b + a) << text;
}

namespace {

struct Run {
    int status = -1;
    std::string out;
};

// Runs the application with a scratch data directory; standard output only.
Run run_app(const std::string& env, const std::string& args) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("qlm-testinject-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    std::string cmd = "cd '" + d + "' && " + env + " ProgramData='" + d + "/pd' APPDATA='" + d +
                      "/ad' HOME='" + d + "' timeout 60 '" QLM_APP "' " + args + " 2>/dev/null";
    Run r;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            r.out += buf;
        r.status = ::pclose(p);
    }
    fs::remove_all(dir);
    return r;
}

} // namespace

TEST_F(InjectX, SelfTestCommandReportsMoveAndCapsLockAndRestoresIt) {
    auto r = run_app("", "testinject");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_EQ(r.out, "monitors=2 primary=1920x1080 virtual=3840x1080\n"
                     "expected SetCursorPos -> 959,539\n"
                     "inject(32767,32767) -> cursor 959,539\n"
                     "keyboard CapsLock toggle: 0 -> 1 (WORKS)\n");
    auto lines = until_sentinel();
    auto motion_40 = std::find(lines.begin(), lines.end(), "motion 40 40");
    EXPECT_NE(motion_40, lines.end());
    EXPECT_NE(std::find(motion_40, lines.end(), "motion 959 539"), lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("key press Caps_Lock "); }),
              2);
    EXPECT_EQ(platform::xtest::caps_lock_locked().value_or(true), false);
}

TEST_F(InjectX, SelfTestCommandWithoutADisplayFailsClearly) {
    auto r = run_app("env -u DISPLAY", "testinject");
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.out.find("monitors="), std::string::npos) << r.out;
}

// A program that ends right after a text must not leave its lent keycodes mapped: the next program
// would find them taken and have fewer spare ones to lend. The test runs itself as that program.
TEST(InjectXExit, AProgramThatEndsRightAfterATextGivesItsKeycodesBack) {
    if (std::getenv("QLM_TYPE_THEN_EXIT")) {
        inject::inject(input::Text{"中😀é€ह"});
        std::exit(0);
    }
    testx::Xvfb server(640, 480);
    const auto before = testsupport::keyboard_mapping();
    ASSERT_FALSE(before.empty());
    std::vector<std::string> env_words{"QLM_TYPE_THEN_EXIT=1"};
    for (char** e = environ; *e != nullptr; ++e)
        env_words.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& w : env_words)
        envp.push_back(w.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=InjectXExit.AProgramThatEndsRightAfterATextGivesItsKeycodesBack";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testsupport::keyboard_mapping(), before);
}
