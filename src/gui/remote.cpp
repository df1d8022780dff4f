// One frame of a remote-screen window: close, picture upload, full-screen exit by Escape, files,
// then the password card, the waiting screen or the picture with its input, the toolbar, the hints
// and the role-switch dialog.
#include "gui/remote.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <sodium.h>

#include "backend/readers.hpp"
#include "foundation/config.hpp"
#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/look.hpp"
#include "gui/main_window.hpp"
#include "gui/painters.hpp"
#include "gui/peer_text.hpp"
#include "gui/remote_frame.hpp"
#include "util/log.hpp"

namespace gui {

namespace {

constexpr ImU32 GREEN = IM_COL32(43, 191, 134, 255);
// A wrong password is an error; a lock-out only asks for patience.
constexpr ImU32 REFUSED = IM_COL32(224, 59, 59, 255);
constexpr ImU32 LOCKED_OUT = IM_COL32(214, 136, 18, 255);

// Why the card shows again: what the host said of the last password.
std::optional<std::pair<const char*, ImU32>> refusal_line(backend::Refusal r) {
    switch (r) {
    case backend::Refusal::WrongPassword:
        return std::pair{"Wrong password. Try again.", REFUSED};
    case backend::Refusal::LockedOut:
        // The host's refusal carries no length; its lock-outs last 30 s at first, 5 min at most.
        return std::pair{"Too many tries: wait 30 s to 5 min.", LOCKED_OUT};
    case backend::Refusal::NotRefused:
        break;
    }
    return std::nullopt;
}

std::string fmt_slot(i18n::TextSlot slot, const std::string& arg) {
    return fill(tr(slot), arg);
}

ImVec2 text_size(Family family, float size, const std::string& text) {
    return font(family, size)->CalcTextSizeA(size, FLT_MAX, 0, text.c_str());
}

void centred_text(ImDrawList* p, Family family, float size, float cx, float top, ImU32 colour,
                  const std::string& logical) {
    const std::string& text = peer_line(font(family, size), size, logical);
    want_glyphs(font(family, size), text);
    const ImVec2 sz = text_size(family, size, text);
    p->AddText(font(family, size), size, ImVec2(cx - sz.x / 2, top), colour, text.c_str());
}

// A horizontally centred pill with its text (a toast may name a file in any script).
void pill(ImDrawList* p, float cx, float cy, ImU32 fill, ImU32 colour, const std::string& logical) {
    const std::string& text = peer_line(font(Family::Semibold, 13), 13, logical);
    want_glyphs(font(Family::Semibold, 13), text);
    const ImVec2 sz = text_size(Family::Semibold, 13, text);
    const float half = (sz.x + 36) / 2;
    p->AddRectFilled(ImVec2(cx - half, cy - 16), ImVec2(cx + half, cy + 16), fill, 16);
    p->AddText(font(Family::Semibold, 13), 13, ImVec2(cx - sz.x / 2, cy - sz.y / 2), colour, text.c_str());
}

// Overwrites what the toolkit's text field kept of a password.
void wipe_field_state() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g) return;
    ImGuiInputTextState& st = g->InputTextState;
    if (!st.TextW.empty())
        sodium_memzero(st.TextW.Data, static_cast<std::size_t>(st.TextW.Size) * sizeof(ImWchar));
    if (!st.TextA.empty()) sodium_memzero(st.TextA.Data, static_cast<std::size_t>(st.TextA.Size));
    if (!st.InitialTextA.empty())
        sodium_memzero(st.InitialTextA.Data, static_cast<std::size_t>(st.InitialTextA.Size));
}

// A held Enter sends once: the field takes the keyboard again after each try.
bool enter_pressed(const std::vector<SDL_Event>& events) {
    return std::any_of(events.begin(), events.end(), [](const SDL_Event& e) {
        return e.type == SDL_KEYDOWN && e.key.repeat == 0 &&
               (e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_KP_ENTER);
    });
}

} // namespace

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

std::int64_t menu_monitors(std::int64_t reported) {
    return std::clamp<std::int64_t>(reported, 1, backend::MAX_MONITORS);
}

std::pair<std::string, double> push_toast(const rtc::PushReport& r, const std::string& peer) {
    using K = rtc::PushReport;
    switch (r.kind) {
    case K::Asking:
        return {fmt::format("Waiting for {} to accept the files\u2026", peer), 65};
    case K::Progress: {
        const std::uint64_t p = r.total == 0 ? 100 : r.done * 100 / r.total;
        return {fmt::format("Sending {}  \u00b7  {}%", r.name, p), 30};
    }
    case K::Sent:
        if (r.files == 0) return {"Nothing sent: no file could be read", 6};
        return {fmt::format("Sent {} file(s) to {}", r.files, peer), 6};
    case K::Declined:
        return {fmt::format("{} declined the files", peer), 6};
    case K::DeclinedBefore:
        return {fmt::format("Nothing sent: {} declined files earlier in this session", peer), 6};
    case K::Unanswered:
        return {fmt::format("Nothing sent: {} did not answer in time", peer), 6};
    case K::CutOff:
        return {r.name.empty() ? std::string("The file transfer was cut off")
                               : fmt::format("Sending {} was cut off", r.name),
                6};
    }
    return {std::string(), 0};
}

void set_toast(RemoteWin& w, std::string text, double now, double seconds) {
    w.toast = std::move(text);
    w.toast_until = now + seconds;
}

void GuiApp::render_remote_window(WindowIo& io, const backend::SessionView& v) {
    // 1. Closing only asks the backend; the window goes with the session.
    if (io.close_requested) {
        commands.send(backend::cmd::Disconnect{v.id});
        return;
    }
    // 2.-3.
    RemoteWin& w = remotes[v.id];
    if (!remote_deps.gpu) remote_deps.gpu = gl_picture_gpu();
    io.content_changed = upload_picture(w, v, *remote_deps.gpu);
    if (io.drag_over) w.drag_over = *io.drag_over;
    if (!io.dropped_files.empty()) w.drag_over = false;

    // 4.
    ImDrawList* p = ImGui::GetWindowDrawList();
    RemoteFrame f;
    f.peer = v.id;
    f.live = v.live;
    f.need_password =
        (v.need_password && v.need_password->load()) || v.refusal != backend::Refusal::NotRefused;
    f.now = ImGui::GetTime();
    // A window that floats inside the main window draws from where the toolkit put it.
    const ImVec2 o(io.x, io.y);
    f.win = Rect{o, ImVec2(o.x + io.width, o.y + io.height)};
    if (io.content_changed && w.tex_size.first > 0 && w.tex_size.second > 0) {
        // Where the picture's changed pixels land, widened by the filter's reach into their neighbours
        // and by a pixel more for the rounding of pixel centres.
        const float sx = (f.win.max.x - f.win.min.x) / static_cast<float>(w.tex_size.first);
        const float sy = (f.win.max.y - f.win.min.y) / static_cast<float>(w.tex_size.second);
        const float reach_x = sx + 1, reach_y = sy + 1;
        for (const PixelBox& b : w.changed)
            io.changed_areas.push_back(std::array<float, 4>{
                std::max(f.win.min.x, f.win.min.x + static_cast<float>(b.x0) * sx - reach_x),
                std::max(f.win.min.y, f.win.min.y + static_cast<float>(b.y0) * sy - reach_y),
                std::min(f.win.max.x, f.win.min.x + static_cast<float>(b.x1) * sx + reach_x),
                std::min(f.win.max.y, f.win.min.y + static_cast<float>(b.y1) * sy + reach_y)});
    }
    // The picture, or the wait for it, covers the window: a background under them would be drawn for
    // nothing, and with a software renderer every layer of a changed area costs.
    if (f.need_password) p->AddRectFilled(f.win.min, f.win.max, IM_COL32(16, 16, 16, 255));

    // 5. Escape leaves full screen; its release still goes to the host.
    if (w.fullscreen && take_escape_presses(io.events)) {
        w.fullscreen = false;
        io.commands.push_back(WinCmd::LeaveFullscreen);
    }

    // 6. The frame's values.
    {
        std::lock_guard lk(shared->mu);
        const backend::CallState& call = shared->value.call;
        f.phase = call.phase;
        f.in_call = call.peer == v.id &&
                    (call.phase == backend::CallPhase::Outgoing || call.phase == backend::CallPhase::Active);
        const auto it = shared->value.peers.find(v.id);
        f.monitors = menu_monitors(it == shared->value.peers.end() ? 1 : it->second.monitors);
        // 6a. The newest word on this window's file pushes, told once.
        const auto push = shared->value.pushes.find(v.id);
        const std::uint64_t seq = push == shared->value.pushes.end() ? 0 : push->second.seq;
        if (!w.push_seen) {
            w.push_seen = seq;
        } else if (seq > *w.push_seen) {
            w.push_seen = seq;
            auto [text, seconds] = push_toast(push->second.report, format_id(v.id));
            if (push->second.report.kind != rtc::PushReport::Progress)
                util::logger("quillmaren::gui")->info("files to {}: {}", v.id, text);
            set_toast(w, std::move(text), f.now, seconds);
        }
    }
    // Behind the password card nothing is controlled yet.
    f.title =
        fmt_slot(v.live && !f.need_password ? i18n::TextSlot::controlling : i18n::TextSlot::connecting_to,
                 id_label(v.id));
    want_glyphs(font(Family::Semibold, 12.5f), f.title); // the alias may be in any script
    const float cx = o.x + io.width / 2;
    const float text_w = text_size(Family::Semibold, 12.5f, f.title).x;
    f.title_w = io.width > 560 ? text_w + 14 : 0;
    const float half = (430 + f.title_w + 36) / 2;
    f.bar = Rect{ImVec2(cx - half, o.y + 8), ImVec2(cx + half, o.y + 44)};
    f.bar_cy = o.y + 26;
    f.tab = Rect{ImVec2(cx - 27, o.y), ImVec2(cx + 27, o.y + 16)};
    const float action_x = f.title_w > 0 ? f.bar.min.x + 22 + text_w + 16 : f.bar.min.x + 10;
    f.action = Rect{ImVec2(action_x, f.bar_cy - 13), ImVec2(action_x + 100, f.bar_cy + 13)};
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool mouse_valid = ImGui::IsMousePosValid(&mouse);
    bool bar_hovered = mouse_valid && (w.bar_collapsed ? f.tab.contains(mouse) : f.bar.contains(mouse));
    // A click on the open menu is the menu's, not the remote PC's.
    if (mouse_valid && w.menu_open && !w.bar_collapsed) {
        const MenuLayout m = menu_layout(w, f);
        bar_hovered = bar_hovered || m.panel.contains(mouse) || (m.sub && m.sub->contains(mouse));
    }
    bar_hovered = bar_hovered || switch_confirm == v.id;

    // 7. Files dropped or pasted.
    if (f.live && !f.need_password) {
        if (!io.dropped_files.empty()) {
            FileSend out = file_send(io.dropped_files, false);
            set_toast(w, std::move(out.toast), f.now, 4);
            if (!out.files.empty()) commands.send(backend::cmd::SendFiles{false, v.id, std::move(out.files)});
        }
        if (has_paste_press(io.events)) {
            std::vector<std::string> list =
                remote_deps.clipboard_files ? remote_deps.clipboard_files() : backend::clipboard_file_list();
            if (!list.empty()) {
                remove_paste_presses(io.events);
                FileSend out = file_send(std::move(list), true);
                set_toast(w, std::move(out.toast), f.now, 5);
                if (!out.files.empty())
                    commands.send(backend::cmd::SendFiles{true, v.id, std::move(out.files)});
            }
        }
    }

    // 8. Content.
    const float cy = o.y + io.height / 2;
    const bool card_comes = f.need_password && !w.card_up;
    w.card_up = f.need_password;
    if (f.need_password) {
        const auto refusal = refusal_line(v.refusal);
        const float cw = 330, ch = refusal ? 184 : 156;
        const ImVec2 a(cx - cw / 2, cy - ch / 2), b(cx + cw / 2, cy + ch / 2);
        soft_shadow(p, a, b, 14);
        p->AddRectFilled(a, b, pal(0), 14);
        p->AddText(font(Family::Bold, 14.5f), 14.5f, ImVec2(a.x + 22, a.y + 20), pal(2),
                   tr(i18n::TextSlot::password_required));
        p->AddRectFilled(ImVec2(a.x + 22, a.y + 54), ImVec2(b.x - 22, a.y + 94), pal(14), 10);
        p->AddRect(ImVec2(a.x + 22, a.y + 54), ImVec2(b.x - 22, a.y + 94), pal(15), 10, 0, 2);
        std::string& text = pw_input[v.id];
        ImGui::SetCursorScreenPos(ImVec2(a.x + 22 + 14, a.y + 54 + 9));
        ImFont* pw_font = font(Family::Semibold, 15);
        ImGui::PushFont(pw_font);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_Text, pal(2));
        // A single-line field is as high as its font plus the padding: the padding makes it 22.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(0, std::max(0.0f, (22 - pw_font->FontSize) / 2)));
        ImGui::SetNextItemWidth(258);
        // The card takes the keyboard each time it comes, and it comes back after a refusal: the next
        // try is typed at once and Enter sends it. The focus lands in the next frame.
        if (card_comes) {
            ImGui::SetKeyboardFocusHere();
            frame_wanted = true;
        }
        with_text_cursor([&] {
            return ImGui::InputTextWithHint(fmt::format("##pw{}", v.id).c_str(),
                                            tr(i18n::TextSlot::password_hint), &text,
                                            ImGuiInputTextFlags_Password);
        });
        const bool entered = ImGui::IsItemDeactivated() && enter_pressed(io.events);
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(2);
        ImGui::PopFont();
        const ImVec2 ok0(a.x + 22, a.y + 104), ok1(b.x - 22, a.y + 144);
        ImGui::SetCursorScreenPos(ok0);
        const bool clicked = ImGui::InvisibleButton(fmt::format("pwok##{}", v.id).c_str(),
                                                    ImVec2(ok1.x - ok0.x, ok1.y - ok0.y));
        rounded_gradient(p, ok0, ok1, 11,
                         ImGui::IsItemHovered() ? IM_COL32(35, 196, 143, 255) : IM_COL32(34, 189, 138, 255),
                         IM_COL32(26, 169, 160, 255));
        const std::string label = tr(i18n::TextSlot::connect_button);
        centred_text(p, Family::Bold, 14, (ok0.x + ok1.x) / 2,
                     (ok0.y + ok1.y) / 2 - text_size(Family::Bold, 14, label).y / 2, pal(0), label);
        if (clicked || entered) {
            std::string password = text;
            // What was typed goes nowhere else: the entry's whole buffer and the field's copies are
            // overwritten before the entry goes.
            text.resize(text.capacity());
            sodium_memzero(text.data(), text.size());
            wipe_field_state();
            pw_input.erase(v.id);
            commands.send(backend::cmd::SubmitPassword{v.id, std::move(password)});
            // Enter let go of the field; a refusal may bring the card back before a frame without it.
            w.card_up = false;
        }
        if (refusal) centred_text(p, Family::Semibold, 13.5f, cx, a.y + 154, refusal->second, refusal->first);
    } else if (!w.texture) {
        p->AddRectFilled(f.win.min, f.win.max, IM_COL32(21, 21, 21, 255));
        draw_logo(p, ImVec2(cx - 26, cy - 64 - 26), ImVec2(cx + 26, cy - 64 + 26));
        const float head = cy - 12;
        const std::string headline = v.live ? std::string(tr(i18n::TextSlot::loading_screen))
                                            : fmt_slot(i18n::TextSlot::waiting_accept, format_id(v.id));
        centred_text(p, Family::Bold, 18, cx, head, IM_COL32(238, 238, 238, 255), headline);
        if (!v.live)
            centred_text(p, Family::Semibold, 13.5f, cx, head + 32, IM_COL32(158, 158, 158, 255),
                         tr(i18n::TextSlot::approve_remote_hint));
        const float dots_y = head + (v.live ? 42 : 72);
        // The pulse as of the step's start; the next frame comes when the next step begins.
        const double step = std::chrono::duration<double>(ANIMATION_FRAME).count();
        const double at = std::floor(f.now / step) * step;
        frame_within(std::chrono::milliseconds(
            std::max<long long>(1, std::llround(std::ceil((at + step - f.now) * 1000)))));
        // With nothing over them, the dots are the window's moving part: each step draws them alone.
        ImDrawList* dots = p;
        if (io.x == 0 && io.y == 0 && !w.drag_over && !w.menu_open && switch_confirm != v.id) {
            dots = ImGui::GetForegroundDrawList();
            io.moving_area = std::array<float, 4>{cx - 24, dots_y - 8, cx + 24, dots_y + 8};
        }
        for (int k = 0; k < 3; ++k) {
            const double a = 70 + 185 * (0.5 + 0.5 * std::sin(3.2 * at - 0.55 * k));
            const auto alpha = static_cast<int>(std::trunc(std::clamp(a, 0.0, 255.0)));
            dots->AddCircleFilled(ImVec2(cx - 16 + 16.0f * k, dots_y), 4.5f, IM_COL32(43, 191, 134, alpha));
        }
    } else {
        add_picture(p, *w.texture, f.win.min, f.win.max);
        const std::optional<std::pair<std::int32_t, std::int32_t>> pos =
            mouse_valid ? map_pointer(mouse, f.win.min, f.win.max) : std::nullopt;
        if (io.width > 0 && io.height > 0 && !bar_hovered) {
            if (pos) {
                if (pos != w.last_pos) {
                    w.last_pos = pos;
                    commands.send(backend::cmd::Input{v.id, input::MouseMove{pos->first, pos->second}});
                }
            } else {
                w.last_pos.reset();
            }
            // Read again: the host may ask for a password while this frame runs.
            remote_input(io.events, pos.has_value(), commands, v.id,
                         v.need_password && v.need_password->load());
        }
        if (w.show_cursor && pos) {
            draw_cursor_arrow(p, mouse);
            // The arrow is the pointer over the picture: the system's own, on the same spot and of the
            // same shape, would hide it. Over the toolbar and its menu the system's pointer stays.
            if (!bar_hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_None);
        }
    }

    // 9.-10. Toolbar and menu.
    remote_toolbar(*this, w, f, io, v);

    // 11. Hints.
    // A hint goes by itself, so the frame that removes it is asked for.
    const auto until = [&](double end) {
        frame_within(std::chrono::milliseconds(static_cast<long long>(std::ceil((end - f.now) * 1000))));
    };
    if (w.fullscreen && f.now < w.fs_hint_until) until(w.fs_hint_until);
    if (w.toast && f.now < w.toast_until) until(w.toast_until);
    if (w.fullscreen && f.now < w.fs_hint_until)
        pill(p, cx, f.bar.max.y + 26, IM_COL32(18, 18, 18, 215), IM_COL32(242, 242, 242, 255),
             "Press Esc to exit full screen");
    if (w.drag_over && f.live && !f.need_password) {
        p->AddRectFilled(f.win.min, f.win.max, IM_COL32(10, 22, 15, 150));
        p->AddRect(ImVec2(o.x + 18, o.y + 18), ImVec2(f.win.max.x - 18, f.win.max.y - 18), GREEN, 14, 0, 2);
        const std::string hint = "Drop files to send to the remote";
        centred_text(p, Family::Bold, 20, cx, cy - text_size(Family::Bold, 20, hint).y / 2,
                     IM_COL32(244, 244, 244, 255), hint);
    }
    if (w.toast && f.now < w.toast_until)
        pill(p, cx, f.win.max.y - 28, IM_COL32(22, 42, 30, 235), IM_COL32(245, 245, 245, 255), *w.toast);

    // 12.
    if (switch_confirm == v.id) remote_switch_dialog(*this, w, f);
}

} // namespace gui
