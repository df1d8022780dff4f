// A key pressed and released before the window's next frame still reaches ImGui as a press: the
// shell lets the frame see the key down and hands the release to the frame after it.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>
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

} // namespace

TEST(ShellKeys, ATapWithinOneFrameIsSeenDownThenUp) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/run-in-env";
    auto shell = gui::Shell::open(gui::main_window_spec(gui::load_icon()), "Tallowmere.Quillmaren");
    ASSERT_TRUE(shell) << shell.error().chain();
    int frames = 0;
    std::vector<int> enter_down, a_down; // per frame
    auto done = (*shell)->run([&](gui::Shell&) -> gui::Shell::Frame {
        return [&](gui::Toolkit& tk, gui::WindowIo& io) {
            ++frames;
            const ImGuiIO& im = ImGui::GetIO();
            enter_down.push_back(im.KeysDown[SDL_SCANCODE_RETURN]);
            a_down.push_back(im.KeysDown[SDL_SCANCODE_A]);
            if (frames == 1) {
                // Two taps that arrive together, as from a fast hand while a frame is slow.
                const std::uint32_t id = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
                for (auto [type, code] :
                     {std::pair{SDL_KEYDOWN, SDL_SCANCODE_RETURN}, std::pair{SDL_KEYUP, SDL_SCANCODE_RETURN},
                      std::pair{SDL_KEYDOWN, SDL_SCANCODE_A}, std::pair{SDL_KEYUP, SDL_SCANCODE_A}}) {
                    SDL_Event e = key(type, id, code);
                    SDL_PushEvent(&e);
                }
            }
            if (frames == 8) io.commands.push_back(gui::WinCmd::Close);
            tk.request_repaint(std::chrono::milliseconds(0));
        };
    });
    EXPECT_TRUE(done);
    ASSERT_EQ(frames, 8);
    // Frame 2 sees Return down; its release and the second tap follow one frame at a time.
    EXPECT_EQ(enter_down, (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a_down, (std::vector<int>{0, 0, 1, 0, 0, 0, 0, 0}));
    shell->reset();
}

// Ctrl+V from a hand quicker than the frame: Ctrl is let go before the frame that sees V down handles
// it, and that frame still sees Ctrl held with V, as the keys came.
TEST(ShellKeys, AShortcutKeepsItsModifiersWhenTheFrameComesLate) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/run-in-env";
    auto shell = gui::Shell::open(gui::main_window_spec(gui::load_icon()), "Tallowmere.Quillmaren");
    ASSERT_TRUE(shell) << shell.error().chain();
    int frames = 0;
    std::vector<int> v_down, ctrl; // per frame
    auto done = (*shell)->run([&](gui::Shell&) -> gui::Shell::Frame {
        return [&](gui::Toolkit& tk, gui::WindowIo& io) {
            ++frames;
            const ImGuiIO& im = ImGui::GetIO();
            v_down.push_back(im.KeysDown[SDL_SCANCODE_V]);
            ctrl.push_back(im.KeyCtrl);
            if (frames == 1) {
                const std::uint32_t id = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
                for (auto [type, code, mod] : {std::tuple{SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_LCTRL},
                                               std::tuple{SDL_KEYDOWN, SDL_SCANCODE_V, KMOD_LCTRL},
                                               std::tuple{SDL_KEYUP, SDL_SCANCODE_V, KMOD_LCTRL},
                                               std::tuple{SDL_KEYUP, SDL_SCANCODE_LCTRL, KMOD_NONE}}) {
                    SDL_Event e = key(type, id, code, static_cast<Uint16>(mod));
                    SDL_PushEvent(&e);
                }
            }
            if (frames == 6) io.commands.push_back(gui::WinCmd::Close);
            tk.request_repaint(std::chrono::milliseconds(0));
        };
    });
    EXPECT_TRUE(done);
    ASSERT_EQ(frames, 6);
    EXPECT_EQ(v_down, (std::vector<int>{0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(ctrl, (std::vector<int>{0, 1, 0, 0, 0, 0})) << "V came with Ctrl held";
    shell->reset();
}
