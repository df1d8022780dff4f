// What the host's user is told of a request the settings view keeps waiting.
#include <fmt/format.h>
#include <imgui.h>

#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/look.hpp"
#include "gui/painters.hpp"
#include "gui/settings_widgets.hpp"

namespace gui {

void GuiApp::hidden_request(const Snapshot& s, float x0, float y0, float x1) {
    if (!s.incoming) {
        hidden_request_told.reset();
        return;
    }
    const auto& [session, caller] = *s.incoming;
    const std::string who = id_label(caller);
    // Told at once: the caller waits, and its window shows only once the view closes.
    if (hidden_request_told != session) {
        hidden_request_told = session;
        alert_platform.toast(fmt::format("{} \u2014 close Settings to answer",
                                         fill_first(i18n::text(i18n::TextSlot::wants_control).utf8(), who)));
    }
    if (!settings_open) return;

    // Between the title and the close button, for as long as it waits.
    ImDrawList* p = ImGui::GetWindowDrawList();
    const ImVec2 a(x0 + 140, y0 + 10), b(x1 - 56, y0 + 40);
    const Hit h = hit_area("swaiting", {}, a, ImVec2(b.x - a.x, b.y - a.y));
    rounded_gradient(p, a, b, 8, h.hovered ? IM_COL32(255, 137, 32, 255) : IM_COL32(245, 130, 31, 255),
                     IM_COL32(224, 106, 12, 255));
    const float mid = (a.y + b.y) / 2;
    p->AddCircleFilled(ImVec2(a.x + 14, mid), 3.5f, pal(0));
    const std::string line =
        fill_first(tr(i18n::TextSlot::wants_control), who) + " \u2014 close Settings to answer";
    p->PushClipRect(a, ImVec2(b.x - 8, b.y), true);
    draw_text(p, Family::Bold, 13, ImVec2(a.x + 26, mid), Anchor::LeftCenter, pal(0), line);
    p->PopClipRect();
    if (h.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (h.clicked) settings_open = false;
}

} // namespace gui
