// The remote-screen window's frame on a headless toolkit context: picture uploads and their checks,
// the pointer mapping, the close request, input gating, Escape in full screen, the password card,
// dropped and pasted files, and the toolbar with its Action menu and role-switch dialog.
#include <gtest/gtest.h>

#include <fstream>

#include <imgui_internal.h>

#include "foundation/i18n.hpp"
#include "remote_fixture.hpp"
#include "support/scratch.hpp"

using namespace testremote;
using gui::WinCmd;
using input::MouseMove;

namespace {

bool has(const std::vector<WinCmd>& cmds, WinCmd c) {
    return std::find(cmds.begin(), cmds.end(), c) != cmds.end();
}

} // namespace

TEST(PointerMapping, EdgesCentreAndOutside) {
    const ImVec2 lo(10, 20), hi(110, 220);
    using P = std::optional<std::pair<std::int32_t, std::int32_t>>;
    const std::pair<ImVec2, P> cases[] = {
        {ImVec2(10, 20), P({0, 0})},
        {ImVec2(110, 220), P({65535, 65535})},
        {ImVec2(60, 120), P({32767, 32767})},
        {ImVec2(110, 20), P({65535, 0})},
        {ImVec2(9.9f, 50), P()},
        {ImVec2(110.1f, 50), P()},
        {ImVec2(50, 220.5f), P()},
        {ImVec2(35, 70), P({16383, 16383})},
    };
    for (const auto& [pt, want] : cases)
        EXPECT_EQ(gui::map_pointer(pt, lo, hi), want) << pt.x << "," << pt.y;
    EXPECT_EQ(gui::map_pointer(ImVec2(0, 0), ImVec2(0, 0), ImVec2(0, 50)), P());
}

TEST(Uploadable, SizeChecks) {
    struct Case {
        const char* what;
        RgbaFrame f;
        std::uint32_t max;
        bool ok;
    };
    const Case cases[] = {
        {"exact", picture(4, 3), 16, true},
        {"short buffer", picture(4, 3, 47), 16, false},
        {"long buffer", picture(4, 3, 49), 16, false},
        {"0x0", picture(0, 0, 0), 16, false},
        {"zero height", picture(4, 0, 0), 16, false},
        {"at the limit", picture(16, 1), 16, true},
        {"wider than the GPU takes", picture(17, 1), 16, false},
        {"taller than the GPU takes", picture(1, 17), 16, false},
        {"w*h*4 overflows", picture(0x80000000u, 0x80000000u, 0), 0xFFFFFFFFu, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gui::uploadable(c.f, c.max), c.ok) << c.what;
}

// The squares that changed and no more, as few boxes: what is uploaded and drawn again of a picture.
TEST(ChangedBoxes, CoverTheChangedSquaresInFewBoxes) {
    using B = gui::PixelBox;
    constexpr std::uint32_t W = 10, H = 9, T = 4; // squares cut at both edges
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> changed; // (x, y)
        std::vector<B> boxes;
        std::size_t most = 64;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"the first pixel", {{0, 0}}, {B{0, 0, 4, 4}}},
        {"the last pixel, cut at the edges", {{9, 8}}, {B{8, 8, 10, 9}}},
        {"neighbours in a band make one box", {{1, 1}, {5, 2}}, {B{0, 0, 8, 4}}},
        {"apart in a band make two", {{0, 0}, {9, 3}}, {B{0, 0, 4, 4}, B{8, 0, 10, 4}}},
        {"the same squares below extend it", {{1, 1}, {2, 5}, {3, 8}}, {B{0, 0, 4, 9}}},
        {"two strips of a moved window", {{0, 0}, {8, 0}, {1, 6}, {9, 6}}, {B{0, 0, 4, 8}, B{8, 0, 10, 8}}},
        {"other squares below start a box", {{1, 1}, {5, 1}, {1, 5}}, {B{0, 0, 8, 4}, B{0, 4, 4, 8}}},
        {"a clean band ends a box", {{1, 1}, {1, 8}}, {B{0, 0, 4, 4}, B{0, 8, 4, 9}}},
        {"too many become the one around them", {{0, 0}, {9, 0}, {5, 8}}, {B{0, 0, 10, 9}}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> a(std::size_t{W} * H * 4, 7), b = a;
        for (const auto& [x, y] : c.changed)
            b[(std::size_t{y} * W + x) * 4 + 3] ^= 1; // one channel is enough
        EXPECT_EQ(gui::changed_boxes(a.data(), b.data(), W, H, T, c.most), c.boxes) << c.what;
    }

    // Scattered changes: every changed pixel in exactly one box, and no square of a box unchanged.
    constexpr std::uint32_t RW = 53, RH = 37, RT = 8;
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int round = 0; round < 100; ++round) {
        std::vector<std::uint8_t> a(std::size_t{RW} * RH * 4, 0), b = a;
        std::vector<bool> changed(std::size_t{RW} * RH);
        for (std::uint32_t n = next() % 12; n-- > 0;) {
            const std::uint32_t x = next() % RW, y = next() % RH;
            b[(std::size_t{y} * RW + x) * 4 + next() % 4] = 1;
            changed[std::size_t{y} * RW + x] = true;
        }
        const auto boxes = gui::changed_boxes(a.data(), b.data(), RW, RH, RT);
        std::vector<int> cover(changed.size());
        for (const B& box : boxes)
            for (std::uint32_t y = box.y0; y < box.y1; ++y)
                for (std::uint32_t x = box.x0; x < box.x1; ++x)
                    ++cover[std::size_t{y} * RW + x];
        for (std::size_t i = 0; i < changed.size(); ++i) {
            ASSERT_LE(cover[i], 1) << "round " << round << ": boxes overlap";
            ASSERT_TRUE(!changed[i] || cover[i] == 1) << "round " << round << ": a change outside every box";
        }
        for (const B& box : boxes)
            for (std::uint32_t ty = box.y0; ty < box.y1; ty += RT)
                for (std::uint32_t tx = box.x0; tx < box.x1; tx += RT) {
                    bool any = false;
                    for (std::uint32_t y = ty; y < std::min(ty + RT, RH); ++y)
                        for (std::uint32_t x = tx; x < std::min(tx + RT, RW); ++x)
                            any = any || changed[std::size_t{y} * RW + x];
                    ASSERT_TRUE(any) << "round " << round << ": an unchanged square in a box";
                }
    }
}

TEST_F(RemoteWindow, UploadsOnlyNewPicturesAndSkipsBadOnes) {
    frame(); // empty slot: nothing
    EXPECT_TRUE(gpu->calls.empty());
    EXPECT_FALSE(win().texture);

    view.frame.store(picture(40, 20));
    view.frames->store(1);
    EXPECT_TRUE(frame().content_changed);
    ASSERT_EQ(gpu->calls.size(), 1u);
    EXPECT_EQ(gpu->calls[0].what, "create");
    const std::uintptr_t first = gpu->calls[0].tex;
    EXPECT_EQ(win().tex_size, (std::pair<std::uint32_t, std::uint32_t>{40, 20}));

    EXPECT_FALSE(frame().content_changed); // the counter did not move
    EXPECT_EQ(gpu->calls.size(), 1u);

    // A still screen: the host sends the same picture again, which is neither uploaded nor shown anew.
    for (std::uint64_t again = 0; again < 3; ++again) {
        view.frame.store(picture(40, 20));
        view.frames->store(2);
        EXPECT_FALSE(frame().content_changed);
        EXPECT_EQ(gpu->calls.size(), 1u);
    }

    RgbaFrame moved = picture(40, 20);
    moved.rgba[40 * 20 * 4 - 2] = 0; // the last pixel
    view.frame.store(std::move(moved));
    view.frames->store(3); // same size: in place
    EXPECT_TRUE(frame().content_changed);
    ASSERT_EQ(gpu->calls.size(), 2u);
    EXPECT_EQ(gpu->calls[1].what, "update");
    EXPECT_EQ(gpu->calls[1].tex, first);
    EXPECT_EQ(gpu->calls[1].box, (gui::PixelBox{32, 16, 40, 20})); // only its square goes up

    view.frame.store(picture(10, 6)); // new size: a new texture, the old one released
    view.frames->store(4);
    frame();
    ASSERT_EQ(gpu->calls.size(), 4u);
    EXPECT_EQ(gpu->calls[2].what, "create");
    EXPECT_EQ(gpu->calls[3].what, "release");
    EXPECT_EQ(gpu->calls[3].tex, first);
    const auto texture = win().texture;

    gpu->max = 64;
    std::uint64_t n = 4;
    for (const RgbaFrame& bad : {picture(10, 6, 10 * 6 * 4 - 1), picture(0, 0, 0), picture(65, 2)}) {
        view.frame.store(bad);
        view.frames->store(++n);
        frame();
        EXPECT_EQ(gpu->calls.size(), 4u);
        EXPECT_EQ(win().texture, texture);
        EXPECT_EQ(win().tex_size, (std::pair<std::uint32_t, std::uint32_t>{10, 6}));
    }
}

// Changes far apart go up as boxes of their own, and the kept copy takes every one of them: the same
// picture sent again is then seen as unchanged.
TEST_F(RemoteWindow, ChangesFarApartGoUpAsBoxesOfTheirOwnAndAreAllKept) {
    view.frame.store(picture(64, 48));
    view.frames->store(1);
    frame();
    RgbaFrame changed = picture(64, 48);
    changed.rgba[(2 * 64 + 3) * 4] = 0;   // (3, 2)
    changed.rgba[(40 * 64 + 60) * 4] = 0; // (60, 40)
    for (std::uint64_t n : {2, 3}) {
        view.frame.store(changed);
        view.frames->store(n);
        frame();
    }
    ASSERT_EQ(gpu->calls.size(), 3u) << "the second sending of the same picture went up again";
    EXPECT_EQ(gpu->calls[1].box, (gui::PixelBox{0, 0, 16, 16}));
    EXPECT_EQ(gpu->calls[2].box, (gui::PixelBox{48, 32, 64, 48}));
}

TEST_F(RemoteWindow, PointerMovesOncePerChangeAndAgainAfterLeaving) {
    show_picture();
    frame(ImVec2(0, 0));
    frame(ImVec2(0, 0));
    frame(ImVec2(W, H)); // the closing edges are inside
    frame(ImVec2(W / 2, H / 2 + 100));
    frame(OUTSIDE);
    frame(ImVec2(W / 2, H / 2 + 100)); // re-entering at the same place moves again
    EXPECT_EQ(inputs(sent()),
              (std::vector<input::InputEvent>{MouseMove{0, 0}, MouseMove{65535, 65535},
                                              MouseMove{32767, 48008}, MouseMove{32767, 48008}}));
}

TEST_F(RemoteWindow, CloseRequestSendsOneDisconnectAndDrawsNothing) {
    show_picture();
    frame(PICTURE, false, [](gui::WindowIo& io) {
        io.close_requested = true;
        io.events = {key(SDLK_a, true), text("a")};
    });
    EXPECT_EQ(drawn_vertices, 0);
    const auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<backend::cmd::Disconnect>(cmds[0]).id, PEER);
}

TEST_F(RemoteWindow, InputGating) {
    struct Case {
        const char* what;
        ImVec2 mouse;
        bool dialog, password;
        bool forwarded;
    };
    const Case cases[] = {
        {"over the picture", PICTURE, false, false, true},
        {"over the bar", ImVec2(50, 20), false, false, false},
        {"switch dialog open", PICTURE, true, false, false},
        {"password prompt with a picture", PICTURE, false, true, false},
    };
    for (const auto& c : cases) {
        show_picture();
        app->switch_confirm = c.dialog ? std::optional<std::uint64_t>(PEER) : std::nullopt;
        view.need_password->store(c.password);
        win().last_pos.reset();
        frame(c.mouse, false, [](gui::WindowIo& io) {
            io.events = {button(SDL_BUTTON_LEFT, true), key(SDLK_a, true), text("a"), key(SDLK_TAB, true),
                         wheel(0, 1)};
        });
        EXPECT_EQ(!inputs(sent()).empty(), c.forwarded) << c.what;
    }
}

TEST_F(RemoteWindow, OpenMenuKeepsItsClicksFromTheRemote) {
    show_picture();
    win().menu_open = true;
    frame(menu_row(1), false, [](gui::WindowIo& io) { io.events = {button(SDL_BUTTON_LEFT, true)}; });
    EXPECT_TRUE(inputs(sent()).empty());
}

TEST_F(RemoteWindow, EscapeInFullScreenLeavesItAndOnlyTheReleaseGoesOut) {
    show_picture();
    win().fullscreen = true;
    auto io = frame(PICTURE, false, [](gui::WindowIo& io) { io.events = {key(SDLK_ESCAPE, true)}; });
    EXPECT_TRUE(has(io.commands, WinCmd::LeaveFullscreen));
    EXPECT_FALSE(win().fullscreen);
    frame(PICTURE, false, [](gui::WindowIo& io) { io.events = {key(SDLK_ESCAPE, false)}; });
    auto got = inputs(sent());
    std::erase_if(got, [](const auto& e) { return std::holds_alternative<MouseMove>(e); });
    EXPECT_EQ(got, (std::vector<input::InputEvent>{input::KeyNamed{"Escape", false}}));

    // Outside full screen both go.
    io = frame(PICTURE, false, [](gui::WindowIo& io) {
        io.events = {key(SDLK_ESCAPE, true), key(SDLK_ESCAPE, false)};
    });
    EXPECT_FALSE(has(io.commands, WinCmd::LeaveFullscreen));
    EXPECT_EQ(inputs(sent()), (std::vector<input::InputEvent>{input::KeyNamed{"Escape", true},
                                                              input::KeyNamed{"Escape", false}}));
}

TEST_F(RemoteWindow, PasswordSubmittedByButtonOrEnter) {
    view.need_password->store(true);
    app->pw_input[PEER] = "hunter2";
    // The Connect button: from (22,104) to (308,144) inside the 330x156 card centred in the window.
    const ImVec2 ok(W / 2, H / 2 - 78 + 124);
    frame(); // the card came, and its field takes the keyboard
    click(ok);
    auto pw = only<backend::cmd::SubmitPassword>(sent());
    ASSERT_EQ(pw.size(), 1u);
    EXPECT_EQ(pw[0].id, PEER);
    EXPECT_EQ(pw[0].password, "hunter2");
    EXPECT_FALSE(app->pw_input.count(PEER));

    // Typing into the field, then Enter: the field loses focus in the frame of the key press.
    ImGuiIO& g = ImGui::GetIO();
    g.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    const ImVec2 field(W / 2, H / 2 - 78 + 74);
    click(field);
    g.AddInputCharactersUTF8("s3cr3t");
    frame(field);
    g.KeysDown[SDL_SCANCODE_RETURN] = true;
    frame(field, false, [](gui::WindowIo& io) { io.events = {key(SDLK_RETURN, true)}; });
    g.KeysDown[SDL_SCANCODE_RETURN] = false;
    pw = only<backend::cmd::SubmitPassword>(sent());
    ASSERT_EQ(pw.size(), 1u);
    EXPECT_EQ(pw[0].password, "s3cr3t");
    EXPECT_FALSE(app->pw_input.count(PEER));
    EXPECT_TRUE(inputs(sent()).empty()); // nothing of it reached the host as input
}

// The card takes the keyboard when it comes, and again when it comes back after the host refused the
// password: the next try is typed without a click, and Enter sends it.
TEST_F(RemoteWindow, TheCardTakesTheKeyboardWhenItComesAndAgainAfterARefusal) {
    ImGuiIO& g = ImGui::GetIO();
    g.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    const auto type_and_enter = [&](const char* password) {
        g.AddInputCharactersUTF8(password);
        frame();
        g.KeysDown[SDL_SCANCODE_RETURN] = true;
        frame(OUTSIDE, false, [](gui::WindowIo& io) { io.events = {key(SDLK_RETURN, true)}; });
        g.KeysDown[SDL_SCANCODE_RETURN] = false;
        frame();
        return only<backend::cmd::SubmitPassword>(sent());
    };
    view.need_password->store(true);
    frame();
    frame(); // the focus lands in the frame after the card came
    auto pw = type_and_enter("first");
    ASSERT_EQ(pw.size(), 1u);
    EXPECT_EQ(pw[0].password, "first");

    // The session clears its flag, the host refuses and ends it: the card comes back.
    view.need_password->store(false);
    frame();
    view.live = false;
    view.refusal = backend::Refusal::WrongPassword;
    frame();
    frame();
    pw = type_and_enter("second");
    ASSERT_EQ(pw.size(), 1u) << "the field that asked again took no keys";
    EXPECT_EQ(pw[0].password, "second");
}

TEST_F(RemoteWindow, DroppedAndPastedFiles) {
    qlm_test::ScratchDir dir;
    std::ofstream(dir / "a") << "a";
    std::ofstream(dir / "b") << "b";
    std::filesystem::create_directory(dir / "d");
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), d = (dir / "d").string();
    show_picture();

    frame(PICTURE, false, [&](gui::WindowIo& io) { io.dropped_files = {a, d, b}; });
    auto files = only<backend::cmd::SendFiles>(sent());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].from_clipboard);
    EXPECT_EQ(files[0].id, PEER);
    EXPECT_EQ(files[0].paths, (std::vector<std::string>{a, b}));
    EXPECT_EQ(toast(), "Sending 2 file(s) \u2014 1 folder(s) skipped");
    EXPECT_NEAR(win().toast_until - ImGui::GetTime(), 4, 0.1);

    // A drop and a paste in one frame: both go, the paste's toast shows; the V press is consumed.
    clipboard = {b};
    frame(PICTURE, false, [&](gui::WindowIo& io) {
        io.dropped_files = {d};
        io.events = {key(SDLK_v, true, KMOD_LCTRL), key(SDLK_HOME, true)};
    });
    auto cmds = sent();
    files = only<backend::cmd::SendFiles>(cmds);
    ASSERT_EQ(files.size(), 1u); // the folder-only drop sends nothing
    EXPECT_TRUE(files[0].from_clipboard);
    EXPECT_EQ(files[0].paths, (std::vector<std::string>{b}));
    EXPECT_EQ(toast(), "Pasting 1 file(s) \u2014 placing on the remote's clipboard");
    EXPECT_NEAR(win().toast_until - ImGui::GetTime(), 5, 0.1);

    // A clipboard without a file list: nothing happens, the press stays in the frame's events.
    clipboard.clear();
    win().toast.reset();
    auto io = frame(PICTURE, false, [](gui::WindowIo& io) { io.events = {key(SDLK_v, true, KMOD_LCTRL)}; });
    EXPECT_TRUE(only<backend::cmd::SendFiles>(sent()).empty());
    EXPECT_FALSE(toast());
    EXPECT_TRUE(gui::has_paste_press(io.events));

    // Not live, or asking for a password: files are not handled.
    for (const auto& [live, password] : {std::pair{false, false}, std::pair{true, true}}) {
        view.live = live;
        view.need_password->store(password);
        clipboard = {a};
        frame(PICTURE, false, [&](gui::WindowIo& io) {
            io.dropped_files = {a};
            io.events = {key(SDLK_v, true, KMOD_LCTRL)};
        });
        EXPECT_TRUE(only<backend::cmd::SendFiles>(sent()).empty()) << live << password;
    }
}

TEST_F(RemoteWindow, DropHintFollowsTheDrag) {
    show_picture();
    frame(PICTURE, false, [](gui::WindowIo& io) { io.drag_over = true; });
    EXPECT_TRUE(win().drag_over);
    frame(PICTURE);
    EXPECT_TRUE(win().drag_over);
    frame(PICTURE, false, [](gui::WindowIo& io) { io.drag_over = false; });
    EXPECT_FALSE(win().drag_over);
}

// --- toolbar and menu ---------------------------------------------------------------------------

TEST_F(RemoteWindow, MonitorRows) {
    height = 1000; // room for sixteen rows below the header
    struct Case {
        const char* what;
        std::optional<std::int64_t> monitors;
        int rows; // of the submenu; 0: no Switch Monitor row
    };
    const Case cases[] = {
        {"one monitor", 1, 0}, {"no meta yet", std::nullopt, 0},
        {"three", 3, 3},       {"a hostile count", 4'000'000'000, 16},
        {"negative", -5, 0},
    };
    // The submenu starts at the header's top, 3 points right of the 220-point menu.
    const auto sub_row = [](int j) { return ImVec2(375, 45 + 4 + 60 + 4 + 30.0f * j + 15); };
    for (const auto& c : cases) {
        with_ui([&](backend::UiShared& u) {
            u.peers.clear();
            if (c.monitors) u.peers[PEER].monitors = *c.monitors;
        });
        show_picture();
        win().menu_open = true;
        win().monitor = -1;
        frame(menu_row(2)); // the header, when there is one
        if (c.rows == 0) {
            EXPECT_EQ(win().submenu, 0) << c.what; // row 2 is "Show Remote Cursor" here
            continue;
        }
        ASSERT_EQ(win().submenu, 1) << c.what;
        EXPECT_EQ(win().monitor, -1) << c.what; // nothing checked before a choice
        // One past the last row: outside the panel, a press there only closes the menu.
        frame(sub_row(c.rows));
        click(sub_row(c.rows));
        EXPECT_FALSE(win().menu_open) << c.what;
        for (const auto& e : inputs(sent()))
            EXPECT_FALSE(std::holds_alternative<input::SwitchMonitor>(e)) << c.what;
        // The last row is there.
        win().menu_open = true;
        frame(menu_row(2));
        click(sub_row(c.rows - 1));
        const auto got = inputs(sent());
        ASSERT_FALSE(got.empty()) << c.what;
        EXPECT_EQ(got.back(), input::InputEvent(input::SwitchMonitor{c.rows - 1})) << c.what;
    }

    // Three monitors: the second row.
    with_ui([&](backend::UiShared& u) { u.peers[PEER].monitors = 3; });
    win().menu_open = true;
    frame(menu_row(2));
    click(sub_row(1));
    EXPECT_EQ(inputs(sent()).back(), input::InputEvent(input::SwitchMonitor{1}));
    EXPECT_EQ(win().monitor, 1);
    EXPECT_EQ(toast(), "Switched to Monitor 2");
    EXPECT_NEAR(win().toast_until - ImGui::GetTime(), 3, 0.1);
    EXPECT_FALSE(win().menu_open);
}

TEST_F(RemoteWindow, TheSubmenuNeverHasMoreRowsThanSixteen) {
    gui::RemoteWin w;
    w.submenu = 1;
    gui::RemoteFrame f;
    f.win = gui::Rect{ImVec2(0, 0), ImVec2(W, 2000)};
    f.bar = gui::Rect{ImVec2(47, 8), ImVec2(513, 44)};
    f.action = gui::Rect{ImVec2(57, 13), ImVec2(157, 39)};
    f.monitors = gui::menu_monitors(4'000'000'000);
    const gui::MenuLayout m = gui::menu_layout(w, f);
    ASSERT_TRUE(m.sub);
    EXPECT_EQ(m.sub->max.y - m.sub->min.y, 30 * 16 + 8);
    // A low window moves the panel up, but never above the bar.
    f.win.max.y = 300;
    const gui::MenuLayout low = gui::menu_layout(w, f);
    EXPECT_EQ(low.sub->min.y, f.bar.min.y);
}

TEST_F(RemoteWindow, CallButton) {
    using backend::CallPhase;
    struct Case {
        const char* what;
        std::optional<std::uint64_t> peer;
        CallPhase phase;
        bool end_face;
        const char* sends; // "start", "end" or ""
    };
    const Case cases[] = {
        {"idle", std::nullopt, CallPhase::Idle, false, "start"},
        {"outgoing to this peer", PEER, CallPhase::Outgoing, true, "end"},
        {"active with this peer", PEER, CallPhase::Active, true, "end"},
        {"ringing from this peer", PEER, CallPhase::Ringing, false, ""},
        {"active with another", 99, CallPhase::Active, false, ""},
        {"outgoing to another", 99, CallPhase::Outgoing, false, ""},
    };
    for (const auto& c : cases) {
        with_ui([&](backend::UiShared& u) { u.call = backend::CallState{c.peer, std::nullopt, c.phase}; });
        click(CALL);
        const auto cmds = sent();
        const auto starts = only<backend::cmd::StartCall>(cmds);
        const auto ends = only<backend::cmd::EndCall>(cmds);
        EXPECT_EQ(starts.size(), std::string(c.sends) == "start" ? 1u : 0u) << c.what;
        EXPECT_EQ(ends.size(), std::string(c.sends) == "end" ? 1u : 0u) << c.what;
        if (!starts.empty()) {
            EXPECT_EQ(starts[0].peer, PEER);
        }
    }
}

TEST_F(RemoteWindow, MenuTogglesStayOpenAndOutsidePressesClose) {
    show_picture();
    click(ACTION);
    EXPECT_TRUE(win().menu_open);
    // Four rows without a second monitor: 2 is Show Remote Cursor, 3 is Listen to Remote Sound.
    click(menu_row(2));
    EXPECT_TRUE(win().show_cursor);
    EXPECT_TRUE(win().menu_open);
    click(menu_row(3));
    click(menu_row(3));
    EXPECT_FALSE(win().listen);
    EXPECT_TRUE(win().menu_open);
    auto audio = only<backend::cmd::RemoteAudio>(sent());
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_TRUE(audio[0].listen);
    EXPECT_FALSE(audio[1].listen);
    EXPECT_EQ(audio[0].id, PEER);

    // A press on another toolbar button closes the menu, and that button still acts.
    click(FULLSCREEN);
    EXPECT_FALSE(win().menu_open);
    EXPECT_TRUE(win().fullscreen);
    EXPECT_NEAR(win().fs_hint_until - ImGui::GetTime(), 3.5, 0.1);

    // A press over the picture closes it too; the Action button toggles.
    click(ACTION);
    EXPECT_TRUE(win().menu_open);
    frame(PICTURE, true);
    EXPECT_FALSE(win().menu_open);
    EXPECT_EQ(win().submenu, 0);
    frame(PICTURE);
    click(ACTION);
    click(ACTION);
    EXPECT_FALSE(win().menu_open);

    // Disconnect in full screen: full screen left, exactly one Disconnect.
    sent();
    auto io = frame(DISCONNECT);
    frame(DISCONNECT, true);
    io = frame(DISCONNECT);
    EXPECT_TRUE(has(io.commands, WinCmd::LeaveFullscreen));
    EXPECT_FALSE(win().fullscreen);
    EXPECT_EQ(only<backend::cmd::Disconnect>(sent()).size(), 1u);
}

TEST_F(RemoteWindow, MenuRowsScreenshotAndSwitchControl) {
    show_picture(5, 4);
    click(ACTION);
    click(menu_row(0));
    EXPECT_FALSE(win().menu_open);
    ASSERT_TRUE(toast());
    EXPECT_EQ(*toast(), "Screenshot saved to " +
                            (root_ / "home" / "Desktop" / "Quillmaren 621 115 1700000000.png").string());
    EXPECT_NEAR(win().toast_until - ImGui::GetTime(), 5, 0.1);

    click(ACTION);
    click(menu_row(1));
    EXPECT_EQ(app->switch_confirm, PEER);
    EXPECT_FALSE(win().menu_open);
    // The dialog: Cancel left of the centre, Switch right, 16 points above the card's bottom.
    const float button_y = H / 2 + 98 - 16 - 18;
    click(ImVec2(W / 2 - 8 - 64, button_y));
    EXPECT_FALSE(app->switch_confirm);
    EXPECT_TRUE(only<backend::cmd::Switch>(sent()).empty());
    app->switch_confirm = PEER;
    click(ImVec2(W / 2 + 8 + 64, button_y));
    EXPECT_FALSE(app->switch_confirm);
    const auto sw = only<backend::cmd::Switch>(sent());
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].id, PEER);
    EXPECT_EQ(toast(), "Switching control\u2026");
}

TEST_F(RemoteWindow, FavouriteToggleIsSaved) {
    const auto favourites = [&] {
        std::lock_guard lk(app->settings->mu);
        return app->settings->value.favorites;
    };
    const auto saved = [&] { return read(settings_file()).value_or(""); };
    {
        std::lock_guard lk(app->settings->mu);
        app->settings->value.favorites = {1, PEER, 2};
    }
    click(FAV); // remove
    EXPECT_EQ(favourites(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(toast(), "Removed from favorites");
    EXPECT_EQ(settings::Settings::load().favorites, (std::vector<std::uint64_t>{1, 2})) << saved();
    click(FAV); // add again: at the end
    EXPECT_EQ(favourites(), (std::vector<std::uint64_t>{1, 2, PEER}));
    EXPECT_EQ(toast(), "Added to favorites");
    EXPECT_NEAR(win().toast_until - ImGui::GetTime(), 3, 0.1);
    EXPECT_EQ(settings::Settings::load().favorites, (std::vector<std::uint64_t>{1, 2, PEER}));
    click(FAV);
    click(FAV);
    EXPECT_EQ(favourites(), (std::vector<std::uint64_t>{1, 2, PEER}));
}

TEST_F(RemoteWindow, ChatFoldAndTab) {
    click(CHAT);
    EXPECT_TRUE(app->chat_open);
    EXPECT_EQ(app->chat_peer, PEER);
    EXPECT_EQ(restores, 1);
    click(FOLD);
    EXPECT_TRUE(win().bar_collapsed);
    click(ACTION); // the bar is gone: nothing there now
    EXPECT_FALSE(win().menu_open);
    click(ImVec2(W / 2, 8));
    EXPECT_FALSE(win().bar_collapsed);
}

// The host may ask for a password while a frame runs: the keys and text of that frame stay here.
TEST_F(RemoteWindow, AKeyboardBlockThatTurnsOnWithinTheFrameHoldsKeysAndText) {
    show_picture();
    // The frame asks for the clipboard's files after it read the flag; the request comes meanwhile.
    app->remote_deps.clipboard_files = [this] {
        view.need_password->store(true);
        return std::vector<std::string>{};
    };
    frame(PICTURE, false, [](gui::WindowIo& io) {
        io.events = {key(SDLK_v, true, KMOD_LCTRL), text("x"), key(SDLK_RETURN, true),
                     key(SDLK_RETURN, false)};
    });
    auto got = inputs(sent());
    std::erase_if(got, [](const auto& e) { return std::holds_alternative<MouseMove>(e); });
    EXPECT_EQ(got, std::vector<input::InputEvent>{});
}

// The password field is 258 x 22: a click on its lowest points focuses it.
TEST_F(RemoteWindow, ThePasswordFieldIsTwentyTwoHigh) {
    view.need_password->store(true);
    const float top = H / 2 - 78 + 54 + 9, left = W / 2 - 165 + 22 + 14;
    for (float dy : {1.0f, 11.0f, 20.5f}) {
        click(ImVec2(left + 200, top + dy));
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        EXPECT_TRUE(g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID)
            << "a click " << dy << " below its top";
        click(ImVec2(10, H - 10)); // away from the card: the field lets go
        EXPECT_EQ(ImGui::GetCurrentContext()->ActiveId, 0u);
    }
}

// Every table text of the window, its toolbar and their tooltips reaches the screen shaped: in Hindi
// and Bengali no raw Devanagari or Bengali code point is drawn, and shaped glyphs are.
TEST_F(RemoteWindow, TableTextsAreDrawnShapedInHindiAndBengali) {
    using backend::CallPhase;
    struct Case {
        const char* what;
        float width;
        bool live, password, picture, collapsed;
        CallPhase phase;
        ImVec2 mouse;
    };
    const Case cases[] = {
        {"waiting for the accept, with the title", 1180, false, false, false, false, CallPhase::Idle,
         OUTSIDE},
        {"loading the screen", 1180, true, false, false, false, CallPhase::Idle, OUTSIDE},
        {"password card", 1180, true, true, false, false, CallPhase::Idle, OUTSIDE},
        {"picture with the bar", 1180, true, false, true, false, CallPhase::Idle, OUTSIDE},
        {"call tooltip", W, true, false, true, false, CallPhase::Idle, CALL},
        {"end-call tooltip", W, true, false, true, false, CallPhase::Active, CALL},
        {"folded bar's tab tooltip", W, true, false, true, true, CallPhase::Idle, ImVec2(W / 2, 8)},
    };
    for (const char* lang : {"hi", "bn"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(lang) + ": " + c.what);
            i18n::set_lang(lang);
            app->remotes.clear();
            width = c.width;
            height = 800;
            view.live = c.live;
            view.need_password->store(c.password);
            if (c.picture) show_picture();
            win().bar_collapsed = c.collapsed;
            with_ui([&](backend::UiShared& u) { u.call = backend::CallState{PEER, std::nullopt, c.phase}; });
            frame(c.mouse);
            frame(c.mouse);
            const std::u32string drawn = testgui::drawn_code_points(ImGui::GetDrawData());
            const auto raw = std::count_if(drawn.begin(), drawn.end(),
                                           [](char32_t cp) { return cp >= 0x0900 && cp <= 0x09FF; });
            const auto spelt = std::count_if(drawn.begin(), drawn.end(),
                                             [](char32_t cp) { return cp >= 0xE000 && cp <= 0xF8FF; });
            EXPECT_EQ(raw, 0) << testgui::utf8(drawn);
            EXPECT_GT(spelt, 0);
        }
    i18n::set_lang("en");
}
