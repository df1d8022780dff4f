// The remote-screen windows. For now each shows the partner's ID and whether pictures arrive; the
// picture, input, toolbar and drops follow.
#include "gui/remote.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "foundation/config.hpp"
#include "gui/app.hpp"
#include "gui/look.hpp"

namespace gui {

std::string format_id(std::uint64_t id) {
    std::string digits = std::to_string(id);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

std::string remote_title(std::uint64_t id) {
    return fmt::format("Quillmaren {} \u2014 {}", config::VERSION, format_id(id));
}

void GuiApp::render_remote_window(WindowIo& io, const backend::SessionView& session) {
    RemoteWin& w = remotes[session.id];
    w.shown_frames = session.frames ? session.frames->load() : 0;
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddRectFilled(ImVec2(0, 0), ImVec2(io.width, io.height), IM_COL32(20, 20, 20, 255));
    const std::string text = id_label(session.id);
    p->AddText(font(Family::Semibold, 15.0f), 15.0f, ImVec2(20, 20), IM_COL32(255, 255, 255, 255),
               text.c_str());
    if (io.close_requested) commands.send(backend::cmd::Disconnect{session.id});
}

} // namespace gui
