#pragma once
// The painted vocabulary of the desktop GUI: pictures, icons, gradient buttons, shadows, wrapped text
// and the footer. Each paints into one draw list on the GUI thread and keeps no state.

#include <optional>
#include <string_view>

#include <imgui.h>

#include "gui/look.hpp"
#include "util/frame.hpp"

namespace gui {

// The embedded pictures as loaded textures; the per-frame driver calls load() at the start of every
// frame (a failed decode is tried again next frame) and the painters read the published ids.
struct Textures {
    std::optional<ImTextureID> logo, call_answer, call_end, lightning;
    void load();    // loads what is missing, then publishes logo, call_answer and call_end
    void release(); // frees the GL textures (before the GL context goes)
};

// The pictures published for this thread's painters (empty until Textures::load succeeds).
inline thread_local std::optional<ImTextureID> LOGO_TEX, CALL_ANSWER_TEX, CALL_END_TEX;

// The site the footer's maker link opens.
inline constexpr const char* MAKER_SITE = "https://www.tallowmere.example/";

// A GL texture of the picture with linear filtering (the current GL context's), or nothing.
std::optional<ImTextureID> gl_texture(const RgbaFrame& pic);

// A float corner radius as the toolkit's corner byte: clamped to 0..255, fraction dropped.
float corner_radius(float r);

void draw_logo(ImDrawList* p, ImVec2 min, ImVec2 max);
void draw_call_answer(ImDrawList* p, ImVec2 min, ImVec2 max);
void draw_call_end(ImDrawList* p, ImVec2 min, ImVec2 max);
void draw_gear(ImDrawList* p, float cx, float cy, ImU32 colour);
void draw_chat_glyph(ImDrawList* p, float cx, float cy, ImU32 colour);
void rounded_gradient(ImDrawList* p, ImVec2 min, ImVec2 max, float radius, ImU32 top, ImU32 bottom);
void soft_shadow(ImDrawList* p, ImVec2 min, ImVec2 max, float radius);
// Returns the height of the laid-out block.
float wrapped(ImDrawList* p, float x, float y, float wrap_width, std::string_view text, Family family,
              float size, ImU32 colour);
// Interacts through the current ImGui window (the footer's link); returns the y of its middle line.
float footer_bar(ImDrawList* p, ImVec2 min, ImVec2 max);

} // namespace gui
