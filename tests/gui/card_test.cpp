// The home card and its header tools: the tables of its rules, and the card itself on a headless ImGui
// context (fixed display, built atlas, scripted mouse and keys, no renderer) against a settings file in
// a scratch folder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <imgui.h>
#include <imgui_internal.h>

#include "card_app.hpp"
#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/card_tools.hpp"
#include "gui/settings_widgets.hpp"
#include "headless.hpp"
#include "support/scratch.hpp"
#include "support/settings_fixture.hpp"

using backend::CallPhase;

namespace {

TEST(CardRules, FormatIdGroupsInThrees) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1 000"},
        {123456, "123 456"},
        {1234567, "1 234 567"},
        {123456789, "123 456 789"},
        {18446744073709551615ull, "18 446 744 073 709 551 615"},
    };
    for (auto [id, want] : cases)
        EXPECT_EQ(gui::format_id(id), want) << id;
}

TEST(CardRules, PartnerTextParses) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {" 123 456 ", 123456},
        {"+123456", 123456},
        {"1 2 3", 123},
        {"12", 12},
        {"\u3000123456", 123456}, // ideographic space
        {"18446744073709551615", 18446744073709551615ull},
        {"-1", std::nullopt},
        {"12a", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1\t2", std::nullopt}, // only U+0020 is removed inside
    };
    for (auto [text, want] : cases)
        EXPECT_EQ(gui::parse_partner(text), want) << '"' << text << '"';
}

TEST(CardRules, RecentListAndSuggestions) {
    std::vector<std::uint64_t> recent{5, 6, 7};
    gui::push_recent(recent, 6);
    EXPECT_EQ(recent, (std::vector<std::uint64_t>{6, 5, 7}));
    recent.clear();
    for (std::uint64_t id = 1; id <= 13; ++id)
        gui::push_recent(recent, id);
    ASSERT_EQ(recent.size(), 12u);
    EXPECT_EQ(recent.front(), 13u);
    EXPECT_EQ(recent.back(), 2u); // the oldest went

    const std::vector<std::uint64_t> demo{123456, 123987, 120044, 129500};
    EXPECT_EQ(gui::suggestions(demo, "12"), demo);
    EXPECT_EQ(gui::suggestions(demo, "123456"), std::vector<std::uint64_t>{});
    EXPECT_EQ(gui::suggestions(demo, "1239"), std::vector<std::uint64_t>{123987});
    EXPECT_EQ(gui::suggestions(demo, ""), std::vector<std::uint64_t>{});
    const std::vector<std::uint64_t> six{121, 122, 123, 124, 125, 126};
    EXPECT_EQ(gui::suggestions(six, "12"), (std::vector<std::uint64_t>{121, 122, 123, 124, 125}));
}

TEST(CardRules, ReceivePercentBarAndCallDuration) {
    struct Case {
        std::uint64_t received, total;
        std::uint32_t percent;
        float bar;
    };
    const Case cases[] = {{0, 0, 0, 0.0f},      {1, 0, 0, 1.0f},   {1, 3, 33, 1.0f / 3},
                          {2, 3, 66, 2.0f / 3}, {5, 4, 125, 1.0f}, {3, 3, 100, 1.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(gui::receive_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
        EXPECT_FLOAT_EQ(gui::receive_fraction(c.received, c.total), c.bar) << c.received << "/" << c.total;
    }
    const std::pair<std::uint64_t, const char*> durations[] = {
        {0, "00:00"}, {59, "00:59"}, {3599, "59:59"}, {3600, "1:00:00"}, {36061, "10:01:01"}};
    for (auto [s, want] : durations)
        EXPECT_EQ(gui::duration_text(s), want) << s;
    const auto now = backend::Clock::now();
    EXPECT_EQ(gui::call_seconds(now + std::chrono::seconds(30), now), 0u);
    EXPECT_EQ(gui::call_seconds(std::nullopt, now), 0u);
    EXPECT_EQ(gui::call_seconds(now - std::chrono::seconds(3600), now), 3600u);
}

TEST(CardRules, FooterStatusTable) {
    i18n::set_lang("en");
    const gui::Rgba red{224, 59, 59, 255}, dot{34, 176, 124, 255};
    struct Case {
        bool connected, controlled;
        std::size_t sessions, waiting;
        const char* text;
        gui::Rgba dot, colour;
    };
    const Case cases[] = {
        {false, false, 0, 0, "Not connected to server", red, red},
        {false, true, 2, 0, "Not connected to server", red, red}, // not connected while sessions exist
        {true, true, 2, 0, "Connected", dot, gui::ACCENT_TEXT},
        {true, false, 2, 0, "controlling 2 remote(s)", dot, gui::ACCENT_TEXT},
        {true, false, 1, 1, "controlling 1 remote(s)", dot, gui::ACCENT_TEXT}, // only the live one counts
        {true, false, 0, 1, "connecting\u2026", dot, gui::ACCENT_TEXT}, // asked, or behind its password
        {true, false, 0, 0, "Ready to connect", dot, gui::ACCENT_TEXT},
    };
    for (const auto& c : cases) {
        const auto st = gui::footer_status(c.connected, c.controlled, c.sessions, c.waiting);
        EXPECT_EQ(st.text, c.text);
        EXPECT_EQ(st.dot, c.dot) << c.text;
        EXPECT_EQ(st.colour, c.colour) << c.text;
    }
}

TEST(CardRules, PlaceholdersAreFilledOnceFromLeftToRight) {
    struct Case {
        const char* tmpl;
        std::vector<std::string> values;
        const char* want;
    };
    const Case cases[] = {
        {"Receiving  {}  \u00b7  {}%", {"x{}y.txt", "50"}, "Receiving  x{}y.txt  \u00b7  50%"},
        {"Receiving  {}  \u00b7  {}%", {"{}", "7"}, "Receiving  {}  \u00b7  7%"},
        {"{} of {}", {"a"}, "a of {}"},
        {"no placeholder", {"a", "b"}, "no placeholder"},
        {"{}{}", {"{}", "{}"}, "{}{}"},
    };
    for (const Case& c : cases) {
        std::string got;
        if (c.values.size() == 1)
            got = gui::fill(c.tmpl, {std::string_view(c.values[0])});
        else
            got = gui::fill(c.tmpl, {std::string_view(c.values[0]), std::string_view(c.values[1])});
        EXPECT_EQ(got, c.want) << c.tmpl;
    }
}

TEST(CardRules, AddCandidateCallButtonAndUpdateDigest) {
    const std::vector<std::uint64_t> favs{654321};
    EXPECT_EQ(gui::add_candidate(favs, "123 456"), 123456u);
    EXPECT_EQ(gui::add_candidate(favs, "1234567"), std::nullopt);
    EXPECT_EQ(gui::add_candidate(favs, "99999"), std::nullopt);
    EXPECT_EQ(gui::add_candidate(favs, "654 321"), std::nullopt);
    EXPECT_EQ(gui::add_candidate({}, ""), std::nullopt);

    EXPECT_EQ(gui::call_click(CallPhase::Idle), gui::CallClick::Start);
    EXPECT_EQ(gui::call_click(CallPhase::Outgoing), gui::CallClick::End);
    EXPECT_EQ(gui::call_click(CallPhase::Ringing), gui::CallClick::Nothing);
    EXPECT_EQ(gui::call_click(CallPhase::Active), gui::CallClick::End);
    EXPECT_TRUE(gui::call_shows_answer(CallPhase::Ringing));
    EXPECT_FALSE(gui::call_shows_answer(CallPhase::Active));
    EXPECT_EQ(gui::call_peer(7, {5, 7}), 7u);
    EXPECT_EQ(gui::call_peer(9, {5, 7}), 5u); // not a partner: the first one
    EXPECT_EQ(gui::call_peer(std::nullopt, {}), std::nullopt);

    const std::string upper(64, 'A');
    EXPECT_EQ(gui::install_digest(upper), std::string(64, 'a'));
    EXPECT_EQ(gui::install_digest(""), std::nullopt);
    EXPECT_EQ(gui::install_digest(std::string(63, 'a')), std::nullopt);
    EXPECT_EQ(gui::install_digest(std::string(63, 'a') + "g"), std::nullopt);
}

class Card : public qlm_test::ScratchPc, protected testgui::AppHarness {
protected:
    void SetUp() override {
        ScratchPc::SetUp();
        i18n::set_lang("en");
        app->card_state.install = [this](std::string url, std::string sha) {
            installs.emplace_back(url, sha);
        };
        snap.connected = true;
    }
    void frame(ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX), bool down = false) {
        ctx.begin(mouse, down);
        app->card_ui(snap, 0, 0, 760, 350);
        ctx.end();
    }
    void click(ImVec2 at) {
        frame(at);
        frame(at, true);
        frame(at);
    }
    settings::Settings on_disk() { return settings::Settings::load(); }
    static backend::SessionView session(std::uint64_t id) {
        backend::SessionView v;
        v.id = id;
        v.frames = std::make_shared<std::atomic<std::uint64_t>>(0);
        v.need_password = std::make_shared<std::atomic<bool>>(false);
        return v;
    }

    static inline const ImVec2 FIELD{500, 138}, CONNECT{571, 202}, STAR{695, 26}, GEAR{731, 26},
        CHAT{659, 26}, CALL{623, 26}, OUTSIDE{200, 300};
    static ImVec2 fav_row(int i) { return ImVec2(560, 69 + 34 * static_cast<float>(i)); }
    static ImVec2 fav_remove(int i) { return ImVec2(689, 69 + 34 * static_cast<float>(i)); }

    testgui::Context ctx;
    gui::Snapshot snap;
    std::vector<std::pair<std::string, std::string>> installs;
};

TEST_F(Card, ConnectMovesTheIdFirstSavesAndSends) {
    edit([](settings::Settings& s) { s.recent_ids = {111111, 123456, 222222}; });
    app->partner_text = " 123 456 ";
    click(CONNECT);
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<backend::cmd::Connect>(cmds[0]));
    EXPECT_EQ(std::get<backend::cmd::Connect>(cmds[0]).id, 123456u);
    EXPECT_EQ(app->partner_text, "");
    const std::vector<std::uint64_t> want{123456, 111111, 222222};
    EXPECT_EQ(shared_settings().recent_ids, want);
    EXPECT_EQ(on_disk().recent_ids, want);

    // Text that is no ID: nothing is sent, nothing saved, the text stays and the card says why.
    const std::pair<const char*, const char*> bad[] = {{"12a", "A partner ID has digits only"},
                                                       {"12 345", "A partner ID has at least 6 digits"}};
    for (const auto& [text, why] : bad) {
        app->partner_text = text;
        click(CONNECT);
        EXPECT_TRUE(sent().empty()) << text;
        EXPECT_EQ(app->partner_text, text);
        EXPECT_EQ(app->card_state.partner_problem, (std::pair<std::string, std::string>{text, why}));
    }
    EXPECT_EQ(on_disk().recent_ids, want);
}

TEST_F(Card, EnterInThePartnerFieldConnects) {
    click(FIELD);
    ImGui::GetIO().AddInputCharactersUTF8("777777");
    frame(FIELD);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = 13;
    io.KeysDown[13] = true;
    frame(FIELD);
    io.KeysDown[13] = false;
    frame(FIELD);
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<backend::cmd::Connect>(cmds[0]).id, 777777u);
    EXPECT_EQ(shared_settings().recent_ids, std::vector<std::uint64_t>{777777});
}

TEST_F(Card, AutocompletePickedByAPress) {
    edit([](settings::Settings& s) { s.recent_ids = {123456, 123987, 120044, 129500}; });
    click(FIELD);
    ImGui::GetIO().AddInputCharactersUTF8("12");
    frame(FIELD);
    frame(FIELD);
    ASSERT_EQ(app->partner_text, "12");
    // Rows of 32 from y 172: the second row is 123987. The press alone picks it.
    const ImVec2 row2(560, 172 + 32 + 16);
    frame(row2);
    frame(row2, true);
    EXPECT_EQ(app->partner_text, "123987");
    frame(row2);
    EXPECT_TRUE(sent().empty()); // a pick sends nothing
}

TEST_F(Card, CopyPutsTheDigitsOnTheClipboardOnlyWhenKnown) {
    auto copy_at = [](std::uint64_t id) {
        const ImVec2 sz = gui::text_size(gui::Family::Bold, 46, gui::format_id(id));
        return ImVec2(32 + sz.x + 14 + 22, 102 + sz.y / 2);
    };
    ImGui::SetClipboardText("before");
    const ImVec2 sz = gui::text_size(gui::Family::Bold, 46, "\u2014 \u2014 \u2014");
    click(ImVec2(32 + sz.x + 14 + 22, 102 + sz.y / 2));
    EXPECT_STREQ(ImGui::GetClipboardText(), "before");
    snap.my_id = 123456789;
    click(copy_at(123456789));
    EXPECT_STREQ(ImGui::GetClipboardText(), "123456789");
    // New ID, 52 further right.
    const ImVec2 c = copy_at(123456789);
    click(ImVec2(c.x + 52, c.y));
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<backend::cmd::NewId>(cmds[0]));
}

TEST_F(Card, FavouritesPopupAddsConnectsRemovesAndCloses) {
    edit([](settings::Settings& s) { s.recent_ids = {42}; });
    click(STAR);
    ASSERT_TRUE(app->favorites_open);

    // Empty list and a six-digit text: the only row is "+ Add".
    app->partner_text = "123 456";
    click(fav_row(0));
    EXPECT_EQ(shared_settings().favorites, std::vector<std::uint64_t>{123456});
    EXPECT_EQ(on_disk().favorites, std::vector<std::uint64_t>{123456});
    EXPECT_TRUE(app->favorites_open);
    // Already a favourite: no "+ Add" any more, a click there on the first row connects instead.
    click(fav_row(0));
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<backend::cmd::Connect>(cmds[0]).id, 123456u);
    EXPECT_FALSE(app->favorites_open);
    EXPECT_EQ(shared_settings().recent_ids, std::vector<std::uint64_t>{42}); // recent unchanged
    EXPECT_EQ(shared_settings().favorites, std::vector<std::uint64_t>{123456});

    // Remove takes every copy and saves.
    edit([](settings::Settings& s) { s.favorites = {5, 123456, 5}; });
    app->partner_text.clear();
    click(STAR);
    click(fav_remove(0));
    EXPECT_EQ(shared_settings().favorites, std::vector<std::uint64_t>{123456});
    EXPECT_EQ(on_disk().favorites, std::vector<std::uint64_t>{123456});
    EXPECT_TRUE(sent().empty());

    // A press outside closes; a press on the star while open closes it once.
    ASSERT_TRUE(app->favorites_open);
    frame(OUTSIDE, true);
    EXPECT_FALSE(app->favorites_open);
    frame(OUTSIDE);
    click(STAR);
    ASSERT_TRUE(app->favorites_open);
    click(STAR);
    EXPECT_FALSE(app->favorites_open);
}

// A tooltip has the theme's padding, lies inside the window and shows over the favourites popup, which
// is a window of its own (the foreground layer would cover every tooltip).
TEST_F(Card, TheStarsTooltipHasPaddingAndShowsOverTheFavouritesPopup) {
    auto host_frame = [&](ImVec2 mouse, bool down) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(760, 350);
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        gui::begin_host_window(760, 350); // as the shell draws every window
        app->card_ui(snap, 0, 0, 760, 350);
        gui::end_host_window();
        ImGui::Render();
    };
    gui::apply_theme("light", nullptr);
    host_frame(STAR, false);
    host_frame(STAR, true);
    for (int i = 0; i < 3; ++i)
        host_frame(STAR, false);
    ASSERT_TRUE(app->favorites_open);

    ImGuiContext& g = *GImGui;
    ImGuiWindow* tip = nullptr;
    for (ImGuiWindow* w : g.Windows)
        if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) tip = w;
    ASSERT_NE(tip, nullptr);
    const ImGuiStyle theme;
    EXPECT_EQ(tip->WindowPadding.x, theme.WindowPadding.x);
    EXPECT_EQ(tip->WindowPadding.y, theme.WindowPadding.y);
    const ImVec2 margin = theme.WindowPadding; // from the window's edge too
    EXPECT_GE(tip->Pos.x, margin.x);
    EXPECT_LE(tip->Pos.x + tip->Size.x, 760 - margin.x);
    EXPECT_LE(tip->Pos.y + tip->Size.y, 350 - margin.y);

    ImGuiWindow* popup = ImGui::FindWindowByName("##favorites");
    ASSERT_NE(popup, nullptr) << "the popup draws into a window of its own";
    const ImDrawData* d = ImGui::GetDrawData();
    int tip_at = -1, popup_at = -1;
    for (int i = 0; i < d->CmdListsCount; ++i) {
        if (d->CmdLists[i] == tip->DrawList) tip_at = i;
        if (d->CmdLists[i] == popup->DrawList) popup_at = i;
    }
    ASSERT_GE(popup_at, 0);
    EXPECT_GT(tip_at, popup_at) << "the tooltip is drawn after the popup";
    EXPECT_EQ(ImGui::GetForegroundDrawList()->VtxBuffer.Size, 0) << "nothing of the popup above the tooltip";
}

TEST_F(Card, CallButtonFollowsThePhase) {
    // No partners: neither chat nor call.
    click(CALL);
    click(CHAT);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(app->chat_open);

    snap.controlled_by = 500;
    snap.sessions.push_back(session(600));
    app->chat_peer = 600;
    struct Case {
        CallPhase phase;
        int want; // variant index, -1 for nothing
    };
    const Case cases[] = {
        {CallPhase::Idle, 13}, {CallPhase::Ringing, -1}, {CallPhase::Outgoing, 16}, {CallPhase::Active, 16}};
    for (const auto& c : cases) {
        snap.call.phase = c.phase;
        snap.call.peer = 600;
        click(CALL);
        auto cmds = sent();
        if (c.want < 0) {
            EXPECT_TRUE(cmds.empty()) << static_cast<int>(c.phase);
            continue;
        }
        ASSERT_EQ(cmds.size(), 1u) << static_cast<int>(c.phase);
        EXPECT_EQ(static_cast<int>(cmds[0].index()), c.want);
        if (c.phase == CallPhase::Idle) {
            EXPECT_EQ(std::get<backend::cmd::StartCall>(cmds[0]).peer, 600u);
        }
    }
    // A chat peer that is no partner: the first partner is called.
    snap.call = {};
    app->chat_peer = 999;
    click(CALL);
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<backend::cmd::StartCall>(cmds[0]).peer, 500u);

    click(CHAT);
    EXPECT_TRUE(app->chat_open);
    click(GEAR);
    EXPECT_TRUE(app->settings_open);
}

TEST_F(Card, UpdateInstallsOnceWithTheLowerCaseDigest) {
    const std::string sha = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    app->update = update::UpdateInfo{"1.0.79", "https://example.invalid/q.msi", sha};
    // Without partners the button sits 12 left of the star.
    const ImVec2 sz = gui::text_size(gui::Family::Bold, 12, "Update Now");
    const ImVec2 at(680 - 12 - (sz.x + 26) / 2, 26);
    click(at);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].first, "https://example.invalid/q.msi");
    EXPECT_EQ(installs[0].second, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_TRUE(app->updating);
    const ImVec2 sz2 = gui::text_size(gui::Family::Bold, 12, "Updating\u2026");
    click(ImVec2(680 - 12 - (sz2.x + 26) / 2, 26));
    EXPECT_EQ(installs.size(), 1u);
}

// The text in `font` that the card drew in one frame.
std::string drawn_in(const ImDrawData* d, gui::Family family, float size) {
    return testgui::utf8(testgui::drawn_code_points(d, gui::font(family, size)));
}

// The install refuses it before any download; the button then says the update cannot be installed,
// and takes no second click.
TEST_F(Card, UpdateWithoutAValidDigestSaysItCannotBeInstalled) {
    app->update = update::UpdateInfo{"1.0.79", "https://example.invalid/q.msi", "not-a-digest"};
    const ImVec2 sz = gui::text_size(gui::Family::Bold, 12, "Update Now");
    click(ImVec2(680 - 12 - (sz.x + 26) / 2, 26));
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].second, "not-a-digest");
    EXPECT_TRUE(app->updating);
    ctx.begin();
    app->card_ui(snap, 0, 0, 760, 350);
    const std::string drawn = drawn_in(ctx.end_rendered(), gui::Family::Bold, 12);
    std::string label(gui::UPDATE_REFUSED);
    std::erase(label, ' '); // a blank draws no glyph
    EXPECT_NE(drawn.find(label), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("Updating"), std::string::npos) << drawn;
    const ImVec2 sz2 = gui::text_size(gui::Family::Bold, 12, gui::UPDATE_REFUSED);
    click(ImVec2(680 - 12 - (sz2.x + 26) / 2, 26));
    EXPECT_EQ(installs.size(), 1u);
}

TEST_F(Card, MovingBlocksAskForFramesAndOutsideTextIsNotAFormat) {
    frame();
    EXPECT_FALSE(app->frame_wanted);
    EXPECT_EQ(app->next_frame_in, gui::IDLE_FRAME);
    snap.receiving = backend::Receiving{"%s%n%x {} report.pdf", 1, 3};
    snap.error = std::string("signaling error [7] %s%n");
    frame(); // a format reading of either text would crash or garble; drawing it as text does neither
    EXPECT_EQ(app->next_frame_in, gui::MOVING_FRAME);
    app->next_frame_in = gui::IDLE_FRAME;
    snap.receiving.reset();
    snap.controlled_by = 123;
    frame();
    EXPECT_EQ(app->next_frame_in, gui::MOVING_FRAME);
    EXPECT_FALSE(app->frame_wanted) << "they move at their own pace, not as fast as frames can go";
}

TEST_F(Card, AReceivedFileNameWithPlaceholdersLeavesThePercentageItsPlace) {
    snap.controlled_by = 123;
    for (const char* name : {"x{}y.txt", "{}", "plain.txt"}) {
        snap.receiving = backend::Receiving{name, 1, 2};
        ctx.begin();
        app->card_ui(snap, 0, 0, 760, 350);
        const std::string drawn = drawn_in(ctx.end_rendered(), gui::Family::Bold, 12.5f);
        EXPECT_NE(drawn.find(std::string("Receiving") + name + "\u00b750%"), std::string::npos) << drawn;
    }
}

TEST_F(Card, AClickAnywhereInThePartnerBoxFocusesTheField) {
    // The box: from (413, 112), 316 x 52.
    for (ImVec2 at :
         {ImVec2(416, 115), ImVec2(726, 161), ImVec2(420, 138), ImVec2(720, 118), ImVec2(571, 162)}) {
        click(at);
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        EXPECT_TRUE(g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) << at.x << "," << at.y;
        click(OUTSIDE);
        EXPECT_EQ(ImGui::GetCurrentContext()->ActiveId, 0u);
    }
}

// Left of the last tool button, the update button would cover the right column's title once the chat
// and call buttons show, or in a language with a long title; it covers neither that title, the left
// one, nor any tool button.
TEST_F(Card, TheUpdateButtonCoversNoTitleAndNoTool) {
    app->update = update::UpdateInfo{"1.0.79", "https://example.invalid/q.msi", std::string(64, 'a')};
    const ImU32 orange = IM_COL32(245, 130, 31, 255);
    for (const auto& lang : i18n::LANGUAGES)
        for (bool partners : {false, true}) {
            SCOPED_TRACE(std::string(lang.code) + (partners ? " with partners" : " alone"));
            i18n::set_lang(lang.code);
            snap.sessions.clear();
            if (partners) snap.sessions.push_back(session(222222));
            ImDrawList* p = ctx.begin();
            app->card_ui(snap, 0, 0, 760, 350);
            ctx.end();
            float lo = 1e9f, hi = -1e9f;
            for (const ImDrawVert& v : p->VtxBuffer)
                if (v.col == orange) {
                    lo = std::min(lo, v.pos.x);
                    hi = std::max(hi, v.pos.x);
                }
            ASSERT_LT(lo, hi) << "no update button drawn";
            const float my_end =
                49 + gui::text_size(gui::Family::Bold, 14, gui::tr(i18n::TextSlot::my_id_label)).x;
            const float title0 = 380 + 50,
                        title1 = title0 + gui::text_size(gui::Family::Bold, 14,
                                                         gui::tr(i18n::TextSlot::connect_to_partner))
                                              .x;
            const float tools0 = partners ? 760 - 152 : 760 - 80;
            EXPECT_TRUE(hi <= title0 || lo >= title1)
                << lo << ".." << hi << " over the title " << title0 << ".." << title1;
            EXPECT_GT(lo, my_end);
            EXPECT_LE(hi, tools0);
        }
    i18n::set_lang("en");
}

// The status line of the footer, like every other table text of the card, is drawn shaped.
TEST_F(Card, TheCardDrawsItsTableTextsShapedInHindiAndBengali) {
    struct State {
        const char* what;
        bool connected;
        std::optional<std::uint64_t> controlled;
        std::size_t sessions;
    };
    const State states[] = {{"not connected", false, std::nullopt, 0},
                            {"controlled", true, 123, 0},
                            {"controlling two", true, std::nullopt, 2},
                            {"ready", true, std::nullopt, 0}};
    for (const char* lang : {"hi", "bn"})
        for (const State& st : states) {
            SCOPED_TRACE(std::string(lang) + " " + st.what);
            i18n::set_lang(lang);
            snap.connected = st.connected;
            snap.controlled_by = st.controlled;
            snap.sessions.clear();
            for (std::size_t i = 0; i < st.sessions; ++i)
                snap.sessions.push_back(session(500000 + i));
            ctx.begin();
            app->card_ui(snap, 0, 0, 760, 350);
            const std::u32string drawn = testgui::drawn_code_points(ctx.end_rendered());
            EXPECT_EQ(std::count_if(drawn.begin(), drawn.end(),
                                    [](char32_t c) { return c >= 0x0900 && c <= 0x09FF; }),
                      0)
                << testgui::utf8(drawn);
        }
    i18n::set_lang("en");
}

} // namespace

// A partner asked for before the service has welcomed this PC (the first second after start, or while
// the service is down) waits for the connection and then goes out; when the connection does not come
// within the wait, nothing goes out and the card says that the service is not reachable.
TEST_F(Card, AConnectBeforeTheServiceIsReachedWaitsForItOrSaysSo) {
    auto line = [&] {
        ctx.begin();
        app->card_ui(snap, 0, 0, 760, 350);
        return drawn_in(ctx.end_rendered(), gui::Family::Semibold, 14);
    };
    using namespace std::chrono_literals;
    const std::string not_connected = "Notconnectedtoserver", connecting = "connecting\u2026";
    struct Case {
        const char* name;
        bool comes_up; // the service welcomes this PC while the connect waits
    };
    for (const Case c : {Case{"the service comes up", true}, Case{"the service stays away", false}}) {
        SCOPED_TRACE(c.name);
        snap.connected = false;
        app->partner_text = "123 456";
        click(CONNECT);
        EXPECT_TRUE(sent().empty()) << "the connect went out before the connection";
        EXPECT_NE(line().find(connecting), std::string::npos);
        if (c.comes_up) {
            snap.connected = true;
            frame();
            auto cmds = sent();
            ASSERT_EQ(cmds.size(), 1u);
            EXPECT_EQ(std::get<backend::cmd::Connect>(cmds[0]).id, 123456u);
            EXPECT_EQ(line().find(not_connected), std::string::npos);
            continue;
        }
        const auto end = std::chrono::steady_clock::now() + 30s;
        std::string drawn;
        while ((drawn = line()).find(not_connected) == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_NE(drawn.find(not_connected), std::string::npos) << drawn;
        // Given up: the connection that comes later sends nothing, and the card's hint is back.
        snap.connected = true;
        frame();
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(line().find(not_connected), std::string::npos);
    }
}
