// The alert steps of the frame. For now they only keep the state the frame needs; sounds, toasts,
// the minimise on control and the session note follow.
#include "gui/app.hpp"

namespace gui {

void GuiApp::first_frame_check() {
    first_frame_done = true;
}

void GuiApp::host_transitions(const Snapshot& s, WindowIo& main) {
    (void)main;
    const bool controlled = s.controlled_by.has_value();
    if (controlled && !was_controlled) controlled_since = std::chrono::steady_clock::now();
    if (!controlled) controlled_since.reset();
    was_controlled = controlled;
}

void GuiApp::chat_alerts(const std::vector<std::uint64_t>& partners, const FrameSettings& fs) {
    (void)partners;
    (void)fs;
}

void GuiApp::ringtone(const Snapshot& s, const FrameSettings& fs) {
    (void)fs;
    was_ringing = s.call.phase == backend::CallPhase::Ringing;
}

} // namespace gui
