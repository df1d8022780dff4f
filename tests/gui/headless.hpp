#pragma once
// A toolkit context without a window or renderer: fixed display size, the fonts of setup_fonts built
// into one atlas that every test of the binary shares, no anti-aliasing so shapes keep their exact
// vertices.

#include <array>
#include <cfloat>
#include <map>
#include <string>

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
    // Ends the frame with every window rendered (tooltips included).
    const ImDrawData* end_rendered() {
        ImGui::End();
        ImGui::Render();
        return ImGui::GetDrawData();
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

// The glyphs a frame drew, in drawing order, as the code points they stand for: a quad whose texture
// corners are a glyph's of one of the atlas's fonts counts as that glyph. A character a font lacks is
// drawn as its fallback glyph, so it reads back as that glyph's "?". `only` limits it to one font.
inline std::u32string drawn_code_points(const ImDrawData* d, const ImFont* only = nullptr) {
    std::map<std::array<float, 4>, char32_t> by_corner;
    for (const ImFont* f : ImGui::GetIO().Fonts->Fonts)
        if (!only || f == only)
            for (const ImFontGlyph& g : f->Glyphs)
                if (g.Visible) by_corner[{g.U0, g.V0, g.U1, g.V1}] = g.Codepoint;
    std::u32string out;
    for (int l = 0; d && l < d->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = d->CmdLists[l]->VtxBuffer;
        for (int i = 0; i + 3 < v.Size;) {
            const auto it = by_corner.find({v[i].uv.x, v[i].uv.y, v[i + 2].uv.x, v[i + 2].uv.y});
            if (it == by_corner.end()) {
                ++i;
                continue;
            }
            out += it->second;
            i += 4;
        }
    }
    return out;
}

inline std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace testgui
