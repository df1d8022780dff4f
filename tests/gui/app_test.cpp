// The application object's start values, the start-up switches, the minimise watcher and the
// update-check gate.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "backend/command.hpp"
#include "gui/app.hpp"
#include "support/scratch.hpp"

using qlm_test::EnvGuard;

namespace {

const char* const SWITCHES[] = {"QLM_GUI_DEMO_AC", "QLM_GUI_SETTINGS", "QLM_GUI_SETTINGS_TAB",
                                "QLM_GUI_SHOT",    "QLM_GUI_CHAT",     "QLM_NO_UPDATE_CHECK"};

struct AppFixture : ::testing::Test {
    void SetUp() override {
        for (const char* s : SWITCHES)
            env.unset(s);
        init.shared = std::make_shared<backend::Guarded<backend::UiShared>>();
        init.settings = std::make_shared<backend::Guarded<settings::Settings>>();
        init.settings->value.theme = "dark";
        auto [tx, rx] = backend::command_channel(io.get_executor());
        init.commands = tx;
        init.commands_rx = rx;
    }
    EnvGuard env;
    boost::asio::io_context io;
    gui::AppInit init;
};

} // namespace

TEST(SettingsTab, OnlyUnsignedDecimalNumbers) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"3", 3},
        {"+3", 3},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"x", std::nullopt},
        {"+", std::nullopt},
        {" 3", std::nullopt},
        {"3 ", std::nullopt},
        {"++3", std::nullopt},
        {"+-3", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(gui::parse_unsigned(text), want) << '"' << text << '"';
}

TEST_F(AppFixture, StartValuesWithoutSwitches) {
    auto app = gui::make_app(init);
    EXPECT_EQ(app->shared, init.shared);
    EXPECT_EQ(app->settings, init.settings);
    EXPECT_TRUE(app->commands);
    EXPECT_EQ(app->partner_text, "");
    EXPECT_FALSE(app->demo_autocomplete);
    EXPECT_FALSE(app->settings_open);
    EXPECT_EQ(app->settings_tab, 0u);
    EXPECT_FALSE(app->shot_path);
    EXPECT_FALSE(app->chat_open);
    EXPECT_EQ(app->applied_theme, "dark"); // the setting, whatever QLM_GUI_THEME says
    EXPECT_EQ(app->fb_category, "feedback");
    EXPECT_FALSE(app->tray);
    EXPECT_FALSE(app->menu_show_id);
    EXPECT_FALSE(app->menu_quit_id);
    EXPECT_EQ(app->frame, 0u);
    EXPECT_TRUE(app->incoming_perms.mouse && app->incoming_perms.keyboard && app->incoming_perms.clipboard &&
                app->incoming_perms.files);
    EXPECT_FALSE(app->first_frame_done);
}

TEST_F(AppFixture, EachSwitchAloneAndTheEmptyValueCountsAsSet) {
    struct Case {
        const char* name;
        const char* value;
        std::function<void(const gui::GuiApp&)> check;
    };
    const Case cases[] = {
        {"QLM_GUI_DEMO_AC", "",
         [](const gui::GuiApp& a) {
             EXPECT_EQ(a.partner_text, "12");
             EXPECT_TRUE(a.demo_autocomplete);
             EXPECT_FALSE(a.settings_open);
         }},
        {"QLM_GUI_SETTINGS", "",
         [](const gui::GuiApp& a) {
             EXPECT_TRUE(a.settings_open);
             EXPECT_EQ(a.partner_text, "");
         }},
        {"QLM_GUI_SETTINGS_TAB", "+3", [](const gui::GuiApp& a) { EXPECT_EQ(a.settings_tab, 3u); }},
        {"QLM_GUI_SETTINGS_TAB", "-1", [](const gui::GuiApp& a) { EXPECT_EQ(a.settings_tab, 0u); }},
        {"QLM_GUI_SHOT", "/tmp/x.png", [](const gui::GuiApp& a) { EXPECT_EQ(a.shot_path, "/tmp/x.png"); }},
        {"QLM_GUI_SHOT", "", [](const gui::GuiApp& a) { EXPECT_EQ(a.shot_path, ""); }},
        {"QLM_GUI_CHAT", "",
         [](const gui::GuiApp& a) {
             EXPECT_TRUE(a.chat_open);
             EXPECT_FALSE(a.shot_path);
         }},
        // Not UTF-8: not set.
        {"QLM_GUI_CHAT", "\xff", [](const gui::GuiApp& a) { EXPECT_FALSE(a.chat_open); }},
    };
    for (const auto& c : cases) {
        EnvGuard one;
        one.set(c.name, c.value);
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        c.check(*gui::make_app(init));
    }
}

TEST(MinimiseWatcher, StepRestoresOnceWhenControlEndsAfterOurMinimise) {
    struct Case {
        const char* what;
        std::vector<bool> samples;
        bool flag;
        int restores;
        bool flag_after;
    };
    const Case cases[] = {
        {"control ends, we had minimised", {true, false}, true, 1, false},
        {"control ends, we had not minimised", {true, false}, false, 0, false},
        {"never controlled", {false, false, false}, true, 0, true},
        {"still controlled", {true, true}, true, 0, true},
        {"control begins", {false, true}, true, 0, true},
        {"ends twice, one minimise", {true, false, true, false}, true, 1, false},
    };
    for (const auto& c : cases) {
        std::atomic<bool> flag{c.flag};
        int restores = 0;
        bool previous = false;
        for (bool now : c.samples)
            gui::watch_step(previous, now, flag, [&] { ++restores; });
        EXPECT_EQ(restores, c.restores) << c.what;
        EXPECT_EQ(flag.load(), c.flag_after) << c.what;
    }
}

// The loop itself on a fake clock: the "backend" changes controlled_by at given times, the watcher
// samples every 200 ms.
TEST(MinimiseWatcher, LoopSamplesEveryPeriodAndMissesAFlickerWithinOne) {
    struct Change {
        int at_ms;
        bool controlled;
    };
    struct Case {
        const char* what;
        std::vector<Change> script;
        int restores;
    };
    const Case cases[] = {
        {"ends at 500 ms", {{100, true}, {500, false}}, 1},
        {"ends and begins again between two samples", {{100, true}, {410, false}, {480, true}}, 0},
        {"begins and ends between two samples", {{410, true}, {480, false}}, 0},
        {"two sessions, the flag set only for the first",
         {{100, true}, {500, false}, {700, true}, {1100, false}},
         1},
    };
    for (const auto& c : cases) {
        auto ui = std::make_shared<backend::Guarded<backend::UiShared>>();
        int now_ms = 0, restores = 0;
        std::vector<int> sleeps;
        gui::WE_MINIMIZED = true;
        gui::minimize_watcher(ui, {[&](std::chrono::milliseconds d) {
                                       sleeps.push_back(static_cast<int>(d.count()));
                                       const int until = now_ms + static_cast<int>(d.count());
                                       for (const Change& ch : c.script)
                                           if (ch.at_ms > now_ms && ch.at_ms <= until) {
                                               std::lock_guard lk(ui->mu);
                                               ui->value.controlled_by = ch.controlled
                                                                             ? std::optional<std::uint64_t>(7)
                                                                             : std::nullopt;
                                           }
                                       now_ms = until;
                                       return now_ms <= 2000;
                                   },
                                   [&] { ++restores; }});
        EXPECT_EQ(restores, c.restores) << c.what;
        EXPECT_EQ(sleeps.front(), 200) << c.what;
    }
    gui::WE_MINIMIZED = false;
}

TEST(UpdateCheck, GatedBySettingAndSwitch) {
    EnvGuard env;
    env.unset("QLM_NO_UPDATE_CHECK");
    EXPECT_TRUE(gui::update_check_allowed(true));
    EXPECT_FALSE(gui::update_check_allowed(false));
    env.set("QLM_NO_UPDATE_CHECK", ""); // the empty value counts as set
    EXPECT_FALSE(gui::update_check_allowed(true));
    EXPECT_FALSE(gui::update_check_allowed(false));
    env.set("QLM_NO_UPDATE_CHECK", "\xfe"); // not UTF-8: not set
    EXPECT_TRUE(gui::update_check_allowed(true));
}
