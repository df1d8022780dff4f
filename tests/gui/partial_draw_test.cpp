// Where only a texture changed, the shell draws the frame again within the changed areas and keeps the
// rest of the back buffer. Within them, the result must be the whole frame's, to the pixel: the areas
// overlap and have fractional edges, and translucent shapes and a second window lie over a scaled
// picture.
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gui/painters.hpp"
#include "gui/remote.hpp"
#include "gui/run.hpp"
#include "gui/shell.hpp"

namespace {

using Area = std::array<float, 4>;

// The back buffer, top row first.
std::vector<std::uint32_t> read_back(int w, int h) {
    std::vector<std::uint32_t> px(std::size_t(w) * h), flipped(px.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    for (int y = 0; y < h; ++y)
        std::copy_n(&px[std::size_t(h - 1 - y) * w], w, &flipped[std::size_t(y) * w]);
    return flipped;
}

} // namespace

TEST(PartialDraw, AFrameDrawnAgainInPartsShowsWhatTheWholeFrameShowsThere) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/run-in-env";
    auto shell = gui::Shell::open(gui::main_window_spec(gui::load_icon()), "Tallowmere.Quillmaren");
    ASSERT_TRUE(shell) << shell.error().chain();

    RgbaFrame pattern; // scaled up by a fraction, so every pixel mixes neighbours
    pattern.width = 301;
    pattern.height = 167;
    for (std::uint32_t y = 0; y < pattern.height; ++y)
        for (std::uint32_t x = 0; x < pattern.width; ++x)
            for (std::uint32_t c : {x * 7 + y, x * 3 + y * 5, (x ^ y) * 11, 255u})
                pattern.rgba.push_back(static_cast<std::uint8_t>(c));

    // The parts begin once the window has had a few frames without a window event, which draws a
    // frame whole; one during the parts begins them again.
    constexpr int QUIET = 3, PARTS = 12, MOST_FRAMES = 5000;
    constexpr std::uint32_t MAGENTA = 0xFFFF00FF;
    enum class Phase { Settling, Parts, Done } phase = Phase::Settling;
    std::mt19937 random(7);
    std::optional<ImTextureID> texture;
    std::vector<std::uint32_t> whole, parts;
    std::vector<Area> drawn;
    std::string renderer;
    int n = 0, quiet = 0, parts_done = 0, w = 0, h = 0;
    auto done = (*shell)->run([&](gui::Shell&) -> gui::Shell::Frame {
        return [&](gui::Toolkit& tk, gui::WindowIo& io) {
            ++n;
            if (renderer.empty()) renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            SDL_GL_GetDrawableSize(SDL_GL_GetCurrentWindow(), &w, &h);
            if (!texture) texture = gui::gl_texture(pattern);
            ImDrawList* p = ImGui::GetWindowDrawList();
            gui::add_picture(p, *texture, ImVec2(0, 0), ImVec2(io.width, io.height));
            gui::soft_shadow(p, ImVec2(100.3f, 40.7f), ImVec2(500.6f, 90.2f), 12);
            p->AddRectFilled(ImVec2(200.5f, 200.25f), ImVec2(420.75f, 330.5f), IM_COL32(40, 55, 80, 90),
                             7.3f);
            p->AddCircleFilled(ImVec2(333.3f, 260.6f), 41.2f, IM_COL32(250, 250, 250, 70));
            p->PushClipRect(ImVec2(60.5f, 120.25f), ImVec2(300.75f, 180.5f), true); // a limit with fractions
            p->AddRectFilled(ImVec2(40.2f, 100.6f), ImVec2(330.4f, 200.3f), IM_COL32(250, 200, 40, 110),
                             5.5f);
            p->PopClipRect();
            // A window of its own over the picture: a second list of commands.
            ImGui::SetNextWindowPos(ImVec2(380.5f, 150.25f));
            ImGui::SetNextWindowSize(ImVec2(210, 140));
            ImGui::SetNextWindowBgAlpha(0.6f);
            ImGui::Begin("over the picture", nullptr, ImGuiWindowFlags_NoSavedSettings);
            ImGui::TextUnformatted("a second list");
            ImGui::End();

            const bool window_event = std::any_of(io.events.begin(), io.events.end(), [](const SDL_Event& e) {
                return e.type == SDL_WINDOWEVENT;
            });
            quiet = window_event || !io.on_screen ? 0 : quiet + 1;
            if (phase == Phase::Parts && window_event) {
                phase = Phase::Settling;
                parts_done = 0;
                drawn.clear();
            }
            if (phase == Phase::Settling && quiet >= QUIET) {
                whole = read_back(w, h); // the last frame drawn whole
                glClearColor(1, 0, 1, 1);
                glClear(GL_COLOR_BUFFER_BIT); // what no part draws stays magenta
                phase = Phase::Parts;
            }
            if (phase == Phase::Parts && parts_done == PARTS) {
                parts = read_back(w, h);
                phase = Phase::Done;
            } else if (phase == Phase::Parts) {
                ++parts_done;
                io.content_changed = true; // the texture "changed" within overlapping areas
                std::uniform_real_distribution<float> at(0, 1);
                for (int k = 0; k < 5; ++k) {
                    const float x = at(random) * io.width * 0.8f, y = at(random) * io.height * 0.8f;
                    const Area a{x, y, x + 13.37f + at(random) * 90, y + 7.71f + at(random) * 70};
                    io.changed_areas.push_back(a);
                    drawn.push_back(a);
                }
            }
            if (phase == Phase::Done || n == MOST_FRAMES) io.commands.push_back(gui::WinCmd::Close);
            tk.request_repaint(std::chrono::milliseconds(0));
        };
    });
    EXPECT_TRUE(done);
    shell->reset();
    if (!renderer.starts_with("llvmpipe")) GTEST_SKIP() << "only the software rasteriser draws in parts";
    ASSERT_EQ(phase, Phase::Done) << "the window never went " << QUIET << " frames without a window event";
    ASSERT_EQ(parts.size(), whole.size());

    int wrong = 0, outside_drawn = 0, first_x = -1, first_y = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool in = false;
            for (const Area& a : drawn)
                in = in || (x >= std::floor(a[0]) && x < std::ceil(a[2]) && y >= std::floor(a[1]) &&
                            y < std::ceil(a[3]));
            const std::uint32_t got = parts[std::size_t(y) * w + x];
            const bool ok = in ? got == whole[std::size_t(y) * w + x] : got == MAGENTA;
            if (!in && got != MAGENTA) ++outside_drawn;
            if (!ok && wrong++ == 0) first_x = x, first_y = y;
        }
    EXPECT_EQ(outside_drawn, 0) << "the frames were not drawn in parts";
    EXPECT_EQ(wrong, 0) << "pixels differ from the whole frame, the first at " << first_x << "," << first_y;
}
