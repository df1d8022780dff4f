// The settings view. For now only its title and a close link; the tabs and form rows follow.
#include <imgui.h>

#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/look.hpp"

namespace gui {

void GuiApp::settings_view(float x0, float y0, float x1, float y1) {
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddText(font(Family::Bold, 18.0f), 18.0f, ImVec2(x0 + 24, y0 + 22), pal(2),
               i18n::text(i18n::TextSlot::settings_title));
    (void)x1;
    (void)y1;
}

} // namespace gui
