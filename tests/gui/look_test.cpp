#include <gtest/gtest.h>

#include <thread>

#include "gui/look.hpp"
#include "headless.hpp"

namespace {

using gui::Rgba;

struct PaletteCase {
    int n;
    Rgba light, dark;
};

TEST(Palette, EntriesOfBothSetsAreTheTable) {
    const PaletteCase cases[] = {
        {0, {255, 255, 255}, {30, 36, 48}},  {2, {44, 54, 69}, {232, 236, 242}},
        {8, {215, 221, 230}, {58, 66, 80}},  {10, {35, 44, 58}, {240, 243, 248}},
        {17, {243, 250, 246}, {28, 42, 38}}, {19, {108, 119, 135}, {154, 166, 182}},
        {23, {233, 236, 241}, {44, 51, 64}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gui::LIGHT.c[c.n], c.light) << c.n;
        EXPECT_EQ(gui::DARK.c[c.n], c.dark) << c.n;
    }
    for (const auto* p : {&gui::LIGHT, &gui::DARK})
        for (const auto& colour : p->c)
            EXPECT_EQ(colour.a, 255);
}

ImVec4 vec(Rgba c) {
    return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f);
}

void expect_colour(const ImVec4& got, const ImVec4& want, const char* what) {
    EXPECT_FLOAT_EQ(got.x, want.x) << what;
    EXPECT_FLOAT_EQ(got.y, want.y) << what;
    EXPECT_FLOAT_EQ(got.z, want.z) << what;
    EXPECT_FLOAT_EQ(got.w, want.w) << what;
}

TEST(Theme, ChoiceTablePatchesPaletteAndStyle) {
    struct Case {
        const char* name;
        bool system_dark;
        bool dark;
        int queries;
    };
    const Case cases[] = {
        {"dark", false, true, 0},    {"light", true, false, 0}, {"system", true, true, 1},
        {"system", false, false, 1}, {"", true, false, 0},      {"Dark", true, false, 0},
        {"DARK", true, false, 0},    {" dark", true, false, 0}, {"x", true, false, 0},
    };
    testgui::Context ctx;
    for (const auto& c : cases) {
        int queries = 0;
        gui::DarkQuery query = [&] {
            ++queries;
            return c.system_dark;
        };
        EXPECT_EQ(gui::apply_theme(c.name, query), c.dark) << c.name;
        EXPECT_EQ(queries, c.queries) << c.name;
        const gui::Palette& want = c.dark ? gui::DARK : gui::LIGHT;
        EXPECT_EQ(gui::CURRENT_PAL(), want) << c.name;
        EXPECT_EQ(gui::pal(2), gui::packed(want.c[2])) << c.name;
        const ImGuiStyle& s = ImGui::GetStyle();
        expect_colour(s.Colors[ImGuiCol_Text], vec(want.c[2]), "text");
        expect_colour(s.Colors[ImGuiCol_WindowBg], vec(want.c[0]), "window");
        expect_colour(s.Colors[ImGuiCol_ChildBg], vec(want.c[0]), "child");
        expect_colour(s.Colors[ImGuiCol_PopupBg], vec(want.c[0]), "popup");
        expect_colour(s.Colors[ImGuiCol_FrameBg], ImVec4(0, 0, 0, 0), "frame");
        expect_colour(s.Colors[ImGuiCol_TextSelectedBg], vec({43, 191, 134, 89}), "selection");
    }
    // No query at hand counts as a light desktop.
    EXPECT_FALSE(gui::apply_theme("system", nullptr));
}

TEST(Theme, PaletteIsPerThreadAndStartsLight) {
    testgui::Context ctx;
    gui::apply_theme("dark", nullptr);
    gui::Palette other;
    std::thread([&] { other = gui::CURRENT_PAL(); }).join();
    EXPECT_EQ(other, gui::LIGHT);
    EXPECT_EQ(gui::CURRENT_PAL(), gui::DARK);
    gui::apply_theme("light", nullptr);
}

} // namespace
