// The remote window's floating toolbar, its Action menu with the Switch Monitor submenu, and the
// role-switch dialog.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <imgui.h>

#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/look.hpp"
#include "gui/main_window.hpp"
#include "gui/painters.hpp"
#include "gui/remote_frame.hpp"

namespace gui {

namespace {

constexpr ImU32 BUTTON = IM_COL32(58, 63, 72, 255);
constexpr ImU32 LABEL = IM_COL32(232, 232, 232, 255);
constexpr ImU32 GREEN = IM_COL32(43, 191, 134, 255);
constexpr ImU32 STAR = IM_COL32(245, 193, 66, 255);
constexpr ImU32 ICON = IM_COL32(210, 210, 210, 255);

enum class PickKind { Screenshot, SwitchControl, ShowCursor, Sound, Monitor };
struct Pick {
    PickKind kind = PickKind::Screenshot;
    std::int32_t index = 0;
};

struct Row {
    std::string label;
    std::optional<Pick> pick;
    bool checked = false;
    std::uint8_t submenu = 0;
};

ImU32 lighter(ImU32 c) {
    auto ch = [&](int shift) {
        const auto v = static_cast<int>(((c >> shift) & 0xFF) * 1.18f);
        return static_cast<ImU32>(std::min(v, 255));
    };
    return IM_COL32(ch(IM_COL32_R_SHIFT), ch(IM_COL32_G_SHIFT), ch(IM_COL32_B_SHIFT), 255);
}

bool hovering(const Rect& r) {
    return ImGui::IsMouseHoveringRect(r.min, r.max, false);
}

void chevron(ImDrawList* p, ImVec2 c, bool up, float thickness, ImU32 colour) {
    const float dy = up ? -2.5f : 2.5f;
    p->AddLine(ImVec2(c.x - 4.5f, c.y - dy), ImVec2(c.x, c.y + dy), colour, thickness);
    p->AddLine(ImVec2(c.x, c.y + dy), ImVec2(c.x + 4.5f, c.y - dy), colour, thickness);
}

void star(ImDrawList* p, ImVec2 c, bool filled) {
    ImVec2 pts[10];
    for (int k = 0; k < 10; ++k) {
        const double a = k * std::numbers::pi / 5 - std::numbers::pi / 2;
        const float r = k % 2 == 0 ? 8.5f : 3.57f;
        pts[k] = ImVec2(c.x + r * static_cast<float>(std::cos(a)), c.y + r * static_cast<float>(std::sin(a)));
    }
    if (filled)
        for (int k = 0; k < 10; ++k) // a fan from the centre sees every edge of the star
            p->AddTriangleFilled(c, pts[k], pts[(k + 1) % 10], STAR);
    p->AddPolyline(pts, 10, filled ? STAR : LABEL, ImDrawFlags_Closed, 1.5f);
}

void brackets(ImDrawList* p, ImVec2 c) {
    const float h = 7, arm = 4.5f, t = 1.7f;
    for (int sx : {-1, 1})
        for (int sy : {-1, 1}) {
            const ImVec2 corner(c.x + sx * h, c.y + sy * h);
            p->AddLine(corner, ImVec2(corner.x - sx * arm, corner.y), LABEL, t);
            p->AddLine(corner, ImVec2(corner.x, corner.y - sy * arm), LABEL, t);
        }
}

void bubble(ImDrawList* p, ImVec2 c) {
    p->AddRect(ImVec2(c.x - 7, c.y - 6), ImVec2(c.x + 7, c.y + 4), LABEL, 3, 0, 1.5f);
    p->AddLine(ImVec2(c.x - 3, c.y + 4), ImVec2(c.x - 5, c.y + 7.5f), LABEL, 1.5f);
    p->AddLine(ImVec2(c.x - 5, c.y + 7.5f), ImVec2(c.x, c.y + 4), LABEL, 1.5f);
    for (int i = -1; i <= 1; ++i)
        p->AddCircleFilled(ImVec2(c.x + 3.5f * i, c.y - 1), 1, LABEL);
}

// The small icon of each row, around `c`.
void row_icon(ImDrawList* p, ImVec2 c, const Row& row) {
    const float t = 1.6f;
    if (row.submenu == 1 || (row.pick && row.pick->kind == PickKind::Monitor)) { // a screen on a foot
        p->AddRect(ImVec2(c.x - 6, c.y - 5), ImVec2(c.x + 6, c.y + 3), ICON, 1.5f, 0, t);
        p->AddLine(ImVec2(c.x - 3, c.y + 6), ImVec2(c.x + 3, c.y + 6), ICON, t);
        return;
    }
    switch (row.pick->kind) {
    case PickKind::Screenshot: // a camera
        p->AddRect(ImVec2(c.x - 7, c.y - 4), ImVec2(c.x + 7, c.y + 5), ICON, 2, 0, t);
        p->AddCircle(ImVec2(c.x, c.y + 0.5f), 2.5f, ICON, 12, t);
        break;
    case PickKind::SwitchControl: // two opposed arrows
        p->AddLine(ImVec2(c.x - 6, c.y - 3), ImVec2(c.x + 6, c.y - 3), ICON, t);
        p->AddLine(ImVec2(c.x + 6, c.y - 3), ImVec2(c.x + 3, c.y - 6), ICON, t);
        p->AddLine(ImVec2(c.x - 6, c.y + 3), ImVec2(c.x + 6, c.y + 3), ICON, t);
        p->AddLine(ImVec2(c.x - 6, c.y + 3), ImVec2(c.x - 3, c.y + 6), ICON, t);
        break;
    case PickKind::ShowCursor: // an arrow head
        p->AddTriangle(ImVec2(c.x - 4, c.y - 6), ImVec2(c.x - 4, c.y + 6), ImVec2(c.x + 5, c.y + 2), ICON, t);
        break;
    case PickKind::Sound: // a speaker
        p->AddRect(ImVec2(c.x - 7, c.y - 2.5f), ImVec2(c.x - 3, c.y + 2.5f), ICON, 0, 0, t);
        p->AddTriangle(ImVec2(c.x - 3, c.y - 2.5f), ImVec2(c.x + 2, c.y - 6), ImVec2(c.x + 2, c.y + 6), ICON,
                       t);
        p->AddLine(ImVec2(c.x + 5, c.y - 3), ImVec2(c.x + 5, c.y + 3), ICON, t);
        break;
    case PickKind::Monitor:
        break;
    }
}

void panel(ImDrawList* p, const Rect& r) {
    soft_shadow(p, r.min, r.max, 12);
    p->AddRectFilled(r.min, r.max, IM_COL32(32, 35, 42, 252), 9);
    p->AddRect(r.min, r.max, IM_COL32(70, 70, 70, 255), 9, 0, 1);
}

// Draws a row; true when it was clicked.
bool draw_row(ImDrawList* p, const Rect& r, const Row& row, bool highlighted, const std::string& id) {
    ImGui::SetCursorScreenPos(r.min);
    const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(r.max.x - r.min.x, r.max.y - r.min.y));
    if (highlighted || ImGui::IsItemHovered()) p->AddRectFilled(r.min, r.max, BUTTON, 7);
    const float cy = (r.min.y + r.max.y) / 2;
    row_icon(p, ImVec2(r.min.x + 16, cy), row);
    ImFont* f = font(Family::Semibold, 13);
    const ImVec2 sz = f->CalcTextSizeA(13, FLT_MAX, 0, row.label.c_str());
    p->AddText(f, 13, ImVec2(r.min.x + 40, cy - sz.y / 2), LABEL, row.label.c_str());
    if (row.submenu == 1) {
        const float x = r.max.x - 14;
        p->AddLine(ImVec2(x - 2, cy - 4), ImVec2(x + 2, cy), IM_COL32(200, 200, 200, 255), 1.6f);
        p->AddLine(ImVec2(x + 2, cy), ImVec2(x - 2, cy + 4), IM_COL32(200, 200, 200, 255), 1.6f);
    } else if (row.checked) {
        p->AddLine(ImVec2(r.max.x - 20, cy), ImVec2(r.max.x - 17, cy + 4), GREEN, 1.8f);
        p->AddLine(ImVec2(r.max.x - 17, cy + 4), ImVec2(r.max.x - 11, cy - 4), GREEN, 1.8f);
    }
    return clicked && row.pick.has_value();
}

std::vector<Row> menu_rows(const RemoteWin& w, const RemoteFrame& f) {
    std::vector<Row> rows;
    rows.push_back({"Screenshot to Desktop", Pick{PickKind::Screenshot}, false, 0});
    rows.push_back({"Switch Control", Pick{PickKind::SwitchControl}, false, 0});
    if (f.monitors >= 2) rows.push_back({"Switch Monitor", std::nullopt, false, 1});
    rows.push_back({"Show Remote Cursor", Pick{PickKind::ShowCursor}, w.show_cursor, 0});
    rows.push_back({"Listen to Remote Sound", Pick{PickKind::Sound}, w.listen, 0});
    return rows;
}

void close_menu(RemoteWin& w) {
    w.menu_open = false;
    w.submenu = 0;
}

void leave_fullscreen(RemoteWin& w, WindowIo& io) {
    w.fullscreen = false;
    io.commands.push_back(WinCmd::LeaveFullscreen);
}

void action_menu(GuiApp& app, RemoteWin& w, const RemoteFrame& f, const backend::SessionView& v) {
    ImDrawList* p = ImGui::GetWindowDrawList();
    const std::vector<Row> rows = menu_rows(w, f);
    MenuLayout m = menu_layout(w, f);
    // The submenu follows the pointer: over the header, or over its own panel while it is open.
    const bool keep =
        m.has_monitor_row && (hovering(m.header()) || (w.submenu == 1 && m.sub && hovering(*m.sub)));
    w.submenu = keep ? 1 : 0;
    m = menu_layout(w, f);

    std::optional<Pick> picked;
    panel(p, m.panel);
    for (int i = 0; i < m.rows; ++i) {
        const Row& row = rows[static_cast<std::size_t>(i)];
        const bool open_header = row.submenu == 1 && w.submenu == 1;
        if (draw_row(p, m.row(i), row, open_header, fmt::format("menurow{}##{}", i, f.peer)))
            picked = row.pick;
    }
    if (m.sub) {
        panel(p, *m.sub);
        for (std::int32_t i = 0; i < f.monitors; ++i) {
            const Rect r{ImVec2(m.sub->min.x + 4, m.sub->min.y + 4 + 30.0f * i),
                         ImVec2(m.sub->min.x + 186, m.sub->min.y + 34 + 30.0f * i)};
            const Row row{fmt::format("Monitor {}", i + 1), Pick{PickKind::Monitor, i}, w.monitor == i, 0};
            if (draw_row(p, r, row, false, fmt::format("monrow{}##{}", i, f.peer))) picked = row.pick;
        }
    }

    if (picked) {
        switch (picked->kind) {
        case PickKind::Screenshot:
            set_toast(w, app.save_screenshot(v.frame, f.peer), f.now, 5);
            close_menu(w);
            break;
        case PickKind::SwitchControl:
            app.switch_confirm = f.peer;
            close_menu(w);
            break;
        case PickKind::Monitor:
            app.commands.send(backend::cmd::Input{f.peer, input::SwitchMonitor{picked->index}});
            w.monitor = picked->index;
            set_toast(w, fmt::format("Switched to Monitor {}", picked->index + 1), f.now, 3);
            close_menu(w);
            break;
        case PickKind::ShowCursor:
            w.show_cursor = !w.show_cursor;
            break;
        case PickKind::Sound:
            w.listen = !w.listen;
            app.commands.send(backend::cmd::RemoteAudio{w.listen, f.peer});
            break;
        }
        return;
    }
    // A press anywhere else closes the menu; the Action button toggles it itself.
    bool pressed = false;
    for (int b = 0; b < 3; ++b)
        pressed = pressed || ImGui::IsMouseClicked(b);
    if (pressed) {
        const ImVec2 at = ImGui::GetIO().MousePos;
        if (!m.panel.contains(at) && !(m.sub && m.sub->contains(at)) && !f.action.contains(at)) close_menu(w);
    }
}

} // namespace

Rect MenuLayout::row(int i) const {
    return Rect{ImVec2(panel.min.x + 4, panel.min.y + 4 + 30.0f * i),
                ImVec2(panel.min.x + 216, panel.min.y + 34 + 30.0f * i)};
}

MenuLayout menu_layout(const RemoteWin& w, const RemoteFrame& f) {
    MenuLayout m;
    m.has_monitor_row = f.monitors >= 2;
    m.rows = m.has_monitor_row ? 5 : 4;
    const ImVec2 top(f.action.min.x, f.action.max.y + 6);
    m.panel = Rect{top, ImVec2(top.x + 220, top.y + 30.0f * m.rows + 8)};
    if (m.has_monitor_row && w.submenu == 1) {
        const float h = 30.0f * static_cast<float>(f.monitors) + 8;
        float y = std::min(m.header().min.y, f.win.max.y - 8 - h);
        y = std::max(y, f.bar.min.y);
        const float x = m.panel.max.x + 3;
        m.sub = Rect{ImVec2(x, y), ImVec2(x + 190, y + h)};
    }
    return m;
}

ButtonResponse toolbar_button(ImDrawList* p, float& pen, const char* id, float width, const char* label,
                              ImU32 label_colour, ImU32 fill, std::uint64_t peer, float bar_cy) {
    const ImVec2 a(pen, bar_cy - 13), b(pen + width, bar_cy + 13);
    ImGui::SetCursorScreenPos(a);
    ButtonResponse r;
    r.clicked = ImGui::InvisibleButton(fmt::format("{}##{}", id, peer).c_str(), ImVec2(width, 26));
    r.hovered = ImGui::IsItemHovered();
    p->AddRectFilled(a, b, r.hovered ? lighter(fill) : fill, 7);
    if (label && *label) {
        ImFont* f = font(Family::Bold, 12.5f);
        const ImVec2 sz = f->CalcTextSizeA(12.5f, FLT_MAX, 0, label);
        p->AddText(f, 12.5f, ImVec2((a.x + b.x - sz.x) / 2, (a.y + b.y - sz.y) / 2), label_colour, label);
    }
    pen += width + 6;
    return r;
}

void remote_toolbar(GuiApp& app, RemoteWin& w, const RemoteFrame& f, WindowIo& io,
                    const backend::SessionView& v) {
    ImDrawList* p = ImGui::GetWindowDrawList();
    if (w.bar_collapsed) {
        ImGui::SetCursorScreenPos(f.tab.min);
        const bool clicked =
            ImGui::InvisibleButton(fmt::format("bartab##{}", f.peer).c_str(), ImVec2(54, 16));
        const bool hover = ImGui::IsItemHovered();
        p->AddRectFilled(f.tab.min, f.tab.max, hover ? IM_COL32(40, 44, 52, 245) : IM_COL32(28, 31, 38, 225),
                         8, ImDrawFlags_RoundCornersBottom);
        chevron(p, ImVec2((f.tab.min.x + f.tab.max.x) / 2, 8), false, 1.6f, IM_COL32(230, 230, 230, 255));
        if (hover) ImGui::SetTooltip("%s", tr(i18n::TextSlot::chat_2));
        if (clicked) w.bar_collapsed = false;
        return;
    }
    soft_shadow(p, f.bar.min, f.bar.max, 12);
    p->AddRectFilled(f.bar.min, f.bar.max, IM_COL32(28, 31, 38, 232), 10);
    float pen = f.bar.min.x + 10;
    if (f.title_w > 0) {
        p->AddCircleFilled(ImVec2(f.bar.min.x + 14, f.bar_cy), 4, GREEN);
        ImFont* tf = font(Family::Semibold, 12.5f);
        const ImVec2 sz = tf->CalcTextSizeA(12.5f, FLT_MAX, 0, f.title.c_str());
        p->AddText(tf, 12.5f, ImVec2(f.bar.min.x + 22, f.bar_cy - sz.y / 2), IM_COL32(224, 224, 224, 255),
                   f.title.c_str());
        pen = f.bar.min.x + 22 + sz.x + 16;
    }

    // Action.
    const float action_x = pen;
    const ButtonResponse act =
        toolbar_button(p, pen, "tb_action", 100, "Action", LABEL,
                       w.menu_open ? IM_COL32(72, 78, 90, 255) : BUTTON, f.peer, f.bar_cy);
    if (app.textures.lightning)
        p->AddImage(*app.textures.lightning, ImVec2(action_x + 14 - 8, f.bar_cy - 8),
                    ImVec2(action_x + 14 + 8, f.bar_cy + 8));
    chevron(p, ImVec2(action_x + 100 - 13, f.bar_cy), false, 1.6f, LABEL);
    if (act.clicked) {
        w.menu_open = !w.menu_open;
        if (!w.menu_open) w.submenu = 0;
    }

    // Favourite.
    bool favourite = false;
    if (app.settings) {
        std::lock_guard lk(app.settings->mu);
        const auto& fav = app.settings->value.favorites;
        favourite = std::find(fav.begin(), fav.end(), f.peer) != fav.end();
    }
    const float fav_x = pen;
    const ButtonResponse fav = toolbar_button(
        p, pen, "tb_fav", 34, "", LABEL, favourite ? IM_COL32(69, 75, 86, 255) : BUTTON, f.peer, f.bar_cy);
    star(p, ImVec2(fav_x + 17, f.bar_cy), favourite);
    if (fav.hovered) ImGui::SetTooltip("%s", favourite ? "In favorites" : "Add to favorites");
    if (fav.clicked && app.settings) {
        {
            std::lock_guard lk(app.settings->mu);
            auto& list = app.settings->value.favorites;
            const auto it = std::find(list.begin(), list.end(), f.peer);
            if (it != list.end())
                list.erase(it);
            else
                list.push_back(f.peer);
            (void)app.settings->value.save(); // the list keeps the change when the file cannot
        }
        set_toast(w, favourite ? "Removed from favorites" : "Added to favorites", f.now, 3);
    }

    // Call.
    const float call_x = pen;
    const ButtonResponse call = toolbar_button(p, pen, "tb_call", 34, "", LABEL, BUTTON, f.peer, f.bar_cy);
    const float r = call.hovered ? 13 : 12;
    const ImVec2 cc(call_x + 17, f.bar_cy);
    if (f.in_call)
        draw_call_end(p, ImVec2(cc.x - r, cc.y - r), ImVec2(cc.x + r, cc.y + r));
    else
        draw_call_answer(p, ImVec2(cc.x - r, cc.y - r), ImVec2(cc.x + r, cc.y + r));
    if (call.hovered)
        ImGui::SetTooltip(
            "%s", tr(f.in_call ? i18n::TextSlot::end_call_button : i18n::TextSlot::start_call_button));
    if (call.clicked) {
        if (f.in_call)
            app.commands.send(backend::cmd::EndCall{});
        else if (f.phase == backend::CallPhase::Idle)
            app.commands.send(backend::cmd::StartCall{f.peer});
    }

    // Chat.
    const float chat_x = pen;
    const ButtonResponse chat = toolbar_button(p, pen, "tb_chat", 72, "", LABEL, BUTTON, f.peer, f.bar_cy);
    {
        const char* text = tr(i18n::TextSlot::chat_1);
        ImFont* bf = font(Family::Bold, 12.5f);
        const ImVec2 sz = bf->CalcTextSizeA(12.5f, FLT_MAX, 0, text);
        const float total = 14 + 6 + sz.x;
        const float x0 = chat_x + 36 - total / 2;
        bubble(p, ImVec2(x0 + 7, f.bar_cy));
        p->AddText(bf, 12.5f, ImVec2(x0 + 20, f.bar_cy - sz.y / 2), LABEL, text);
    }
    if (chat.clicked) {
        app.chat_open = true;
        app.chat_peer = f.peer;
        if (app.remote_deps.restore_main)
            app.remote_deps.restore_main();
        else
            restore_main_window();
    }

    // Full screen.
    const float fs_x = pen;
    const ButtonResponse fs = toolbar_button(p, pen, "tb_fs", 34, "", LABEL, BUTTON, f.peer, f.bar_cy);
    brackets(p, ImVec2(fs_x + 17, f.bar_cy));
    if (fs.hovered) ImGui::SetTooltip("%s", w.fullscreen ? "Exit full screen" : "Full screen");
    if (fs.clicked) {
        w.fullscreen = !w.fullscreen;
        io.commands.push_back(w.fullscreen ? WinCmd::EnterFullscreen : WinCmd::LeaveFullscreen);
        if (w.fullscreen) w.fs_hint_until = f.now + 3.5;
    }

    // Disconnect.
    const ButtonResponse disc = toolbar_button(p, pen, "tb_disc", 92, tr(i18n::TextSlot::disconnect_button),
                                               pal(0), IM_COL32(224, 59, 59, 255), f.peer, f.bar_cy);
    if (disc.clicked) {
        if (w.fullscreen) leave_fullscreen(w, io);
        app.commands.send(backend::cmd::Disconnect{f.peer});
    }

    // Fold.
    const float chev_x = pen;
    const ButtonResponse fold = toolbar_button(p, pen, "tb_chev", 30, "", LABEL, BUTTON, f.peer, f.bar_cy);
    chevron(p, ImVec2(chev_x + 15, f.bar_cy), true, 1.7f, LABEL);
    if (fold.clicked) w.bar_collapsed = true;

    if (w.menu_open && !w.bar_collapsed) action_menu(app, w, f, v);
}

void remote_switch_dialog(GuiApp& app, RemoteWin& w, const RemoteFrame& f) {
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddRectFilled(f.win.min, f.win.max, IM_COL32(0, 0, 0, 160));
    const float cx = (f.win.min.x + f.win.max.x) / 2, cy = (f.win.min.y + f.win.max.y) / 2;
    const ImVec2 a(cx - 200, cy - 98), b(cx + 200, cy + 98);
    p->AddRectFilled(a, b, IM_COL32(34, 36, 40, 255), 12);
    const std::string title = "Switch Remote Control?";
    ImFont* tf = font(Family::Bold, 17);
    const ImVec2 tsz = tf->CalcTextSizeA(17, FLT_MAX, 0, title.c_str());
    p->AddText(tf, 17, ImVec2(cx - tsz.x / 2, a.y + 24), IM_COL32(255, 255, 255, 255), title.c_str());
    wrapped(p, a.x + 24, a.y + 58, 400 - 48,
            "Your partner will be able to control this computer. You can disconnect anytime.",
            Family::Semibold, 13.5f, IM_COL32(200, 200, 200, 255));
    auto button = [&](const char* id, float x0, const char* label, ImU32 colour, ImU32 fill,
                      ImU32 hover_fill) {
        const ImVec2 lo(x0, b.y - 16 - 36), hi(x0 + 128, b.y - 16);
        ImGui::SetCursorScreenPos(lo);
        const bool clicked =
            ImGui::InvisibleButton(fmt::format("{}##{}", id, f.peer).c_str(), ImVec2(128, 36));
        p->AddRectFilled(lo, hi, ImGui::IsItemHovered() ? hover_fill : fill, 8);
        ImFont* bf = font(Family::Bold, 14.5f);
        const ImVec2 sz = bf->CalcTextSizeA(14.5f, FLT_MAX, 0, label);
        p->AddText(bf, 14.5f, ImVec2((lo.x + hi.x - sz.x) / 2, (lo.y + hi.y - sz.y) / 2), colour, label);
        return clicked;
    };
    if (button("swcancel", cx - 8 - 128, "Cancel", IM_COL32(230, 230, 230, 255), IM_COL32(56, 56, 56, 255),
               IM_COL32(70, 70, 70, 255)))
        app.switch_confirm.reset();
    if (button("swok", cx + 8, "Switch", IM_COL32(255, 255, 255, 255), IM_COL32(34, 189, 138, 255),
               IM_COL32(36, 204, 149, 255))) {
        app.commands.send(backend::cmd::Switch{f.peer});
        app.switch_confirm.reset();
        set_toast(w, "Switching control\u2026", f.now, 6);
    }
}

} // namespace gui
