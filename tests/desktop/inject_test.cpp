// The injection's decisions that need no X server: mapping, wheel, buttons, key names, monitor switch
// and the command hand-off.
#include "desktop/inject.hpp"

#include <mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform/x11/xtest.hpp"
#include "util/log.hpp"

using capture::MonitorRect;

TEST(InjectMapping, MapsOntoTheTargetWithoutClamping) {
    struct Case {
        MonitorRect target;
        std::int32_t x, y;
        std::int64_t col, row;
    };
    const MonitorRect primary{0, 0, 1920, 1080};
    const MonitorRect second{1920, 0, 2560, 1440};
    const std::vector<Case> cases = {
        {primary, 0, 0, 0, 0},
        {primary, 65535, 65535, 1919, 1079},
        {primary, 32767, 32767, 959, 539},
        {second, 0, 0, 1920, 0},
        {second, 65535, 65535, 4479, 1439},
        {primary, 70000, 0, 2049, 0},
        {primary, -100, 0, -2, 0}, // truncated toward zero
        {{0, 0, 1, 1}, 65535, 65535, 0, 0},
        {{-1920, -100, 1920, 1080}, 0, 65535, -1920, 979}, // monitors left of and above the origin
        // The products overflow 32 bits; the result is still exact.
        {{2147483647, 0, 2147483647, 1}, 2147483647, 0, 2147483647 + 2147483646LL * 2147483647 / 65535, 0},
        {primary, -2147483647 - 1, 0, -1919LL * 2147483648LL / 65535, 0},
    };
    for (const auto& c : cases) {
        auto [col, row] = inject::map_to_target(c.target, c.x, c.y);
        EXPECT_EQ(col, c.col) << c.x;
        EXPECT_EQ(row, c.row) << c.y;
    }
}

TEST(InjectMapping, ChoosesTheSelectedMonitorElseThePrimary) {
    const std::vector<MonitorRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
    const MonitorRect primary{0, 0, 1920, 1080};
    EXPECT_EQ(inject::choose_target(-1, monitors, primary), primary);
    EXPECT_EQ(inject::choose_target(0, monitors, primary), monitors[0]);
    EXPECT_EQ(inject::choose_target(1, monitors, primary), monitors[1]);
    EXPECT_EQ(inject::choose_target(2, monitors, primary), primary);
    EXPECT_EQ(inject::choose_target(2147483647, monitors, primary), primary);
    EXPECT_EQ(inject::choose_target(0, {}, primary), primary);
    EXPECT_EQ(inject::choose_target(-1, monitors, MonitorRect{5, 5, 0, -3}), (MonitorRect{5, 5, 1, 1}));
}

TEST(InjectMapping, PrimaryKeepsItsRealOffset) {
    using capture::Monitor;
    const MonitorRect root{0, 0, 3840, 1080};
    const std::vector<Monitor> right_primary = {{"L", 0, 0, 1920, 1080, false},
                                                {"R", 1920, 0, 1920, 1080, true}};
    const std::vector<Monitor> none_primary = {{"A", 100, 0, 800, 600, false}, {"B", 0, 0, 100, 100, false}};
    EXPECT_EQ(inject::primary_rect(right_primary, root), (MonitorRect{1920, 0, 1920, 1080}));
    EXPECT_EQ(inject::primary_rect(none_primary, root), (MonitorRect{100, 0, 800, 600}));
    EXPECT_EQ(inject::primary_rect({}, root), root);
}

TEST(InjectWheel, NotchesFromTheWrappedDeltaAndCapped) {
    struct Case {
        std::int32_t dy, clicks;
    };
    const std::vector<Case> cases = {
        {0, 0},
        {1, 1},
        {-3, -3},
        {100, 100},
        {101, 100},
        {-1000000, -100},
        // 2e7 * 120 wraps below zero in 32 bits, as the peer's platform sees it; still bounded.
        {20000000, -100},
        {2147483647, -1},     // * 120 wraps to -120
        {-2147483647 - 1, 0}, // * 120 wraps to 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(inject::wheel_clicks(c.dy), c.clicks) << c.dy;
}

TEST(InjectKeys, ButtonsAndNamedKeys) {
    EXPECT_EQ(inject::x_button(0), 1u);
    EXPECT_EQ(inject::x_button(1), 3u);
    EXPECT_EQ(inject::x_button(2), 2u);
    EXPECT_EQ(inject::x_button(3), std::nullopt);
    EXPECT_EQ(inject::x_button(255), std::nullopt);

    struct Case {
        const char* name;
        std::uint32_t keysym;
    };
    namespace k = platform::xtest::keysym;
    const std::vector<Case> cases = {
        {"Backspace", k::BACKSPACE},
        {"Tab", k::TAB},
        {"Enter", k::RETURN},
        {"CapsLock", k::CAPS_LOCK},
        {"Escape", k::ESCAPE},
        {"Space", k::SPACE},
        {"End", k::END},
        {"Home", k::HOME},
        {"ArrowLeft", k::LEFT},
        {"ArrowUp", k::UP},
        {"ArrowRight", k::RIGHT},
        {"ArrowDown", k::DOWN},
        {"Delete", k::DELETE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inject::named_keysym(c.name), c.keysym) << c.name;
    for (const char* other : {"enter", "ENTER", "Return", "a", "", "F5", "Shift"})
        EXPECT_EQ(inject::named_keysym(other), std::nullopt) << other;
}

TEST(InjectKeys, KeysymsOfCodePoints) {
    EXPECT_EQ(platform::xtest::keysym_for(U'a'), 0x61u);
    EXPECT_EQ(platform::xtest::keysym_for(U'~'), 0x7eu);
    EXPECT_EQ(platform::xtest::keysym_for(U'\u00e9'), 0xe9u);
    EXPECT_EQ(platform::xtest::keysym_for(U'\u00a0'), 0xa0u);
    EXPECT_EQ(platform::xtest::keysym_for(U'\u007f'), 0x100007fu);
    EXPECT_EQ(platform::xtest::keysym_for(U'\u0085'), 0x1000085u);
    EXPECT_EQ(platform::xtest::keysym_for(U'\u20ac'), 0x10020acu);
    EXPECT_EQ(platform::xtest::keysym_for(U'\U0001F600'), 0x101f600u);
}

TEST(InjectMonitorSwitch, CountsOnlyChanges) {
    capture::SELECTED_MONITOR.store(-1);
    const auto gen = capture::MON_GEN.load();
    inject::inject(input::SwitchMonitor{1});
    EXPECT_EQ(capture::SELECTED_MONITOR.load(), 1);
    EXPECT_EQ(capture::MON_GEN.load(), gen + 1);
    inject::inject(input::SwitchMonitor{1});
    EXPECT_EQ(capture::MON_GEN.load(), gen + 1);
    inject::inject(input::SwitchMonitor{99}); // stored unchecked
    EXPECT_EQ(capture::SELECTED_MONITOR.load(), 99);
    inject::inject(input::SwitchMonitor{-5});
    EXPECT_EQ(capture::SELECTED_MONITOR.load(), -5);
    EXPECT_EQ(capture::MON_GEN.load(), gen + 3);

    capture::MON_GEN.store(0xffffffffu);
    inject::inject(input::SwitchMonitor{0});
    EXPECT_EQ(capture::MON_GEN.load(), 0u); // wraps
    capture::SELECTED_MONITOR.store(-1);
}

TEST(InjectCommand, TrimmedTextGoesToTheLauncherBlankTextNowhere) {
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> started;
    inject::set_command_starter([&](std::string cmd, bool console) {
        std::lock_guard lk(mu);
        started.emplace_back(std::move(cmd), console);
    });
    inject::inject(input::RunCommand{" \t notepad  notes.txt\n\u3000", false});
    inject::inject(input::RunCommand{"   \t\r\n\u00a0\u2003", true});
    inject::inject(input::RunCommand{"", true});
    inject::inject(input::RunCommand{"ipconfig /all", true});
    inject::set_command_starter(nullptr);
    const std::vector<std::pair<std::string, bool>> want = {{"notepad  notes.txt", false},
                                                            {"ipconfig /all", true}};
    EXPECT_EQ(started, want);
}

TEST(InjectMapping, CursorMappingIsLoggedOncePerProcess) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%v");
    auto log = util::logger("quillmaren::inject");
    log->sinks().push_back(sink);
    capture::SELECTED_MONITOR.store(-1);
    inject::target_monitor_rect();
    capture::SELECTED_MONITOR.store(1);
    inject::target_monitor_rect();
    capture::SELECTED_MONITOR.store(-1);
    log->sinks().pop_back();
    const std::string text = out.str();
    EXPECT_EQ(text.find("cursor mapping: selected_monitor=-1 target_rect=("), 0u) << text;
    EXPECT_EQ(text.find("cursor mapping", 1), std::string::npos) << text;
}
