#include "gui/look.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace gui {

const Palette LIGHT{{{
    {255, 255, 255, 255}, {238, 241, 245, 255}, {44, 54, 69, 255},    {170, 179, 192, 255},
    {136, 147, 163, 255}, {232, 236, 242, 255}, {238, 242, 246, 255}, {228, 233, 240, 255},
    {215, 221, 230, 255}, {107, 118, 134, 255}, {35, 44, 58, 255},    {238, 247, 242, 255},
    {93, 103, 118, 255},  {232, 237, 243, 255}, {251, 252, 254, 255}, {228, 233, 240, 255},
    {170, 179, 192, 255}, {243, 250, 246, 255}, {230, 242, 236, 255}, {108, 119, 135, 255},
    {154, 166, 182, 255}, {123, 134, 150, 255}, {246, 248, 251, 255}, {233, 236, 241, 255},
}}};

const Palette DARK{{{
    {30, 36, 48, 255},    {44, 51, 64, 255},    {232, 236, 242, 255}, {107, 118, 134, 255},
    {170, 179, 192, 255}, {51, 59, 72, 255},    {35, 42, 54, 255},    {44, 51, 64, 255},
    {58, 66, 80, 255},    {138, 148, 162, 255}, {240, 243, 248, 255}, {31, 58, 48, 255},
    {154, 166, 182, 255}, {44, 51, 64, 255},    {38, 45, 57, 255},    {53, 61, 74, 255},
    {93, 103, 118, 255},  {28, 42, 38, 255},    {42, 58, 52, 255},    {154, 166, 182, 255},
    {107, 118, 134, 255}, {138, 148, 162, 255}, {35, 42, 54, 255},    {44, 51, 64, 255},
}}};

Palette& CURRENT_PAL() {
    thread_local Palette current = LIGHT;
    return current;
}

std::uint32_t packed(Rgba c) {
    return IM_COL32(c.r, c.g, c.b, c.a);
}

std::uint32_t pal(int n) {
    return packed(CURRENT_PAL().c.at(static_cast<std::size_t>(n)));
}

namespace {

ImVec4 vec(Rgba c) {
    return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f);
}

} // namespace

bool apply_theme(std::string_view name, const DarkQuery& system_is_dark) {
    bool dark = name == "dark";
    if (name == "system") dark = system_is_dark && system_is_dark();
    CURRENT_PAL() = dark ? DARK : LIGHT;

    // The toolkit keeps one style per context, so "both theme slots" are this one style. Only its
    // colours are reset, and the margin at the window's edge: the other sizes belong to the windows. Its
    // caret is the text colour at 1 px and cannot be restyled: draw_text_cursor paints the theme's over
    // it. Everything else maps one to one.
    ImGuiStyle& style = ImGui::GetStyle();
    if (dark)
        ImGui::StyleColorsDark(&style);
    else
        ImGui::StyleColorsLight(&style);
    const Palette& p = CURRENT_PAL();
    style.Colors[ImGuiCol_Text] = vec(p.c[2]);
    style.Colors[ImGuiCol_WindowBg] = vec(p.c[0]);
    style.Colors[ImGuiCol_ChildBg] = vec(p.c[0]);
    style.Colors[ImGuiCol_PopupBg] = vec(p.c[0]);
    style.Colors[ImGuiCol_FrameBg] = ImVec4(0, 0, 0, 0);
    style.Colors[ImGuiCol_TextSelectedBg] = vec({ACCENT_FILL.r, ACCENT_FILL.g, ACCENT_FILL.b, 89});
    // Tooltips and lists that meet a window's edge keep the theme's padding from it.
    style.DisplaySafeAreaPadding = ImGuiStyle().WindowPadding;
    return dark;
}

// A multi-line field draws into a child window of its own, the first child the window gains in the call.
int text_cursor_mark() {
    return ImGui::GetCurrentWindow()->DC.ChildWindows.Size;
}

namespace {

// Centred on column x's right edge: columns x and x + 1, covering the toolkit's 1-pixel stroke, which
// fills column x from 0.5 below the top to 1.5 above the baseline.
void cursor_stroke(ImDrawList* p, ImRect clip, float x, float top, float size) {
    const ImVec2 a(x + 0.5f, top + 0.5f), b(x + 0.5f, top + size - 1.5f);
    if (!clip.Overlaps(ImRect(a.x - 1.0f, a.y, b.x + 1.0f, b.y))) return;
    p->PushClipRect(clip.Min, clip.Max, true);
    p->AddLine(a, b, packed(ACCENT_TEXT), 2.0f);
    p->PopClipRect();
}

} // namespace

void draw_text_cursor(int mark) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (!ImGui::IsItemActive()) return;
    const ImGuiInputTextState* st = ImGui::GetInputTextState(ImGui::GetItemID());
    if (!st) return;
    // The toolkit's own blink, so both strokes come and go together.
    if (g.IO.ConfigInputTextCursorBlink && st->CursorAnim > 0.0f && ImFmod(st->CursorAnim, 1.20f) > 0.80f)
        return;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiWindow* target = window;
    ImRect clip(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    if (window->DC.ChildWindows.Size > mark) {
        target = window->DC.ChildWindows[mark];
        clip.ClipWith(target->InnerClipRect);
    }
    // The field hands its cursor's place to the input method as (x - 1, baseline - font size).
    cursor_stroke(target->DrawList, clip, g.PlatformImePos.x + 1.0f, g.PlatformImePos.y, g.FontSize);
}

void draw_text_cursor_at(ImDrawList* p, const ImVec2& clip_min, const ImVec2& clip_max, float x, float top,
                         float size) {
    ImGui::GetCurrentContext()->PlatformImePos = ImVec2(x - 1.0f, top);
    cursor_stroke(p, ImRect(clip_min, clip_max), x, top, size);
}

} // namespace gui
