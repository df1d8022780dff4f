// The settings view, its form rows and the feedback form on a headless ImGui context (fixed display,
// built atlas, scripted mouse and keys, no renderer), with the settings file in a scratch folder.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <imgui.h>
#include <imgui_internal.h>

#include "card_app.hpp"
#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/settings_rules.hpp"
#include "gui/settings_widgets.hpp"
#include "headless.hpp"
#include "support/scratch.hpp"
#include "support/settings_fixture.hpp"
#include "util/utf8.hpp"

namespace {

using settings::Settings;

bool has_colour(ImDrawList* p, ImU32 colour) {
    for (const ImDrawVert& v : p->VtxBuffer)
        if (v.col == colour) return true;
    return false;
}

TEST(FormWidgets, TruncationTable) {
    const std::pair<float, std::int32_t> cases[] = {
        {-0.7f, 0},
        {3.9f, 3},
        {-3.9f, -3},
        {3e10f, std::numeric_limits<std::int32_t>::max()},
        {-3e10f, std::numeric_limits<std::int32_t>::min()},
        {std::nanf(""), 0},
        {std::numeric_limits<float>::infinity(), std::numeric_limits<std::int32_t>::max()},
    };
    for (auto [v, want] : cases)
        EXPECT_EQ(gui::trunc_i32(v), want) << v;
}

class Widgets : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_lang("en"); }
    // One frame with the mouse at `m`; `row` draws the widget.
    ImDrawList* frame(ImVec2 m, bool down, const std::function<void(ImDrawList*)>& row) {
        ImDrawList* p = ctx.begin(m, down);
        row(p);
        ctx.end();
        return p;
    }
    testgui::Context ctx;
};

TEST_F(Widgets, ToggleFlipsAndDrawsTheNewStateInTheClickFrame) {
    bool value = false;
    float end_y = 0;
    auto row = [&](ImDrawList* p) {
        float y = 100;
        gui::toggle_row(p, 40, 500, y, "Start with Windows", value);
        end_y = y;
    };
    const ImVec2 sw(500 - 21, 100 + 23);
    const ImU32 on = gui::packed(gui::SWITCH_ON);
    EXPECT_FALSE(has_colour(frame(sw, false, row), on));
    frame(sw, true, row);
    ImDrawList* p = frame(sw, false, row); // the click lands on the release
    EXPECT_TRUE(value);
    EXPECT_TRUE(has_colour(p, on));
    EXPECT_EQ(end_y, 146);
}

TEST_F(Widgets, SegmentsSplitTheTrackAndAClickAlwaysStores) {
    const std::vector<gui::SegOption> opts{{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}};
    std::string value = "zz"; // matches nothing
    float end_y = 0;
    auto row = [&](ImDrawList* p) {
        float y = 50;
        gui::seg_field(p, 100, 506, y, "", value, opts);
        end_y = y;
    };
    frame(ImVec2(-1, -1), false, row);
    EXPECT_EQ(value, "zz"); // unmatched stays until a click
    EXPECT_EQ(end_y, 100);  // no label: 50 high
    const float w = (506 - 100 - 6) / 4.0f;
    for (int i = 0; i < 4; ++i) {
        // Just inside the segment's left edge (left + 3 + i*w) picks it.
        const ImVec2 at(100 + 3 + static_cast<float>(i) * w + 1, 50 + 17);
        value = "zz";
        frame(at, false, row);
        frame(at, true, row);
        frame(at, false, row);
        EXPECT_EQ(value, opts[static_cast<std::size_t>(i)].first) << i;
    }
    // A labelled row starts its track 26 lower and is 76 high.
    std::string v2 = "a";
    float y = 10;
    ctx.begin();
    gui::seg_field(ImGui::GetWindowDrawList(), 100, 506, y, "Theme", v2, opts);
    ctx.end();
    EXPECT_EQ(y, 86);
}

TEST_F(Widgets, ButtonFieldIsTrueOnlyInTheClickFrame) {
    std::vector<bool> results;
    auto row = [&](ImDrawList* p) {
        float y = 200;
        results.push_back(gui::button_field(p, 40, 500, y, "View diagnostic logs", "Open Logs"));
    };
    const ImVec2 b(500 - 70, 200 + 23);
    frame(b, false, row);
    frame(b, true, row);
    frame(b, false, row);
    frame(b, false, row);
    EXPECT_EQ(results, (std::vector<bool>{false, false, true, false}));
}

TEST_F(Widgets, DeviceComboStoresNamesAndShowsSystemDefault) {
    const std::vector<platform::pulse::Device> devices{{"alsa_input.usb", "USB Microphone"},
                                                       {"alsa_input.pci", "Built-in"}};
    std::string value;
    auto row_with = [&](const std::vector<platform::pulse::Device>& list) {
        return [&, list](ImDrawList* p) {
            float y = 100;
            gui::device_field(p, 40, 600, y, "Microphone", "mic_combo", value, list);
        };
    };
    const ImVec2 combo(600 - 110, 100 + 8 + 10);
    // The list entries: the popup's rows, found from the popup window itself.
    auto choose = [&](const std::vector<platform::pulse::Device>& list, int entry) {
        auto row = row_with(list);
        frame(combo, false, row);
        frame(combo, true, row);
        frame(combo, false, row);
        frame(combo, false, row); // the list is measured in its first frame and placed in the next
        ImGuiContext& g = *GImGui;
        ASSERT_FALSE(g.OpenPopupStack.empty());
        ImGuiWindow* popup = g.OpenPopupStack.back().Window;
        ASSERT_NE(popup, nullptr);
        // Rows evenly spaced from the first one's top to the last one's, in the list's own font.
        const float top = popup->DC.CursorStartPos.y;
        const float pitch =
            list.empty() ? 0 : (popup->DC.CursorPosPrevLine.y - top) / static_cast<float>(list.size());
        const ImVec2 at(popup->Pos.x + 20, top + pitch * static_cast<float>(entry) + 5);
        frame(at, false, row);
        frame(at, true, row);
        frame(at, false, row);
    };
    choose(devices, 1);
    EXPECT_EQ(value, "alsa_input.usb");
    choose(devices, 0);
    EXPECT_EQ(value, ""); // System default
    choose({}, 0);
    EXPECT_EQ(value, ""); // an empty list offers only System default
}

TEST(SettingsRules, MergeKeepsWhatOthersChanged) {
    Settings base;
    Settings edited = base;
    edited.theme = "dark";
    edited.start_with_windows = true;
    Settings shared = base;
    shared.last_feedback_day = 20000; // the feedback thread, meanwhile
    shared.favorites = {123456};      // the favourite toggle, meanwhile
    EXPECT_TRUE(gui::merge_changes(base, edited, shared));
    EXPECT_EQ(shared.theme, "dark");
    EXPECT_TRUE(shared.start_with_windows);
    EXPECT_EQ(shared.last_feedback_day, 20000u);
    EXPECT_EQ(shared.favorites, std::vector<std::uint64_t>{123456});
    Settings untouched = shared;
    EXPECT_FALSE(gui::merge_changes(base, base, shared));
    EXPECT_EQ(shared, untouched);
}

TEST(SettingsRules, ResetKeepsOnlyRecentIds) {
    Settings s;
    s.favorites = {1, 2};
    s.recent_ids = {3, 4};
    s.device_names = {{3, "Office"}};
    s.unattended_password = "secret";
    s.last_feedback_day = 19000;
    s.theme = "dark";
    s.audio_input_device = "mic";
    s.screenshot_dir = "/x";
    s.check_updates = false;
    const Settings r = gui::reset_defaults(s);
    Settings want;
    want.recent_ids = {3, 4};
    EXPECT_EQ(r, want);
}

TEST(SettingsRules, HeightCapAndGrowth) {
    struct Case {
        std::optional<std::string> env;
        std::optional<float> monitor;
        float cap;
    };
    const Case cases[] = {
        {"500", 2000.0f, 500},       {"1200.5", 900.0f, 1200.5f}, {"abc", 2000.0f, 780},
        {"abc", 700.0f, 570},        {"nan", 900.0f, 770},        {"inf", 900.0f, 770},
        {"-5", 900.0f, 770},         {"0", 900.0f, 770},          {std::nullopt, std::nullopt, 770},
        {std::nullopt, 300.0f, 380}, {"", 1000.0f, 780},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(gui::settings_cap(c.env, c.monitor), c.cap) << c.env.value_or("(unset)");
    EXPECT_FLOAT_EQ(gui::next_height(600, 400, 770), 600); // never shrinks
    EXPECT_FLOAT_EQ(gui::next_height(600, 900, 770), 770); // never beyond the cap
    EXPECT_FLOAT_EQ(gui::next_height(600, 700, 500), 500);
    EXPECT_FLOAT_EQ(gui::needed_height(100, 0, 0), 66 + 346 + 72); // the tab column's minimum
    EXPECT_FLOAT_EQ(gui::needed_height(500, 100, 0), 672);
}

TEST(SettingsRules, ScrollBarTable) {
    auto tall = gui::scroll_bar(1000, 400, 5000, 54, 500);
    EXPECT_FLOAT_EQ(tall.largest, 612);
    EXPECT_TRUE(tall.shown);
    EXPECT_FLOAT_EQ(tall.thumb_height, 200);
    EXPECT_FLOAT_EQ(tall.thumb_top, 54 + 300); // a scroll past the end draws the thumb at the end
    auto fits = gui::scroll_bar(300, 400, 0, 54, 500);
    EXPECT_FALSE(fits.shown);
    EXPECT_FLOAT_EQ(fits.largest, 0);
    auto edge = gui::scroll_bar(400, 400, 0, 54, 500); // largest 12: shown
    EXPECT_TRUE(edge.shown);
    auto short_track = gui::scroll_bar(5000, 100, 0, 54, 20);
    EXPECT_FLOAT_EQ(short_track.thumb_height, 20); // as tall as a track below 30
    auto min_thumb = gui::scroll_bar(100000, 400, 0, 54, 500);
    EXPECT_FLOAT_EQ(min_thumb.thumb_height, 30);
}

TEST(SettingsRules, LanguageNamesAndHeadings) {
    EXPECT_EQ(gui::language_name("xx"), "English");
    EXPECT_EQ(gui::language_name("de"), "Deutsch");
    EXPECT_EQ(gui::language_name(""), "English");
    EXPECT_EQ(gui::heading_upper("Stra\u00dfe"), "STRASSE");

    // Every heading slot of every table against the C library's full upper-casing.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    using i18n::TextSlot;
    const TextSlot headings[] = {TextSlot::section_general,     TextSlot::section_security,
                                 TextSlot::section_permissions, TextSlot::section_performance,
                                 TextSlot::section_maintenance, TextSlot::section_voice_call,
                                 TextSlot::section_sounds};
    for (const auto& lang : i18n::LANGUAGES)
        for (TextSlot s : headings) {
            const std::string text = i18n::text(*lang.table, s).utf8();
            std::string want;
            for (std::size_t i = 0; i < text.size();) {
                char32_t cp = 0;
                const std::size_t n = util::utf8_decode_at(text, i, cp);
                ASSERT_GT(n, 0u);
                i += n;
                if (cp == 0xDF) {
                    want += "SS";
                    continue;
                }
                const auto up = static_cast<char32_t>(std::towupper(static_cast<wint_t>(cp)));
                char buf[8];
                std::mbstate_t st{};
                const std::size_t len = std::wcrtomb(buf, static_cast<wchar_t>(up), &st);
                ASSERT_NE(len, static_cast<std::size_t>(-1));
                want.append(buf, len);
            }
            EXPECT_EQ(gui::heading_upper(text), want) << lang.code << " " << i18n::slot_name(s);
        }
    std::setlocale(LC_CTYPE, "C");
}

// The whole view over a scratch settings file, with the platform faked.
class View : public qlm_test::ScratchPc, protected testgui::AppHarness {
protected:
    void SetUp() override {
        ScratchPc::SetUp();
        env.unset("QLM_GUI_SETTINGS_CAP");
        i18n::set_lang("en");
        app->settings_open = true;
        gui::SettingsState& st = app->settings_state;
        st.apply_start_with_windows = [this](bool on) { autostart.push_back(on); };
        st.pick_folder = [this] { return picked; };
        st.open_folder = [this](const std::filesystem::path& p) { opened.push_back(p); };
        st.can_open = [this] { return opener; };
        st.monitor_height = [] { return std::optional<float>(); };
        st.list_devices = [] { return gui::DeviceLists{{{"mic.a", "Mic A"}}, {{"spk.a", "Speaker A"}}}; };
        st.spawn = [this](std::function<void()> body) {
            if (!spawn_ok) return false;
            spawned.push_back(std::move(body));
            return true;
        };
        st.today = [this] { return today; };
    }
    void frame(ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX), bool down = false, float wheel = 0) {
        ImGui::GetIO().MouseWheel = wheel;
        ImGui::GetIO().DisplaySize = ImVec2(760, height);
        ctx.begin_host(mouse, down);
        app->settings_view(0, 0, 760, height);
        ctx.end_host();
    }
    void click(ImVec2 at) {
        frame(at);
        frame(at, true);
        frame(at);
    }
    void run_spawned() {
        auto bodies = std::move(spawned);
        spawned.clear();
        for (auto& b : bodies)
            b();
    }
    static ImVec2 tab(int i) { return ImVec2(100, 66 + 44 * static_cast<float>(i) + 19); }
    // The switch of the n-th toggle row right after a tab's heading.
    static ImVec2 toggle(int n) { return ImVec2(726 - 21, 106 + 46 * static_cast<float>(n) + 23); }

    qlm_test::EnvGuard env;
    testgui::Context ctx;
    float height = 600;
    std::vector<bool> autostart;
    std::optional<std::filesystem::path> picked;
    std::vector<std::filesystem::path> opened;
    std::vector<std::function<void()>> spawned;
    bool spawn_ok = true;
    bool opener = true; // a program to open folders with is there
    std::uint64_t today = 20000;
};

TEST_F(View, ToggleSavesInItsFrameAndAppliesAutostartOncePerChange) {
    frame();
    EXPECT_FALSE(std::filesystem::exists(settings_file())); // no change, no write
    click(toggle(0));
    EXPECT_TRUE(shared_settings().start_with_windows);
    EXPECT_TRUE(Settings::load().start_with_windows);
    EXPECT_EQ(autostart, std::vector<bool>{true});
    std::filesystem::remove(settings_file());
    frame();
    frame();
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    click(toggle(0));
    EXPECT_FALSE(Settings::load().start_with_windows);
    EXPECT_EQ(autostart, (std::vector<bool>{true, false}));
    click(toggle(1)); // another row never calls it
    EXPECT_TRUE(Settings::load().minimize_to_tray);
    EXPECT_EQ(autostart.size(), 2u);
}

TEST_F(View, ThemeSegmentAndLanguageStayAsStored) {
    edit([](Settings& s) { s.language = "xx"; });
    frame();
    EXPECT_EQ(shared_settings().language, "xx");
    // Theme row: after the 2 toggles and 8 points, the label (26) then the track.
    const float track = 106 + 92 + 8 + 26;
    const float w = (726 - 238 - 6) / 3.0f;
    click(ImVec2(238 + 3 + w * 1.5f, track + 17));
    EXPECT_EQ(shared_settings().theme, "dark");
    EXPECT_EQ(Settings::load().theme, "dark");
    EXPECT_EQ(Settings::load().language, "xx");
}

TEST_F(View, TabsCloseAndATabAboveSixShowsMaintenance) {
    click(tab(2));
    EXPECT_EQ(app->settings_tab, 2u);
    click(toggle(0)); // allow_input on the Permissions tab
    EXPECT_FALSE(shared_settings().allow_input);
    app->settings_tab = 9;
    click(toggle(0)); // Maintenance: check_updates
    EXPECT_FALSE(shared_settings().check_updates);
    EXPECT_EQ(app->settings_tab, 9u);
    click(ImVec2(760 - 28, 25));
    EXPECT_FALSE(app->settings_open);
}

TEST_F(View, MaintenanceOpensLogsAndResets) {
    edit([](Settings& s) {
        s.favorites = {1};
        s.recent_ids = {2};
        s.unattended_password = "pw";
        s.theme = "dark";
    });
    app->settings_tab = 6;
    // Rows after the heading: toggle, Open Logs, diagnostics, Reset.
    click(ImVec2(726 - 70, 106 + 46 + 23));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], data_dir());
    click(ImVec2(726 - 70, 106 + 46 * 3 + 23));
    Settings want;
    want.recent_ids = {2};
    EXPECT_EQ(shared_settings(), want);
    EXPECT_EQ(Settings::load(), want);
}

// Without a program to open folders with, Open Logs says where the log is.
TEST_F(View, OpenLogsWithoutAnOpenerSaysWhereTheLogIs) {
    opener = false;
    app->settings_tab = 6;
    click(ImVec2(726 - 70, 106 + 46 + 23));
    EXPECT_TRUE(opened.empty());
    ASSERT_TRUE(app->settings_state.logs_note);
    EXPECT_NE(app->settings_state.logs_note->find((data_dir() / "quillmaren.log").string()),
              std::string::npos)
        << *app->settings_state.logs_note;
}

TEST_F(View, SaveFolderFromThePickerAndDeviceListsOnce) {
    app->settings_tab = 4;
    int lists = 0;
    app->settings_state.list_devices = [&lists] {
        ++lists;
        return gui::DeviceLists{{{"mic.a", "Mic A"}}, {}};
    };
    frame();
    run_spawned();
    frame();
    ASSERT_TRUE(app->audio_devices);
    EXPECT_EQ(app->audio_devices->first.size(), 1u);
    // Save-folder row: heading 30, 2 devices 92, 8, heading 30, 2 toggles 92, 8, heading 30.
    const float row = 106 + 92 + 8 + 30 + 92 + 8 + 30;
    const ImVec2 browse(726 - 39, row + 25);
    click(browse); // cancelled: nothing changes
    EXPECT_EQ(shared_settings().screenshot_dir, "");
    picked = std::filesystem::path("/home/me/Shots");
    click(browse);
    EXPECT_EQ(shared_settings().screenshot_dir, "/home/me/Shots");
    app->settings_tab = 0;
    frame();
    app->settings_tab = 4;
    frame();
    EXPECT_EQ(lists, 1);
    EXPECT_TRUE(spawned.empty());
}

TEST_F(View, ScrollingClampsShowsTheBarAndStopsWhenItFits) {
    height = 300;
    app->settings_tab = 4;
    frame();
    run_spawned();
    app->frame_wanted = false;
    frame(ImVec2(400, 150), false, -100); // a long way down
    EXPECT_GT(app->settings_scroll, 0);
    const float largest = app->settings_scroll;
    frame(ImVec2(400, 150), false, -1);
    EXPECT_FLOAT_EQ(app->settings_scroll, largest); // clamped
    EXPECT_TRUE(app->frame_wanted);
    frame(ImVec2(400, 150), false, 1);
    EXPECT_FLOAT_EQ(app->settings_scroll, largest - gui::WHEEL_STEP);
    // The wheel outside the content area does nothing.
    frame(ImVec2(100, 150), false, 1);
    EXPECT_FLOAT_EQ(app->settings_scroll, largest - gui::WHEEL_STEP);

    // A tab that fits: no scroll and no further frames.
    height = 600;
    click(tab(2));
    app->frame_wanted = false;
    frame(ImVec2(400, 150), false, -3);
    EXPECT_FLOAT_EQ(app->settings_scroll, 0);
    EXPECT_FALSE(app->frame_wanted);
}

// The language combo in the form's colours, not the toolkit's stock button blue, and its list holds all
// eight languages without cutting the last one.
TEST_F(View, TheLanguageComboTakesThePaletteAndListsEveryLanguage) {
    // General: heading, two switches, 8 points, the theme row with its label, then the language row.
    const float row = 106 + 92 + 8 + 76;
    const ImVec2 combo0(726 - 160, row + 8), combo1(726, row + 38);
    ImGuiContext& g = *GImGui;
    const ImU32 stock = ImGui::GetColorU32(ImGuiCol_Button);
    click(ImVec2(combo0.x + 80, combo0.y + 15));
    frame(ImVec2(combo0.x + 80, combo0.y + 15)); // the list is measured in its first frame
    ASSERT_FALSE(g.OpenPopupStack.empty());
    ImGuiWindow* host = ImGui::FindWindowByName("##host");
    ASSERT_NE(host, nullptr);
    bool palette_fill = false;
    for (const ImDrawVert& v : host->DrawList->VtxBuffer) {
        const bool in_box =
            v.pos.x >= combo0.x && v.pos.x <= combo1.x && v.pos.y >= combo0.y && v.pos.y <= combo1.y;
        if (!in_box) continue;
        EXPECT_NE(v.col, stock) << "stock colour at " << v.pos.x << "," << v.pos.y;
        palette_fill = palette_fill || v.col == gui::pal(14) || v.col == gui::pal(5);
    }
    EXPECT_TRUE(palette_fill);
    ImGuiWindow* list = g.OpenPopupStack.back().Window;
    ASSERT_NE(list, nullptr);
    EXPECT_GT(list->ContentSize.y, 8 * 14.0f);
    EXPECT_FLOAT_EQ(list->ScrollMax.y, 0) << "the last language is cut";
    EXPECT_GT(list->WindowPadding.y, 0);
}

// Rows scrolled under the header or lying under the footer are clipped for the pointer as for the eye:
// a click there changes nothing the user cannot see.
TEST_F(View, RowsUnderTheHeaderOrTheFooterTakeNoClick) {
    height = 200; // content 50..148: of the Security tab's switches only the first shows
    app->settings_tab = 1;
    frame();
    click(ImVec2(705, 175)); // the second switch, under the footer
    EXPECT_FALSE(shared_settings().unattended_access);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    click(ImVec2(705, 129)); // the first one, in view
    EXPECT_FALSE(shared_settings().require_approval);
    std::filesystem::remove(settings_file());

    frame(ImVec2(400, 100), false, -100); // scrolled to the end: the third switch lies under the header
    ASSERT_GT(app->settings_scroll, 90);
    const float under_header = 106 + 46 * 2 + 23 - app->settings_scroll;
    ASSERT_LT(under_header, 50);
    ASSERT_GT(under_header, 12);
    click(ImVec2(705, under_header));
    EXPECT_TRUE(shared_settings().notify_on_connect);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(View, HeightGrowsWithinTheCap) {
    env.set("QLM_GUI_SETTINGS_CAP", "300");
    app->settings_state.monitor_height = [] { return std::optional<float>(2000); };
    app->settings_tab = 4; // its content ends at 416: 488 needed
    frame();
    EXPECT_FLOAT_EQ(app->settings_height, 300);
    env.set("QLM_GUI_SETTINGS_CAP", "abc"); // the monitor rule: 780
    frame();
    EXPECT_FLOAT_EQ(app->settings_height, 488);
    app->settings_tab = 2;
    frame();
    EXPECT_FLOAT_EQ(app->settings_height, 488); // never shrinks
    app->settings_state.monitor_height = [] { return std::optional<float>(); };
    env.unset("QLM_GUI_SETTINGS_CAP");
    app->settings_height = 900;
    frame();
    EXPECT_FLOAT_EQ(app->settings_height, 770); // no monitor: 770, and never beyond the cap
}

// The settings password field is 22 high and the feedback subject field 20: a click on their lowest
// points focuses them.
TEST_F(View, ThePasswordAndSubjectFieldsAreAsHighAsTheirBoxesSay) {
    struct Case {
        const char* what;
        std::size_t tab;
        float top, height; // of the field
    };
    // Security: heading 30, three toggles 138, 8, the label 26, then the box with the field 9 in.
    // Help & Feedback: heading 30, the line 26, the categories 50, "Subject" 20, the field 7 in.
    const Case cases[] = {{"password", 1, 76 + 30 + 138 + 8 + 26 + 9, 22},
                          {"subject", 5, 76 + 30 + 26 + 50 + 20 + 7, 20}};
    for (const Case& c : cases)
        for (float dy : {0.5f, c.height - 1.5f}) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(dy));
            app->settings_tab = c.tab;
            frame();
            click(ImVec2(300, c.top + dy));
            const ImGuiContext& g = *ImGui::GetCurrentContext();
            EXPECT_TRUE(g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID);
            click(ImVec2(100, 560)); // the tab column: the field lets go
        }
}

// The device rows' "System default", in the row and in the opened list, is drawn shaped.
TEST_F(View, SystemDefaultIsDrawnShapedInHindiAndBengali) {
    app->settings_tab = 4;
    frame();
    run_spawned();
    frame();
    const ImVec2 combo(726 - 110, 106 + 8 + 10);
    for (const char* lang : {"hi", "bn"}) {
        SCOPED_TRACE(lang);
        i18n::set_lang(lang);
        for (bool open : {false, true}) {
            if (open) {
                frame(combo);
                frame(combo, true);
            }
            ctx.begin(open ? combo : ImVec2(-FLT_MAX, -FLT_MAX));
            app->settings_view(0, 0, 760, height);
            const std::u32string drawn = testgui::drawn_code_points(ctx.end_rendered());
            EXPECT_EQ(std::count_if(drawn.begin(), drawn.end(),
                                    [](char32_t c) { return c >= 0x0900 && c <= 0x09FF; }),
                      0)
                << (open ? "open list: " : "row: ") << testgui::utf8(drawn);
        }
        frame(ImVec2(100, 560));
        frame(ImVec2(100, 560), true);
        frame(ImVec2(100, 560));
    }
    i18n::set_lang("en");
}

} // namespace
