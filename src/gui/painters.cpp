#include "gui/painters.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>

#include <GL/gl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "gui/peer_text.hpp"
#include "gui/pictures.hpp"
#include "platform/folder_picker.hpp"

extern char** environ;

namespace gui {
namespace {

constexpr ImU32 GREEN = IM_COL32(43, 191, 134, 255);
constexpr ImU32 RED = IM_COL32(224, 59, 59, 255);
constexpr ImU32 WHITE = IM_COL32(255, 255, 255, 255);
constexpr ImU32 LINK_HOVER = IM_COL32(26, 169, 127, 255);

ImVec2 centre(ImVec2 a, ImVec2 b) {
    return ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
}
ImVec2 add(ImVec2 a, float dx, float dy) {
    return ImVec2(a.x + dx, a.y + dy);
}

std::optional<ImTextureID> upload(std::string_view name) {
    auto pic = decode_png(embedded_png(name));
    if (!pic) return std::nullopt;
    return gl_texture(*pic);
}

void forget(std::optional<ImTextureID>& slot, std::optional<ImTextureID>& cell) {
    if (!slot) return;
    auto tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(*slot));
    glDeleteTextures(1, &tex);
    if (cell == slot) cell.reset();
    slot.reset();
}

void picture(ImDrawList* p, ImVec2 min, ImVec2 max, const std::optional<ImTextureID>& tex) {
    p->AddImage(*tex, min, max, ImVec2(0, 0), ImVec2(1, 1), WHITE);
}

// The fallback handset stroke: a 3.4-wide line with round dots of radius 3 at both ends.
void handset(ImDrawList* p, ImVec2 a, ImVec2 b) {
    p->AddLine(a, b, WHITE, 3.4f);
    p->AddCircleFilled(a, 3, WHITE);
    p->AddCircleFilled(b, 3, WHITE);
}

} // namespace

std::optional<ImTextureID> gl_texture(const RgbaFrame& pic) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    if (tex == 0) return std::nullopt;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(pic.width), static_cast<GLsizei>(pic.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, pic.rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex));
}

float corner_radius(float r) {
    return std::floor(std::clamp(r, 0.0f, 255.0f));
}

void Textures::load() {
    struct Slot {
        std::optional<ImTextureID>* slot;
        const char* name;
    };
    for (auto [slot, name] : {Slot{&logo, "app-logo"}, Slot{&call_answer, "call-answer"},
                              Slot{&call_end, "call-end"}, Slot{&lightning, "action-lightning"}})
        if (!*slot) *slot = upload(name);
    LOGO_TEX = logo;
    CALL_ANSWER_TEX = call_answer;
    CALL_END_TEX = call_end;
}

void Textures::release() {
    forget(logo, LOGO_TEX);
    forget(call_answer, CALL_ANSWER_TEX);
    forget(call_end, CALL_END_TEX);
    std::optional<ImTextureID> none;
    forget(lightning, none);
}

void draw_logo(ImDrawList* p, ImVec2 min, ImVec2 max) {
    if (LOGO_TEX) return picture(p, min, max, LOGO_TEX);
    float w = max.x - min.x, h = max.y - min.y;
    ImVec2 c = centre(min, max);
    p->AddRectFilled(min, max, GREEN, corner_radius(0.3f * w));
    float hw = 0.25f * w, hh = 0.19f * h;
    p->AddRect(add(c, -hw, -hh), add(c, hw, hh), pal(0), 2, 0, std::max(0.07f * w, 1.2f));
}

void draw_call_answer(ImDrawList* p, ImVec2 min, ImVec2 max) {
    if (CALL_ANSWER_TEX) return picture(p, min, max, CALL_ANSWER_TEX);
    ImVec2 c = centre(min, max);
    p->AddCircleFilled(c, (max.x - min.x) / 2, GREEN);
    handset(p, add(c, -5.5f, 5.5f), add(c, 5.5f, -5.5f));
}

void draw_call_end(ImDrawList* p, ImVec2 min, ImVec2 max) {
    if (CALL_END_TEX) return picture(p, min, max, CALL_END_TEX);
    ImVec2 c = centre(min, max);
    p->AddCircleFilled(c, (max.x - min.x) / 2, RED);
    handset(p, add(c, -6, -4), add(c, 6, -4));
    p->AddLine(add(c, -9, 0.5f), add(c, -6, 4), WHITE, 2.0f);
    p->AddLine(add(c, 9, 0.5f), add(c, 6, 4), WHITE, 2.0f);
}

void draw_gear(ImDrawList* p, float cx, float cy, ImU32 colour) {
    ImVec2 c(cx, cy);
    p->AddCircle(c, 4.5f, colour, 0, 1.7f);
    for (int k = 0; k < 8; ++k) {
        float a = static_cast<float>(k) * std::numbers::pi_v<float> / 4;
        float dx = std::cos(a), dy = std::sin(a);
        p->AddLine(add(c, 5.5f * dx, 5.5f * dy), add(c, 8.0f * dx, 8.0f * dy), colour, 1.8f);
    }
}

void draw_chat_glyph(ImDrawList* p, float cx, float cy, ImU32 colour) {
    p->AddRect(ImVec2(cx - 8.5f, cy - 7), ImVec2(cx + 8.5f, cy + 5), colour, 4, 0, 1.7f);
    p->AddLine(ImVec2(cx - 3.5f, cy + 5), ImVec2(cx - 6, cy + 8.5f), colour, 1.7f);
    p->AddLine(ImVec2(cx - 6, cy + 8.5f), ImVec2(cx - 0.5f, cy + 5), colour, 1.7f);
    p->AddCircleFilled(ImVec2(cx - 3.2f, cy - 1), 1.1f, colour);
    p->AddCircleFilled(ImVec2(cx + 3.2f, cy - 1), 1.1f, colour);
}

void rounded_gradient(ImDrawList* p, ImVec2 min, ImVec2 max, float radius, ImU32 top, ImU32 bottom) {
    float r = radius, round = corner_radius(radius);
    p->AddRectFilled(min, max, bottom, round);

    auto channel = [&](int shift) { return (((top >> shift) & 0xFF) + ((bottom >> shift) & 0xFF)) / 2; };
    ImU32 mid = (channel(IM_COL32_R_SHIFT) << IM_COL32_R_SHIFT) |
                (channel(IM_COL32_G_SHIFT) << IM_COL32_G_SHIFT) |
                (channel(IM_COL32_B_SHIFT) << IM_COL32_B_SHIFT) | IM_COL32_A_MASK;

    // Two triangles in this order, (TL, TR, BL) and (BL, TR, BR): the diagonal decides how the
    // colours blend, so it is not left to a multi-colour rectangle.
    ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    ImVec2 tl(min.x + r, min.y + r), tr(max.x - r, min.y + r), bl(min.x + r, max.y - r),
        br(max.x - r, max.y - r);
    p->PrimReserve(6, 4);
    auto i = static_cast<ImDrawIdx>(p->_VtxCurrentIdx);
    for (int k : {0, 1, 2, 2, 1, 3})
        p->PrimWriteIdx(static_cast<ImDrawIdx>(i + k));
    p->PrimWriteVtx(tl, uv, top);
    p->PrimWriteVtx(tr, uv, mid);
    p->PrimWriteVtx(bl, uv, mid);
    p->PrimWriteVtx(br, uv, bottom);

    p->AddRectFilled(min, ImVec2(max.x, min.y + r), top, round, ImDrawFlags_RoundCornersTop);
    p->AddRectFilled(ImVec2(min.x, max.y - r), max, bottom, round, ImDrawFlags_RoundCornersBottom);
    p->AddRectFilled(ImVec2(min.x, min.y + r), ImVec2(min.x + r, max.y - r), mid, 0,
                     ImDrawFlags_RoundCornersNone);
    p->AddRectFilled(ImVec2(max.x - r, min.y + r), ImVec2(max.x, max.y - r), mid, 0,
                     ImDrawFlags_RoundCornersNone);
}

void soft_shadow(ImDrawList* p, ImVec2 min, ImVec2 max, float radius) {
    for (int k = 0; k < 8; ++k) {
        float grow = 2.0f * static_cast<float>(k), down = 8 + 1.6f * static_cast<float>(k);
        auto alpha = static_cast<int>(std::floor(255 * 0.045 * (1 - k / 8.0)));
        p->AddRectFilled(ImVec2(min.x - grow, min.y - grow + down), ImVec2(max.x + grow, max.y + grow + down),
                         IM_COL32(40, 55, 80, alpha), corner_radius(grow + radius));
    }
}

float wrapped(ImDrawList* p, float x, float y, float wrap_width, std::string_view text, Family family,
              float size, ImU32 colour) {
    ImFont* f = font(family, size);
    // A text that names something from outside (a file, a peer's alias) may be in any script.
    if (needs_layout(text)) {
        const PeerText& t = lay_out(f, size, text, wrap_width);
        draw_peer_text(p, f, size, ImVec2(x, y), colour, t, wrap_width);
        return t.size.y;
    }
    want_glyphs(f, text);
    const char* b = text.data();
    const char* e = b + text.size();
    ImVec2 extent = f->CalcTextSizeA(size, FLT_MAX, wrap_width, b, e);
    p->AddText(f, size, ImVec2(x, y), colour, b, e, wrap_width);
    return extent.y;
}

float footer_bar(ImDrawList* p, ImVec2 min, ImVec2 max) {
    p->AddRectFilled(ImVec2(min.x, max.y - 52), max, pal(17));
    p->AddLine(ImVec2(min.x, max.y - 51.5f), ImVec2(max.x, max.y - 51.5f), pal(18), 1.0f);
    float ym = max.y - 26;

    static constexpr std::string_view LEAD = "Powered by ", MAKER = "Tallowmere";
    ImFont* sb = font(Family::Semibold, 12);
    ImFont* bold = font(Family::Bold, 12);
    ImVec2 lead = sb->CalcTextSizeA(12, FLT_MAX, 0, LEAD.data(), LEAD.data() + LEAD.size());
    ImVec2 maker = bold->CalcTextSizeA(12, FLT_MAX, 0, MAKER.data(), MAKER.data() + MAKER.size());
    float s = (min.x + max.x) / 2 - (22 + lead.x + maker.x) / 2;

    draw_logo(p, ImVec2(s, ym - 7.5f), ImVec2(s + 15, ym + 7.5f));
    // The caption is drawn without its trailing blank; the blank only spaces the link.
    p->AddText(sb, 12, ImVec2(s + 22, ym - lead.y / 2), pal(20), LEAD.data(), LEAD.data() + LEAD.size() - 1);

    float lx = s + 22 + lead.x;
    ImVec2 restore = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(lx, ym - 9));
    bool clicked = ImGui::InvisibleButton("##maker-link", ImVec2(std::max(maker.x, 1.0f), 18));
    bool hovered = ImGui::IsItemHovered();
    ImGui::SetCursorScreenPos(restore);

    ImU32 colour = hovered ? LINK_HOVER : pal(19);
    p->AddText(bold, 12, ImVec2(lx, ym - maker.y / 2), colour, MAKER.data(), MAKER.data() + MAKER.size());
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        p->AddLine(ImVec2(lx, ym + 8), ImVec2(lx + maker.x, ym + 8), colour, 1.0f);
    }
    if (clicked) platform::xdg_open(MAKER_SITE); // best effort: nothing is reported
    return ym;
}

} // namespace gui
