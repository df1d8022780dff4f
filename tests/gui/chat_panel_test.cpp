// The chat panel on a headless frame: what a send takes of the input, Enter, partner chips with their
// unread dots, per-partner drafts, peer text that looks like a format, and the window too narrow for it.
#include <gtest/gtest.h>

#include <cfloat>
#include <tuple>

#include <imgui_internal.h>

#include "ask_harness.hpp"
#include "gui/chat.hpp"
#include "gui/remote.hpp"
#include "support/scratch.hpp"

namespace {

using asktest::Harness;

constexpr float W = 1100, H = 350, X0 = 760;
constexpr std::uint64_t A = 111111, B = 222222;
const ImVec2 FIELD(850, 318), SEND(1058, 318);
constexpr ImU32 RED = IM_COL32(224, 59, 59, 255);

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

TEST(ChatSendRules, TrimsCutsByCharactersAndBytesAtABoundaryAndSendsNothingBlank) {
    struct Case {
        const char* what;
        std::string input;
        std::optional<std::string> want;
    };
    const std::string cjk = "\xe4\xb8\xad";       // 3 bytes
    const std::string e_acute = "\xc3\xa9";       // 2 bytes
    const std::string emoji = "\xf0\x9f\x98\x80"; // 4 bytes
    const Case cases[] = {
        {"spaces around a word", "  hi  ", "hi"},
        {"only spaces", "   ", std::nullopt},
        {"nothing", "", std::nullopt},
        {"no-break spaces and tabs around", "\xc2\xa0\thi\t\xc2\xa0", "hi"},
        {"inner spaces stay", " a  b ", "a  b"},
        {"5,000 ASCII characters", repeat("x", 5000), repeat("x", 4000)},
        {"exactly 4,000", repeat("x", 4000), repeat("x", 4000)},
        {"3,000 CJK characters: at most 4,000 bytes", repeat(cjk, 3000), repeat(cjk, 1333)},
        {"2,001 two-byte characters", repeat(e_acute, 2001), repeat(e_acute, 2000)},
        {"1,001 four-byte characters", repeat(emoji, 1001), repeat(emoji, 1000)},
        {"a three-byte character across the byte limit", repeat("x", 3998) + cjk, repeat("x", 3998)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = gui::chat_text_to_send(c.input);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(*got, *c.want);
        EXPECT_LE(got->size(), gui::CHAT_MAX_BYTES);
        EXPECT_LE(chars(*got), gui::CHAT_MAX_CHARS);
    }
}

TEST(ChatSendRules, TheFirstPlaceholderTakesTheValueAsIs) {
    EXPECT_EQ(gui::fill_first("Chat with {}", "%s%n {} 1"), "Chat with %s%n {} 1");
    EXPECT_EQ(gui::fill_first("{} and {}", "x"), "x and {}");
    EXPECT_EQ(gui::fill_first("none", "x"), "none");
}

class ChatPanel : public Harness {
protected:
    void SetUp() override {
        Harness::SetUp();
        app->chat_open = true;
    }
    std::function<void()> panel(std::vector<std::uint64_t> partners) {
        return [this, partners] { app->chat_window(partners, X0, 0, W, H); };
    }
    void draw(std::vector<std::uint64_t> partners, ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX)) {
        frame(W, H, mouse, false, panel(std::move(partners)));
    }
    void type(const std::vector<std::uint64_t>& partners, const char* text) {
        ImGui::GetIO().AddInputCharactersUTF8(text);
        draw(partners, FIELD);
    }
    // One frame with a key held down that was up before.
    void press(int key, const std::vector<std::uint64_t>& partners, bool* still_pressed = nullptr) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[key] = true;
        frame(W, H, FIELD, false, [&] {
            app->chat_window(partners, X0, 0, W, H);
            if (still_pressed) *still_pressed = ImGui::IsKeyPressed(key);
        });
        io.KeysDown[key] = false;
        draw(partners, FIELD);
    }
    std::vector<backend::cmd::Chat> chats() {
        std::vector<backend::cmd::Chat> out;
        for (auto& c : sent())
            if (auto* m = std::get_if<backend::cmd::Chat>(&c)) out.push_back(*m);
        return out;
    }
    // The middle of partner chip `i` of `partners` (every chip fits in the strip).
    static ImVec2 chip(const std::vector<std::uint64_t>& partners, std::size_t i) {
        float x = X0 + 10;
        for (std::size_t k = 0;; ++k) {
            const std::string label = gui::format_id(partners[k]);
            const float w =
                gui::font(gui::Family::Bold, 12)->CalcTextSizeA(12, FLT_MAX, 0, label.c_str()).x + 22;
            if (k == i) return ImVec2(x + w / 2, 63);
            x += w + 6;
        }
    }
    // Vertices of the last frame's main list in the red of the unread dot, inside the strip.
    static int red_in_strip() {
        int n = 0;
        const ImDrawData* d = ImGui::GetDrawData();
        for (int i = 0; i < d->CmdListsCount; ++i)
            for (const ImDrawVert& v : d->CmdLists[i]->VtxBuffer)
                n += v.col == RED && v.pos.y >= 46 && v.pos.y <= 80;
        return n;
    }
};

TEST_F(ChatPanel, TheSendButtonSendsTheTrimmedLineAndEmptiesTheInputWhileBlankInputStays) {
    app->chat_input[A] = "  hi  ";
    app->frame_wanted = false;
    click(W, H, SEND, panel({A}));
    auto got = chats();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].peer, A);
    EXPECT_EQ(got[0].text, "hi");
    EXPECT_EQ(app->chat_input[A], "");
    EXPECT_TRUE(app->frame_wanted) << "a send asks for the next frame at once";

    app->chat_input[A] = "   ";
    click(W, H, SEND, panel({A}));
    EXPECT_TRUE(chats().empty());
    EXPECT_EQ(app->chat_input[A], "   ");
}

TEST_F(ChatPanel, EnterSendsKeepsTheFocusInTheFieldAndNoLaterWidgetSeesThePress) {
    // Enter on a blank line sends nothing, and the press is the field's all the same: no other widget
    // sees it, the field keeps the keyboard and the frame asks to be drawn again.
    app->chat_input[A] = "  ";
    click(W, H, FIELD, panel({A}));
    bool seen_after = false;
    app->frame_wanted = false;
    press(ENTER, {A}, &seen_after);
    EXPECT_TRUE(chats().empty());
    EXPECT_FALSE(seen_after);
    EXPECT_TRUE(app->frame_wanted);
    type({A}, "x");
    EXPECT_EQ(app->chat_input[A], "  x") << "the field lost the keyboard";

    for (int key : {ENTER, KEYPAD_ENTER}) {
        SCOPED_TRACE(key == ENTER ? "Enter" : "keypad Enter");
        app->chat_input[A].clear();
        click(W, H, FIELD, panel({A}));
        type({A}, "hello");
        press(key, {A}, &seen_after);
        auto got = chats();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, "hello");
        EXPECT_EQ(app->chat_input[A], "");
        EXPECT_FALSE(seen_after);
        // No click in between: the field still has the keyboard, and the next Enter sends again.
        type({A}, "next");
        EXPECT_EQ(app->chat_input[A], "next");
        press(key, {A});
        got = chats();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, "next");
    }
}

TEST_F(ChatPanel, ChipsShowWithTwoPartnersSwitchFromTheNextFrameAndMarkUnreadOthers) {
    // One partner: no strip, so the place of a second chip does nothing.
    app->chat_peer = 999; // gone: the first partner takes its place
    click(W, H, chip({A, B}, 1), panel({A}));
    EXPECT_EQ(app->chat_peer, A);

    with_ui([](backend::UiShared& u) {
        u.chats[A] = log_of({line("a1", false)});
        u.chats[A].unread = 1;
        u.chats[B] = log_of({line("b1", false), line("b2", false)});
        u.chats[B].unread = 2;
    });
    draw({A, B});
    EXPECT_EQ(gui::GuiApp::chat_unread(app->shared, A), 0u); // on display, so read
    EXPECT_EQ(gui::GuiApp::chat_unread(app->shared, B), 2u);
    EXPECT_GT(red_in_strip(), 0) << "B has unread lines and shows a dot";

    click(W, H, chip({A, B}, 1), panel({A, B}));
    EXPECT_EQ(app->chat_peer, B);
    draw({A, B});
    EXPECT_EQ(gui::GuiApp::chat_unread(app->shared, B), 0u);
    EXPECT_EQ(red_in_strip(), 0) << "A has nothing unread";
}

TEST_F(ChatPanel, TextTypedForOnePartnerSurvivesSwitchingAway) {
    const std::vector<std::uint64_t> both{A, B};
    click(W, H, FIELD, panel(both));
    type(both, "draft for A");
    click(W, H, chip(both, 1), panel(both));
    draw(both);
    EXPECT_EQ(app->chat_peer, B);
    click(W, H, chip(both, 0), panel(both));
    draw(both);
    EXPECT_EQ(app->chat_peer, A);
    EXPECT_EQ(app->chat_input[A], "draft for A");
    EXPECT_EQ(app->chat_input[B], "");
}

TEST_F(ChatPanel, PeerTextThatLooksLikeAFormatIsDrawnAsItIs) {
    const std::string nasty = "%s%n%x%p%s%s%s%n";
    with_ui([&](backend::UiShared& u) { u.chats[A] = log_of({line(nasty, false), line(nasty, true)}); });
    draw({A});
    // Each character is one glyph: a format would have printed something else, or crashed.
    const auto percents = 2 * std::count(nasty.begin(), nasty.end(), '%');
    long quads = 0;
    const ImDrawData* d = ImGui::GetDrawData();
    const ImFont* f = gui::font(gui::Family::Semibold, 13.5f);
    const ImFontGlyph* percent = f->FindGlyph('%');
    for (int i = 0; i < d->CmdListsCount; ++i)
        for (const ImDrawVert& v : d->CmdLists[i]->VtxBuffer)
            quads += v.uv.x == percent->U0 && v.uv.y == percent->V0;
    EXPECT_EQ(quads, percents) << "every % drawn as a % of its own";
}

// A line in seven scripts, received and typed: the first frame may draw characters the atlas lacks as
// the fallback "?", the rebuild between frames adds them, and from the next frame on none is a "?".
TEST_F(ChatPanel, EveryScriptOfAPeerIsDrawnFromTheFrameAfterItFirstShows) {
    const std::string line_text = "Привет Ελληνικά שלום 你好世界 こんにちは 안녕";
    with_ui([&](backend::UiShared& u) {
        u.chats[A] = log_of({this->line(line_text, false), this->line(line_text, true)});
    });
    app->chat_input[A] = "שלום 안녕";
    draw({A});
    gui::refresh_fonts(testgui::default_atlas());
    draw({A});
    for (const auto& [family, size, what] : {std::tuple{gui::Family::Semibold, 13.5f, "bubbles"},
                                             std::tuple{gui::Family::Semibold, 14.0f, "input"}}) {
        const std::u32string drawn =
            testgui::drawn_code_points(ImGui::GetDrawData(), gui::font(family, size));
        EXPECT_EQ(drawn.find(U'?'), std::u32string::npos) << what << ": " << testgui::utf8(drawn);
        EXPECT_NE(drawn.find(U'안'), std::u32string::npos) << what;
    }
    const std::u32string bubbles =
        testgui::drawn_code_points(ImGui::GetDrawData(), gui::font(gui::Family::Semibold, 13.5f));
    EXPECT_NE(bubbles.find(U"Привет"), std::u32string::npos);
    EXPECT_NE(bubbles.find(U"你好世界"), std::u32string::npos);
    testgui::reset_default_fonts();
}

// Once the list shows its scroll bar, the own bubbles end left of it, whole.
TEST_F(ChatPanel, OwnBubblesEndLeftOfTheScrollBar) {
    std::vector<backend::ChatMsg> lines;
    for (int i = 0; i < 12; ++i)
        lines.push_back(line(i % 2 ? "three" : "a line of the partner", i % 2 == 1));
    with_ui([&](backend::UiShared& u) { u.chats[A] = log_of(lines); });
    draw({A});
    draw({A});
    // The list's child window, its scroll bar, and the own bubbles' fill in it.
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(w->Name).find("chatscroll") != std::string_view::npos) list = w;
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->ScrollbarY) << "the conversation should need a scroll bar";
    const float bar_left = list->InnerRect.Max.x;
    float right = -1;
    for (const ImDrawVert& v : list->DrawList->VtxBuffer)
        if (v.col == IM_COL32(43, 191, 134, 255)) right = std::max(right, v.pos.x);
    EXPECT_GT(right, bar_left - 2);
    EXPECT_LE(right, bar_left + 0.5f) << "the bubbles reach under the scroll bar";
}

// A press in the list and a drag move the conversation with the pointer.
TEST_F(ChatPanel, DraggingTheListScrollsIt) {
    std::vector<backend::ChatMsg> lines;
    for (int i = 0; i < 16; ++i)
        lines.push_back(line("line " + std::to_string(i), i % 2 == 1));
    with_ui([&](backend::UiShared& u) { u.chats[A] = log_of(lines); });
    const ImVec2 at(900, 150);
    for (int i = 0; i < 3; ++i) // a scroll asked for in one frame is made in the next
        frame(W, H, at, false, panel({A}));
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(w->Name).find("chatscroll") != std::string_view::npos) list = w;
    ASSERT_NE(list, nullptr);
    const float end = list->Scroll.y;
    ASSERT_EQ(end, list->ScrollMax.y) << "opens at the end of the conversation";
    ASSERT_GT(end, 100);
    frame(W, H, at, true, panel({A}));
    for (float dy = 10; dy <= 80; dy += 10)
        frame(W, H, ImVec2(at.x, at.y + dy), true, panel({A}));
    frame(W, H, ImVec2(at.x, at.y + 80), false, panel({A}));
    draw({A});
    EXPECT_NEAR(list->Scroll.y, end - 80, 3) << "the content follows the pointer down";
    // Left there: new frames do not jump back to the end.
    draw({A});
    EXPECT_NEAR(list->Scroll.y, end - 80, 3);
}

// The panel copies only what came since its last frame, keeps no more than the log does, and starts
// again when a log starts again under the same partner.
TEST_F(ChatPanel, TheViewTakesOnlyNewLinesAndAtMostTheHistory) {
    gui::ChatView view;
    with_ui([&](backend::UiShared& u) { u.chats[A] = log_of({line("a", false), line("b", true)}); });
    gui::GuiApp::chat_take(app->shared, A, view);
    ASSERT_EQ(view.lines.size(), 2u);
    view.lines[0].msg.text = "read before"; // a second look must not copy it again
    with_ui([&](backend::UiShared& u) {
        for (std::size_t i = 0; i < 2 * backend::CHAT_HISTORY + 5; ++i)
            u.chats[A].push(line(std::to_string(i), false));
    });
    gui::GuiApp::chat_take(app->shared, A, view);
    ASSERT_EQ(view.lines.size(), backend::CHAT_HISTORY);
    EXPECT_EQ(view.lines.back().msg.text, std::to_string(2 * backend::CHAT_HISTORY + 4));
    EXPECT_EQ(view.lines.front().msg.text, std::to_string(backend::CHAT_HISTORY + 5));

    view = {};
    with_ui([&](backend::UiShared& u) { u.chats[A] = log_of({line("a", false), line("b", true)}); });
    gui::GuiApp::chat_take(app->shared, A, view);
    view.lines[0].msg.text = "read before";
    gui::GuiApp::chat_take(app->shared, A, view);
    EXPECT_EQ(view.lines[0].msg.text, "read before");
    with_ui([&](backend::UiShared& u) { u.chats[A] = log_of({line("new log", false)}); });
    gui::GuiApp::chat_take(app->shared, A, view);
    ASSERT_EQ(view.lines.size(), 1u);
    EXPECT_EQ(view.lines[0].msg.text, "new log");
}

// A full history draws only the bubbles in view: as many as a short conversation that fills the list.
TEST_F(ChatPanel, AFullHistoryDrawsOnlyTheBubblesInView) {
    const auto own_vertices = [&](std::size_t lines) {
        std::vector<backend::ChatMsg> v;
        for (std::size_t i = 0; i < lines; ++i)
            v.push_back(line("own-line-" + std::to_string(i), true));
        with_ui([&](backend::UiShared& u) { u.chats[A] = log_of(v); });
        app->chat_views.clear();
        for (int i = 0; i < 3; ++i) // at the end from the second frame on
            draw({A});
        int n = 0;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (std::string_view(w->Name).find("chatscroll") != std::string_view::npos)
                for (const ImDrawVert& vx : w->DrawList->VtxBuffer)
                    n += vx.col == IM_COL32(43, 191, 134, 255);
        return n;
    };
    const int some = own_vertices(30);
    ASSERT_GT(some, 0);
    EXPECT_LE(own_vertices(backend::CHAT_HISTORY), some + some / 4);
    // ...and the last line is among them.
    const std::u32string drawn =
        testgui::drawn_code_points(ImGui::GetDrawData(), gui::font(gui::Family::Semibold, 13.5f));
    EXPECT_NE(drawn.find(U"own-line-999"), std::u32string::npos);
}

// A fast typist goes on in the very frame after the one of Enter (and of a blank Enter): nothing of it
// is lost.
TEST_F(ChatPanel, TypingGoesOnInTheFrameAfterEnter) {
    click(W, H, FIELD, panel({A}));
    ImGuiIO& io = ImGui::GetIO();
    // Enter, then in the next frames what the typist typed meanwhile.
    auto enter_then = [&](const char* first, const char* rest) {
        io.KeysDown[ENTER] = true;
        draw({A}, FIELD);
        io.KeysDown[ENTER] = false;
        io.AddInputCharactersUTF8(first);
        draw({A}, FIELD);
        io.AddInputCharactersUTF8(rest);
        draw({A}, FIELD);
    };
    type({A}, "two");
    enter_then("t", "hree");
    EXPECT_EQ(app->chat_input[A], "three") << "after a send";
    enter_then("", "");
    enter_then("f", "our"); // a blank Enter first
    EXPECT_EQ(app->chat_input[A], "four") << "after a blank Enter";
    auto got = chats();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "two");
    EXPECT_EQ(got[1].text, "three");
}

class ChatInFrame : public ChatPanel {};

TEST_F(ChatInFrame, AWindowStill760WideDrawsNoPanel) {
    qlm_test::EnvGuard env;
    for (const char* v : {"QLM_GUI_DEMO_CALL", "QLM_GUI_SETTINGS_TAB2", "QLM_GUI_THEME", "QLM_GUI_LANG"})
        env.unset(v);
    with_ui([](backend::UiShared& u) { u.controlled_by = A; });
    asktest::FakeToolkit tk;
    auto one = [&](float w) {
        gui::WindowIo io;
        io.width = w;
        io.height = H;
        io.minimized = true;
        frame(w, H, ImVec2(-FLT_MAX, -FLT_MAX), false, [&] {
            --app->frame; // the frame counts itself
            app->ui(tk, io);
        });
    };
    app->chat_open = true;
    one(760);
    EXPECT_FALSE(app->chat_input.contains(A)) << "the panel ran in a window too narrow for it";
    one(1100);
    EXPECT_TRUE(app->chat_input.contains(A));
}

} // namespace
