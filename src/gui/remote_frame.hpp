#pragma once
// What one frame of a remote-screen window computes once and its toolbar, menu and dialog share.

#include <cstdint>
#include <optional>
#include <string>

#include <imgui.h>

#include "backend/state.hpp"
#include "gui/remote.hpp"
#include "gui/shell.hpp"

namespace gui {

class GuiApp;

struct Rect {
    ImVec2 min, max;
    bool contains(ImVec2 p) const { return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y; }
};

struct RemoteFrame {
    std::uint64_t peer = 0;
    bool live = false, need_password = false;
    bool in_call = false;
    backend::CallPhase phase = backend::CallPhase::Idle;
    std::int64_t monitors = 1; // 1..16
    double now = 0;
    Rect win;              // the whole content rectangle
    std::string title;     // shown when title_w > 0
    float title_w = 0;     // title text width + 14, or 0
    Rect bar, tab, action; // the bar, the collapsed tab, the Action button
    float bar_cy = 0;
};

// The open Action menu's panels.
struct MenuLayout {
    Rect panel;
    int rows = 0;
    bool has_monitor_row = false;
    std::optional<Rect> sub; // the Switch Monitor panel while it is open
    Rect row(int i) const;
    Rect header() const { return row(2); }
};
MenuLayout menu_layout(const RemoteWin& w, const RemoteFrame& f);

// Steps of the window's frame drawn by the toolbar code: the bar or its tab, the menu, the dialog.
void remote_toolbar(GuiApp& app, RemoteWin& w, const RemoteFrame& f, WindowIo& io,
                    const backend::SessionView& v);
void remote_switch_dialog(GuiApp& app, RemoteWin& w, const RemoteFrame& f);

// Shows `text` at the bottom of the window until now + `seconds`.
void set_toast(RemoteWin& w, std::string text, double now, double seconds);

} // namespace gui
