// A key pressed and released before the window's next frame still reaches ImGui as a press: the
// shell lets the frame see the key down and hands the release to the frame after it. The same for a
// mouse button and the moves between its press and release.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <SDL.h>
#include <imgui.h>

#include "gui/run.hpp"
#include "gui/shell.hpp"

namespace {

SDL_Event key(Uint32 type, std::uint32_t window, SDL_Scancode code, Uint16 mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = type;
    e.key.windowID = window;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = code;
    e.key.keysym.sym = SDL_GetKeyFromScancode(code);
    e.key.keysym.mod = mod;
    return e;
}

struct Key {
    Uint32 type;
    SDL_Scancode code;
    Uint16 mod = KMOD_NONE;
    int y = 0; // of a mouse event (type SDL_MOUSEMOTION or a button's), left button, x 100
};

SDL_Event event(const Key& k, std::uint32_t window) {
    if (k.type != SDL_MOUSEMOTION && k.type != SDL_MOUSEBUTTONDOWN && k.type != SDL_MOUSEBUTTONUP)
        return key(k.type, window, k.code, k.mod);
    SDL_Event e{};
    e.type = k.type;
    if (k.type == SDL_MOUSEMOTION) {
        e.motion.windowID = window;
        e.motion.x = 100;
        e.motion.y = k.y;
    } else {
        e.button.windowID = window;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = k.type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.x = 100;
        e.button.y = k.y;
    }
    return e;
}

// Runs `frames` frames of a real main window; the keys arrive together after the first, as from a fast
// hand while a frame is slow. `probe` reads the toolkit's input at the start of each frame.
void run_frames(const std::vector<Key>& keys, int frames, const std::function<void(const ImGuiIO&)>& probe) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/run-in-env";
    auto shell = gui::Shell::open(gui::main_window_spec(gui::load_icon()), "Tallowmere.Quillmaren");
    ASSERT_TRUE(shell) << shell.error().chain();
    int n = 0;
    auto done = (*shell)->run([&](gui::Shell&) -> gui::Shell::Frame {
        return [&](gui::Toolkit& tk, gui::WindowIo& io) {
            ++n;
            probe(ImGui::GetIO());
            if (n == 1) {
                const std::uint32_t id = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
                for (const Key& k : keys) {
                    SDL_Event e = event(k, id);
                    SDL_PushEvent(&e);
                }
            }
            if (n == frames) io.commands.push_back(gui::WinCmd::Close);
            tk.request_repaint(std::chrono::milliseconds(0));
        };
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(n, frames);
    shell->reset();
}

} // namespace

TEST(ShellKeys, ATapWithinOneFrameIsSeenDownThenUp) {
    std::vector<int> enter_down, a_down; // per frame
    run_frames({{SDL_KEYDOWN, SDL_SCANCODE_RETURN},
                {SDL_KEYUP, SDL_SCANCODE_RETURN},
                {SDL_KEYDOWN, SDL_SCANCODE_A},
                {SDL_KEYUP, SDL_SCANCODE_A}},
               8, [&](const ImGuiIO& im) {
                   enter_down.push_back(im.KeysDown[SDL_SCANCODE_RETURN]);
                   a_down.push_back(im.KeysDown[SDL_SCANCODE_A]);
               });
    // Frame 2 sees Return down; its release and the second tap follow one frame at a time.
    EXPECT_EQ(enter_down, (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a_down, (std::vector<int>{0, 0, 1, 0, 0, 0, 0, 0}));
}

// Ctrl+V from a hand quicker than the frame: Ctrl is let go before the frame that sees V down handles
// it, and that frame still sees Ctrl held with V, as the keys came.
TEST(ShellKeys, AShortcutKeepsItsModifiersWhenTheFrameComesLate) {
    std::vector<int> v_down, ctrl; // per frame
    run_frames({{SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_LCTRL},
                {SDL_KEYDOWN, SDL_SCANCODE_V, KMOD_LCTRL},
                {SDL_KEYUP, SDL_SCANCODE_V, KMOD_LCTRL},
                {SDL_KEYUP, SDL_SCANCODE_LCTRL, KMOD_NONE}},
               6, [&](const ImGuiIO& im) {
                   v_down.push_back(im.KeysDown[SDL_SCANCODE_V]);
                   ctrl.push_back(im.KeyCtrl);
               });
    EXPECT_EQ(v_down, (std::vector<int>{0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(ctrl, (std::vector<int>{0, 1, 0, 0, 0, 0})) << "V came with Ctrl held";
}

// A drag quicker than the frame: the press, the moves and the release come together. The press is seen
// where it happened, the moves with the button held, and the release after them, so the drag covers
// the whole way.
TEST(ShellKeys, ADragWithinOneFrameIsSeenPressedMovedAndReleased) {
    std::vector<std::pair<int, int>> seen; // per frame: left button down, pointer y
    run_frames(
        {{SDL_MOUSEMOTION, {}, KMOD_NONE, 50},
         {SDL_MOUSEBUTTONDOWN, {}, KMOD_NONE, 50},
         {SDL_MOUSEMOTION, {}, KMOD_NONE, 60},
         {SDL_MOUSEMOTION, {}, KMOD_NONE, 110},
         {SDL_MOUSEBUTTONUP, {}, KMOD_NONE, 110}},
        7, [&](const ImGuiIO& im) { seen.emplace_back(im.MouseDown[0], static_cast<int>(im.MousePos.y)); });
    const auto press = std::find_if(seen.begin(), seen.end(), [](const auto& f) { return f.first == 1; });
    ASSERT_LE(press - seen.begin(), 4) << "no frame saw the button down";
    EXPECT_EQ(press[0], (std::pair{1, 50})) << "the press, where it happened";
    EXPECT_EQ(press[1], (std::pair{1, 110})) << "the moves, with the button held";
    EXPECT_EQ(press[2], (std::pair{0, 110})) << "the release";
}
