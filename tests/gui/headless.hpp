#pragma once
// A toolkit context without a window or renderer: fixed display size, the fonts of setup_fonts built
// into one atlas that every test of the binary shares, no anti-aliasing so shapes keep their exact
// vertices.

#include <cfloat>

#include <imgui.h>

#include "gui/look.hpp"
#include "gui/shell.hpp"

namespace testgui {

inline ImFontAtlas& default_atlas() {
    static ImFontAtlas* atlas = [] {
        auto* a = new ImFontAtlas;
        gui::setup_fonts(*a);
        return a;
    }();
    return *atlas;
}

// Restores the default font set-up after a test that set up other files.
inline void reset_default_fonts() {
    gui::setup_fonts(default_atlas());
}

class Context {
public:
    Context() {
        ctx_ = ImGui::CreateContext(&default_atlas());
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60;
        ImGuiStyle& style = ImGui::GetStyle();
        style.AntiAliasedLines = false;
        style.AntiAliasedLinesUseTex = false;
        style.AntiAliasedFill = false;
    }
    ~Context() { ImGui::DestroyContext(ctx_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Starts a frame with one window covering the display; returns its painter.
    ImDrawList* begin(ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX), bool mouse_down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = mouse;
        io.MouseDown[0] = mouse_down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("painter", nullptr, ImGuiWindowFlags_NoDecoration);
        return ImGui::GetWindowDrawList();
    }
    void end() {
        ImGui::End();
        ImGui::EndFrame();
    }
    // A frame in the window every native window of the shell draws into, as the program has it.
    ImDrawList* begin_host(ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX), bool mouse_down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = mouse;
        io.MouseDown[0] = mouse_down;
        ImGui::NewFrame();
        gui::begin_host_window(io.DisplaySize.x, io.DisplaySize.y);
        return ImGui::GetWindowDrawList();
    }
    void end_host() {
        gui::end_host_window();
        ImGui::EndFrame();
    }

private:
    ImGuiContext* ctx_ = nullptr;
};

} // namespace testgui
