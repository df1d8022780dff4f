#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gui/painters.hpp"
#include "gui/pictures.hpp"
#include "headless.hpp"

namespace {

struct Box {
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    void add(ImVec2 p) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
};

// Paints through `paint` in a fresh frame and returns the vertices it added.
template <class F> std::vector<ImDrawVert> painted(testgui::Context& ctx, F paint) {
    ImDrawList* p = ctx.begin();
    int first = p->VtxBuffer.Size;
    paint(p);
    std::vector<ImDrawVert> out(p->VtxBuffer.Data + first, p->VtxBuffer.Data + p->VtxBuffer.Size);
    ctx.end();
    return out;
}

Box box_of(const std::vector<ImDrawVert>& v, ImU32 col) {
    Box b;
    for (const auto& x : v)
        if (x.col == col) b.add(x.pos);
    return b;
}

// The left end of the top edge: where the top-left corner's arc meets the top side.
float top_left_arc(const std::vector<ImDrawVert>& v, ImU32 col) {
    Box b = box_of(v, col);
    float x = 1e9f;
    for (const auto& p : v)
        if (p.col == col && std::abs(p.pos.y - b.y0) < 1e-3f) x = std::min(x, p.pos.x);
    return x - b.x0;
}

class Painters : public ::testing::Test {
protected:
    void SetUp() override {
        gui::LOGO_TEX.reset();
        gui::CALL_ANSWER_TEX.reset();
        gui::CALL_END_TEX.reset();
        gui::apply_theme("light", nullptr);
    }
    testgui::Context ctx;
};

TEST_F(Painters, LogoFallbackDropsTheRadiusFraction) {
    auto v = painted(ctx, [](ImDrawList* p) { gui::draw_logo(p, ImVec2(100, 100), ImVec2(124, 124)); });
    const ImU32 green = IM_COL32(43, 191, 134, 255);
    EXPECT_FLOAT_EQ(top_left_arc(v, green), 7); // 0.3 * 24 = 7.2
    // The screen outline: 12 x 9.12 around the centre, stroked 1.68 wide (the toolkit strokes an
    // outline on pixel centres, half a pixel inside each edge).
    Box outline = box_of(v, gui::pal(0));
    EXPECT_NEAR(outline.x1 - outline.x0, 12 - 1 + 1.68f, 0.02f);
    EXPECT_NEAR(outline.y1 - outline.y0, 9.12f - 1 + 1.68f, 0.02f);
    EXPECT_NEAR((outline.x0 + outline.x1) / 2, 112, 0.01f);

    const struct { float in, out; } radii[] = {{7.2f, 7}, {-3, 0}, {300, 255}, {254.9f, 254}};
    for (auto r : radii)
        EXPECT_EQ(gui::corner_radius(r.in), r.out) << r.in;
}

TEST_F(Painters, SoftShadowLayers) {
    auto v = painted(ctx, [](ImDrawList* p) { gui::soft_shadow(p, ImVec2(100, 100), ImVec2(200, 160), 10); });
    std::vector<int> alphas;
    for (const auto& x : v) {
        int a = static_cast<int>(x.col >> IM_COL32_A_SHIFT);
        if (alphas.empty() || alphas.back() != a) alphas.push_back(a);
        EXPECT_EQ(x.col & 0x00FFFFFFu, IM_COL32(40, 55, 80, 0));
    }
    EXPECT_EQ(alphas, (std::vector<int>{11, 10, 8, 7, 5, 4, 2, 1}));
    const ImU32 outer = IM_COL32(40, 55, 80, 1);
    Box b = box_of(v, outer);
    EXPECT_NEAR(b.x0, 100 - 14, 1e-3f);
    EXPECT_NEAR(b.x1, 200 + 14, 1e-3f);
    EXPECT_NEAR(b.y0, 100 - 14 + 19.2f, 1e-3f);
    EXPECT_NEAR(b.y1, 160 + 14 + 19.2f, 1e-3f);
    EXPECT_FLOAT_EQ(top_left_arc(v, outer), 24);
}

TEST_F(Painters, GearHasEightRadialTeeth) {
    const ImU32 col = IM_COL32(26, 169, 127, 255);
    auto v = painted(ctx, [&](ImDrawList* p) { gui::draw_gear(p, 50, 60, col); });
    ASSERT_GE(v.size(), 32u);
    // Each tooth is a quad as the last shapes, in angle order from +x; the toolkit moves lines half a
    // pixel onto pixel centres and strokes circles half a pixel inside their radius.
    for (int k = 0; k < 8; ++k) {
        ImVec2 mid(0, 0);
        for (int i = 0; i < 4; ++i) {
            const auto& p = v[v.size() - 32 + 4 * k + i].pos;
            mid.x += p.x / 4;
            mid.y += p.y / 4;
        }
        float a = static_cast<float>(k) * 3.14159265f / 4;
        EXPECT_NEAR(mid.x, 50.5f + 6.75f * std::cos(a), 1e-3f) << k;
        EXPECT_NEAR(mid.y, 60.5f + 6.75f * std::sin(a), 1e-3f) << k;
    }
    Box ring;
    for (std::size_t i = 0; i + 32 < v.size(); ++i)
        ring.add(v[i].pos);
    EXPECT_NEAR(ring.x1 - ring.x0, 2 * (4.5f - 0.5f) + 1.7f, 0.1f);
}

TEST_F(Painters, RoundedGradientMesh) {
    struct Case {
        float r;
        ImU32 top, bottom, mid;
    };
    const Case cases[] = {
        {8, IM_COL32(245, 130, 31, 255), IM_COL32(224, 106, 12, 255), IM_COL32(234, 118, 21, 255)},
        {8, IM_COL32(245, 130, 31, 100), IM_COL32(224, 106, 12, 40), IM_COL32(234, 118, 21, 255)},
        {0, IM_COL32(10, 20, 30, 255), IM_COL32(11, 21, 31, 255), IM_COL32(10, 20, 30, 255)},
    };
    for (const auto& c : cases) {
        ImDrawList* p = ctx.begin();
        int first = p->VtxBuffer.Size;
        gui::rounded_gradient(p, ImVec2(10, 20), ImVec2(110, 60), c.r, c.top, c.bottom);
        // The mesh: four vertices TL T, TR M, BL M, BR B at the corners inset by r, indexed as
        // (TL, TR, BL), (BL, TR, BR).
        int mesh = -1;
        for (int i = first; i + 3 < p->VtxBuffer.Size; ++i) {
            const ImDrawVert* q = &p->VtxBuffer[i];
            if (q[0].col == c.top && q[1].col == c.mid && q[2].col == c.mid && q[3].col == c.bottom &&
                q[0].pos.x == 10 + c.r && q[0].pos.y == 20 + c.r) {
                mesh = i;
                break;
            }
        }
        ASSERT_GE(mesh, 0) << c.r;
        const ImDrawVert* q = &p->VtxBuffer[mesh];
        EXPECT_EQ(q[1].pos.x, 110 - c.r);
        EXPECT_EQ(q[2].pos.y, 60 - c.r);
        EXPECT_EQ(q[3].pos.x, 110 - c.r);
        EXPECT_EQ(q[3].pos.y, 60 - c.r);
        std::vector<int> order;
        for (int i = 0; i < p->IdxBuffer.Size; ++i)
            if (p->IdxBuffer[i] >= mesh && p->IdxBuffer[i] < mesh + 4)
                order.push_back(p->IdxBuffer[i] - mesh);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 2, 1, 3}));
        // The side strips are the opaque mid colour too.
        int mids = 0;
        for (int i = mesh + 4; i < p->VtxBuffer.Size; ++i)
            mids += p->VtxBuffer[i].col == c.mid;
        EXPECT_GE(mids, 8) << c.r;
        ctx.end();
    }
}

TEST_F(Painters, WrappedReturnsTheWholeBlockHeight) {
    ctx.begin();
    ImDrawList* p = ImGui::GetWindowDrawList();
    float one = gui::wrapped(p, 0, 0, 500, "Short", gui::Family::Semibold, 13, IM_COL32_WHITE);
    float many = gui::wrapped(p, 0, 0, 80, "a text that is much wider than the wrap width",
                              gui::Family::Semibold, 13, IM_COL32_WHITE);
    ctx.end();
    EXPECT_FLOAT_EQ(one, 13);
    EXPECT_GE(many, 3 * 13);
    EXPECT_FLOAT_EQ(std::fmod(many, 13), 0);
}

TEST_F(Painters, FooterCentresItsContentEvenWhenNarrow) {
    const struct { float x0, x1; } panels[] = {{0, 760}, {300, 360}};
    for (auto panel : panels) {
        ImDrawList* p = ctx.begin();
        int first = p->VtxBuffer.Size;
        float ym = gui::footer_bar(p, ImVec2(panel.x0, 100), ImVec2(panel.x1, 400));
        ImVec2 link_max = ImGui::GetItemRectMax();
        std::vector<ImDrawVert> v(p->VtxBuffer.Data + first, p->VtxBuffer.Data + p->VtxBuffer.Size);
        ctx.end();
        EXPECT_EQ(ym, 374);
        Box band = box_of(v, gui::pal(17));
        EXPECT_EQ(band.y0, 348);
        Box logo = box_of(v, IM_COL32(43, 191, 134, 255));
        EXPECT_NEAR(logo.y0, ym - 7.5f, 1e-3f);
        EXPECT_NEAR(logo.x1 - logo.x0, 15, 1e-3f);
        // The logo starts the content, the link ends it; both overhang a narrow panel alike.
        EXPECT_NEAR((logo.x0 + link_max.x) / 2, (panel.x0 + panel.x1) / 2, 1e-3f);
        EXPECT_NEAR(link_max.y, ym + 9, 1e-3f);
    }
}

TEST_F(Painters, FooterLinkHovered) {
    ctx.begin();
    gui::footer_bar(ImGui::GetWindowDrawList(), ImVec2(0, 0), ImVec2(760, 350));
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ctx.end();
    ImVec2 over((a.x + b.x) / 2, (a.y + b.y) / 2);
    // The hover state is known one frame after the pointer moved there.
    ctx.begin(over);
    ctx.end();
    ImDrawList* p = ctx.begin(over);
    int first = p->VtxBuffer.Size;
    gui::footer_bar(p, ImVec2(0, 0), ImVec2(760, 350));
    const ImU32 hover = IM_COL32(26, 169, 127, 255);
    Box underline;
    for (int i = first; i < p->VtxBuffer.Size; ++i)
        if (p->VtxBuffer[i].col == hover && std::abs(p->VtxBuffer[i].pos.y - (324 + 8)) <= 0.5f)
            underline.add(p->VtxBuffer[i].pos);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
    ctx.end();
    EXPECT_NEAR(underline.x0, a.x + 0.5f, 1e-3f); // lines sit on pixel centres
    EXPECT_NEAR(underline.x1, b.x + 0.5f, 1e-3f);
}

TEST(Pictures, EmbeddedPicturesDecodeToTheirSizes) {
    const struct {
        const char* name;
        std::uint32_t side;
    } cases[] = {{"app-logo", 256}, {"call-answer", 192}, {"call-end", 192}, {"action-lightning", 16}};
    for (auto c : cases) {
        auto png = gui::embedded_png(c.name);
        ASSERT_FALSE(png.empty()) << c.name;
        auto pic = gui::decode_png(png);
        ASSERT_TRUE(pic) << c.name;
        EXPECT_EQ(pic->width, c.side);
        EXPECT_EQ(pic->height, c.side);
        EXPECT_EQ(pic->rgba.size(), 4ull * c.side * c.side);
        // Transparent margin around an opaque middle.
        EXPECT_EQ(pic->rgba[3], 0) << c.name;
        std::size_t mid = (c.side / 2 * c.side + c.side / 2) * 4;
        EXPECT_EQ(pic->rgba[mid + 3], 255) << c.name;
    }
    EXPECT_TRUE(gui::embedded_png("app_logo").empty());
    auto png = gui::embedded_png("app-logo");
    EXPECT_FALSE(gui::decode_png(png.first(png.size() / 2)));
    EXPECT_FALSE(gui::decode_png({}));
}

} // namespace
