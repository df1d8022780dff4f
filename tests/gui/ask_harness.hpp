#pragma once
// A headless frame for the chat panel, the alert steps and the incoming windows: one ImGui context on
// the shared atlas, an application object whose commands land in a channel the test drains, a
// recording platform (sounds, toasts, warning box, session kind, clock) and a toolkit that draws every
// separate window into the same context and keeps what it was asked.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <imgui.h>

#include "backend/command.hpp"
#include "card_app.hpp"
#include "gui/app.hpp"
#include "gui/headless.hpp"
#include "gui/shell.hpp"

namespace asktest {

using namespace std::chrono_literals;

struct FakeToolkit : gui::Toolkit {
    std::vector<std::string> opened;
    std::vector<std::chrono::milliseconds> repaints;
    // What the next window frame sees (close button, monitor); reset after each window drawn.
    std::function<void(gui::WindowIo&)> prepare;
    std::vector<gui::WindowIo> results;
    void request_repaint(std::chrono::milliseconds after) override { repaints.push_back(after); }
    void window(const gui::WindowSpec& spec, const std::function<void(gui::WindowIo&)>& draw) override {
        opened.push_back(spec.id);
        gui::WindowIo io;
        io.width = static_cast<float>(spec.width);
        io.height = static_cast<float>(spec.height);
        io.on_screen = true; // unless the test says the window has not been seen yet
        if (prepare) prepare(io);
        draw(io);
        results.push_back(std::move(io));
    }
    void upload(gui::Textures&) override {}
};

class Harness : public ::testing::Test, protected testgui::AppHarness {
protected:
    void SetUp() override {
        ctx_ = ImGui::CreateContext(&testgui::default_atlas());
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DeltaTime = 1.0f / 60;
        io.KeyMap[ImGuiKey_Enter] = ENTER;
        io.KeyMap[ImGuiKey_KeyPadEnter] = KEYPAD_ENTER;
        io.KeyMap[ImGuiKey_Backspace] = 8;

        gui::AlertPlatform& p = app->alert_platform;
        p.play_alias = [this](std::string_view a, bool loop) {
            events.push_back(std::string("alias ") + std::string(a) + (loop ? " loop" : ""));
        };
        p.play_file = [this](const std::string& f, bool loop) {
            events.push_back("file " + f + (loop ? " loop" : ""));
        };
        p.purge = [this] { events.push_back("purge"); };
        p.ring_file = [this] { return ring; };
        p.toast = [this](std::string text) { events.push_back("toast " + text); };
        p.rdp_warning = [this] { events.push_back("rdp box"); };
        p.remote_session = [this] { return remote; };
        p.now = [this] { return now; };
    }
    void TearDown() override {
        app.reset();
        ImGui::DestroyContext(ctx_);
    }

    // One frame of `w` x `h` with the mouse at `mouse` (button down or not); `body` draws.
    void frame(float w, float h, ImVec2 mouse, bool down, const std::function<void()>& body) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(w, h);
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        gui::begin_host_window(w, h);
        ++app->frame;
        body();
        gui::end_host_window();
        ImGui::Render();
    }
    // A whole primary click at `at`: hover, press, release; `body` runs in each of the three frames.
    void click(float w, float h, ImVec2 at, const std::function<void()>& body) {
        frame(w, h, at, false, body);
        frame(w, h, at, true, body);
        frame(w, h, at, false, body);
    }

    void with_ui(const std::function<void(backend::UiShared&)>& f) {
        std::lock_guard lk(app->shared->mu);
        f(app->shared->value);
    }
    void with_settings(const std::function<void(settings::Settings&)>& f) {
        std::lock_guard lk(app->settings->mu);
        f(app->settings->value);
    }
    static backend::ChatMsg line(std::string text, bool mine) { return {std::move(text), {}, mine}; }
    static backend::ChatLog log_of(std::vector<backend::ChatMsg> lines) {
        backend::ChatLog log;
        for (auto& m : lines)
            log.push(std::move(m));
        return log;
    }

    static constexpr int ENTER = 13, KEYPAD_ENTER = 271;
    std::vector<std::string> events;
    std::string ring;
    bool remote = false;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;

private:
    ImGuiContext* ctx_ = nullptr;
};

} // namespace asktest
