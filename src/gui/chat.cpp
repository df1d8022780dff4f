// The chat panel beside the home card. For now only the partner's ID; the log and input follow.
#include <imgui.h>

#include "gui/app.hpp"
#include "gui/look.hpp"

namespace gui {

void GuiApp::chat_window(const std::vector<std::uint64_t>& partners, float x0, float y0, float x1, float y1) {
    if (!chat_peer && !partners.empty()) chat_peer = partners.front();
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), pal(1));
    if (chat_peer)
        p->AddText(font(Family::Bold, 14.0f), 14.0f, ImVec2(x0 + 16, y0 + 18), pal(2),
                   id_label(*chat_peer).c_str());
}

} // namespace gui
