// The incoming-request and incoming-call windows. For now they show who asks, with Allow/Deny and
// Accept/Decline as plain buttons; their own painting follows.
#include <fmt/format.h>
#include <imgui.h>

#include "gui/app.hpp"
#include "gui/look.hpp"

namespace gui {

namespace {

// Fixed size and above every other window, so a request shows while the main window is hidden.
WindowSpec on_top(const char* id, const char* title, int width, int height, IconPtr icon) {
    WindowSpec w;
    w.id = id;
    w.title = title;
    w.width = w.min_width = width;
    w.height = w.min_height = height;
    w.resizable = false;
    w.always_on_top = true;
    w.icon = std::move(icon);
    return w;
}

} // namespace

WindowSpec incoming_spec(IconPtr icon) {
    return on_top("incoming-request", "Quillmaren \u2014 Connection request", 460, 432, std::move(icon));
}

WindowSpec incoming_call_spec(IconPtr icon) {
    return on_top("incoming-call", "Quillmaren \u2014 Incoming call", 360, 224, std::move(icon));
}

void GuiApp::incoming_window(WindowIo& io, const std::pair<std::string, std::uint64_t>& request) {
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddRectFilled(ImVec2(0, 0), ImVec2(io.width, io.height), pal(0));
    const std::string title = fmt::format("{} wants to control this PC", id_label(request.second));
    p->AddText(font(Family::Bold, 17.0f), 17.0f, ImVec2(28, 74), pal(2), title.c_str());
    ImGui::SetCursorPos(ImVec2(28, io.height - 108));
    if (ImGui::Button("Allow")) {
        rtc::HostPermissions perms;
        perms.pointer = incoming_perms.mouse;
        perms.keyboard = incoming_perms.keyboard;
        perms.clipboard = incoming_perms.clipboard;
        perms.files = incoming_perms.files;
        commands.send(backend::cmd::Accept{perms, request.second, request.first});
    }
    ImGui::SameLine();
    if (ImGui::Button("Deny") || io.close_requested) commands.send(backend::cmd::Decline{request.first});
}

void GuiApp::incoming_call_window(WindowIo& io, std::uint64_t peer) {
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddRectFilled(ImVec2(0, 0), ImVec2(io.width, io.height), pal(0));
    const std::string title = fmt::format("Incoming call from {}", id_label(peer));
    p->AddText(font(Family::Bold, 16.0f), 16.0f, ImVec2(28, 76), pal(2), title.c_str());
    ImGui::SetCursorPos(ImVec2(28, 132));
    if (ImGui::Button("Accept")) commands.send(backend::cmd::AcceptCall{peer});
    ImGui::SameLine();
    if (ImGui::Button("Decline")) {
        call_declined = true;
        commands.send(backend::cmd::DeclineCall{peer});
    }
}

} // namespace gui
