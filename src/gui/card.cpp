// The home card. For now it shows the own ID; the partner field, header tools and footer follow.
#include <fmt/format.h>
#include <imgui.h>

#include "gui/app.hpp"
#include "gui/look.hpp"
#include "gui/painters.hpp"

namespace gui {

void GuiApp::card_ui(const Snapshot& s, float x0, float y0, float x1, float y1) {
    (void)y1;
    ImDrawList* p = ImGui::GetWindowDrawList();
    draw_logo(p, ImVec2(x0 + 24, y0 + 22), ImVec2(x0 + 48, y0 + 46));
    p->AddText(font(Family::Bold, 15.5f), 15.5f, ImVec2(x0 + 58, y0 + 26), pal(2), "Quillmaren");
    const std::string id = s.my_id ? format_id(*s.my_id) : std::string("...");
    p->AddText(font(Family::Bold, 34.0f), 34.0f, ImVec2(x0 + 24, y0 + 80), pal(2), id.c_str());
    (void)x1;
}

} // namespace gui
