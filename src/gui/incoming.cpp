// The incoming-request and incoming-call windows, and the rule that opens them.
#include "gui/incoming.hpp"

#include <algorithm>
#include <cfloat>

#include <imgui.h>

#include "foundation/config.hpp"
#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/chat.hpp"
#include "gui/look.hpp"
#include "gui/painters.hpp"
#include "gui/peer_text.hpp"

namespace gui {

namespace {

constexpr ImU32 GREEN = IM_COL32(43, 191, 134, 255);
constexpr int REQUEST_W = 460, REQUEST_H = 432, CALL_W = 360, CALL_H = 224;
// How much of its colour Allow shows over the window's while it takes no clicks yet.
constexpr float ALLOW_DIMMED = 0.4f;

// Fixed size and above every other window, so a request shows while the main window is hidden.
WindowSpec on_top(const char* id, const char* title, int width, int height, IconPtr icon) {
    WindowSpec w;
    w.id = id;
    w.title = title;
    w.width = w.min_width = width;
    w.height = w.min_height = height;
    w.resizable = false;
    w.fixed_size = true;
    w.always_on_top = true;
    w.floats_when_refused = true;
    w.icon = std::move(icon);
    return w;
}

const char* slot(i18n::TextSlot s) {
    return tr(s);
}

ImVec2 size_of(Family family, float size, std::string_view text) {
    return font(family, size)->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
}

// Text anchored by the fraction (ax, ay) of its box at `at`.
void text_at(ImDrawList* p, ImVec2 at, float ax, float ay, Family family, float size, ImU32 colour,
             std::string_view logical) {
    const std::string& text = peer_line(font(family, size), size, logical); // an alias in any script
    const ImVec2 sz = size_of(family, size, text);
    p->AddText(font(family, size), size, ImVec2(at.x - sz.x * ax, at.y - sz.y * ay), colour, text.data(),
               text.data() + text.size());
}

// `c` faded into the opaque `under`, keeping `keep` of it.
ImU32 faded(ImU32 c, ImU32 under, float keep) {
    const ImVec4 a = ImGui::ColorConvertU32ToFloat4(c), b = ImGui::ColorConvertU32ToFloat4(under);
    return ImGui::ColorConvertFloat4ToU32(
        ImVec4(b.x + (a.x - b.x) * keep, b.y + (a.y - b.y) * keep, b.z + (a.z - b.z) * keep, 1.0f));
}

// Once the monitor is known: the window in its middle, never off its top-left corner.
bool centre(WindowIo& io, int width, int height) {
    if (!io.monitor) return false;
    const auto& m = *io.monitor;
    io.set_position =
        std::pair{m.x + std::max(0, (m.width - width) / 2), m.y + std::max(0, (m.height - height) / 2)};
    return true;
}

void keyboard_icon(ImDrawList* p, float cx, float m, ImU32 c) {
    p->AddRect(ImVec2(cx - 11, m - 7), ImVec2(cx + 11, m + 7), c, 3, 0, 1.6f);
    for (float dx : {-6.0f, 0.0f, 6.0f})
        p->AddCircleFilled(ImVec2(cx + dx, m - 2), 1.1f, c);
    p->AddLine(ImVec2(cx - 6, m + 3.5f), ImVec2(cx + 6, m + 3.5f), c, 1.4f);
}

void mouse_icon(ImDrawList* p, float cx, float m, ImU32 c) {
    p->AddRect(ImVec2(cx - 6.5f, m - 9.5f), ImVec2(cx + 6.5f, m + 9.5f), c, 6, 0, 1.6f);
    p->AddLine(ImVec2(cx, m - 8), ImVec2(cx, m - 2), c, 1.4f);
}

void clipboard_icon(ImDrawList* p, float cx, float m, ImU32 c) {
    p->AddRect(ImVec2(cx - 7.5f, m + 1 - 9), ImVec2(cx + 7.5f, m + 1 + 9), c, 3, 0, 1.6f);
    p->AddRect(ImVec2(cx - 3.5f, m - 7 - 2), ImVec2(cx + 3.5f, m - 7 + 2), c, 1, 0, 1.6f);
}

} // namespace

WindowSpec incoming_spec(IconPtr icon) {
    WindowSpec w = on_top("incoming-request", "Quillmaren \u2014 Connection request", REQUEST_W, REQUEST_H,
                          std::move(icon));
    w.close_button_only = true;
    return w;
}

WindowSpec incoming_call_spec(IconPtr icon) {
    return on_top("incoming-call", "Quillmaren \u2014 Incoming call", CALL_W, CALL_H, std::move(icon));
}

bool GuiApp::allow_armed() const {
    return frame != incoming_arm.frame && incoming_arm.seen_at &&
           alert_platform.now() - *incoming_arm.seen_at >= ALLOW_ARMING;
}

void GuiApp::incoming_windows(Toolkit& tk, const Snapshot& s) {
    // 1.-3. The request waits while the settings view is open.
    if (!settings_open) {
        if (!s.incoming) {
            incoming_for.reset();
            incoming_centered = false;
        } else {
            const std::uint64_t caller = s.incoming->second;
            if (incoming_for != caller) {
                if (settings) {
                    std::lock_guard lk(settings->mu);
                    const settings::Settings& st = settings->value;
                    incoming_perms = {st.allow_input, st.allow_input, st.allow_clipboard,
                                      st.allow_file_transfer};
                }
                incoming_for = caller;
                incoming_arm = {frame, std::nullopt};
            }
            const auto request = *s.incoming;
            tk.window(incoming_spec(icon), [&](WindowIo& io) { incoming_window(io, request); });
        }
    }
    // 4. A ring shows regardless.
    if (s.call.phase == backend::CallPhase::Ringing && s.call.peer) {
        const std::uint64_t peer = *s.call.peer;
        tk.window(incoming_call_spec(icon), [&](WindowIo& io) { incoming_call_window(io, peer); });
        tk.request_repaint(std::chrono::milliseconds(0));
    } else {
        call_centered = false;
    }
}

void GuiApp::incoming_window(WindowIo& io, const std::pair<std::string, std::uint64_t>& request) {
    const auto& [session, caller] = request;
    // 1.
    if (io.close_requested) {
        commands.send(backend::cmd::Decline{session});
        return;
    }
    // 2.
    if (!incoming_centered && centre(io, REQUEST_W, REQUEST_H)) incoming_centered = true;
    if (!incoming_arm.seen_at && io.on_screen) incoming_arm.seen_at = alert_platform.now();

    // 3.
    const float x0 = io.x, y0 = io.y, x1 = io.x + io.width, y1 = io.y + io.height, w = x1 - x0;
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), pal(0));
    draw_logo(p, ImVec2(x0 + 18, y0 + 14), ImVec2(x0 + 42, y0 + 38));
    text_at(p, ImVec2(x0 + 50, y0 + 26), 0, 0.5f, Family::Bold, 15, pal(2), "Quillmaren");
    text_at(p, ImVec2(x0 + 158, y0 + 27), 0, 0.5f, Family::Semibold, 11, pal(3), config::VERSION);
    p->AddLine(ImVec2(x0, y0 + 52), ImVec2(x1, y0 + 52), pal(8), 1.0f);
    const std::string title = fill_first(slot(i18n::TextSlot::wants_control), id_label(caller));
    text_at(p, ImVec2(x0 + 28, y0 + 74), 0, 0, Family::Bold, 17, pal(2), title);
    text_at(p, ImVec2(x0 + 28, y0 + 104), 0, 0, Family::Semibold, 13, pal(12),
            slot(i18n::TextSlot::allow_use));

    // 4. Rows: only the switch reacts.
    struct Row {
        i18n::TextSlot label;
        bool* box;
        void (*icon)(ImDrawList*, float, float, ImU32);
    };
    const Row rows[] = {{i18n::TextSlot::perm_keyboard, &incoming_perms.keyboard, keyboard_icon},
                        {i18n::TextSlot::perm_mouse, &incoming_perms.mouse, mouse_icon},
                        {i18n::TextSlot::perm_clipboard, &incoming_perms.clipboard, clipboard_icon}};
    for (int i = 0; i < 3; ++i) {
        const float top = y0 + 136 + 50.0f * static_cast<float>(i), m = top + 21;
        p->AddRectFilled(ImVec2(x0 + 28, top), ImVec2(x1 - 28, top + 42), pal(23), 10);
        rows[i].icon(p, x0 + 50, m, pal(2));
        text_at(p, ImVec2(x0 + 70, m), 0, 0.5f, Family::Semibold, 14, pal(2), slot(rows[i].label));
        ImGui::SetCursorScreenPos(ImVec2(x1 - 88, m - 13));
        ImGui::PushID(i);
        if (ImGui::InvisibleButton("##switch", ImVec2(46, 26))) *rows[i].box = !*rows[i].box;
        ImGui::PopID();
        const bool on = *rows[i].box;
        p->AddRectFilled(ImVec2(x1 - 88, m - 13), ImVec2(x1 - 42, m + 13), on ? GREEN : pal(8), 13);
        p->AddCircleFilled(ImVec2(on ? x1 - 55 : x1 - 75, m), 10, pal(0));
    }

    footer_bar(p, ImVec2(x0, y0), ImVec2(x1, y1));

    // 5. Allow. Until it takes clicks it is drawn faded, and the frame that arms it is asked for.
    const bool armed = allow_armed();
    if (!armed && incoming_arm.seen_at) {
        const auto left = ALLOW_ARMING - (alert_platform.now() - *incoming_arm.seen_at);
        frame_within(
            std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(left)));
    }
    const auto look = [&](ImU32 c) { return armed ? c : faded(c, pal(0), ALLOW_DIMMED); };
    const float bw = (w - 68) * 0.56f;
    const ImVec2 allow0(x0 + 28, y1 - 108), allow1(x0 + 28 + bw, y1 - 66);
    ImGui::SetCursorScreenPos(allow0);
    const bool allow = ImGui::InvisibleButton("##allow", ImVec2(bw, 42));
    const bool over_allow = armed && ImGui::IsItemHovered();
    if (armed)
        p->AddRectFilled(ImVec2(allow0.x, allow0.y + 2), ImVec2(allow1.x, allow1.y + 2),
                         IM_COL32(224, 106, 12, 40), 11);
    rounded_gradient(p, allow0, allow1, 11,
                     over_allow ? IM_COL32(255, 137, 32, 255) : look(IM_COL32(245, 130, 31, 255)),
                     look(IM_COL32(224, 106, 12, 255)));
    text_at(p, ImVec2((allow0.x + allow1.x) / 2, (allow0.y + allow1.y) / 2), 0.5f, 0.5f, Family::Bold, 14.5f,
            pal(0), slot(i18n::TextSlot::allow_button));
    // A click that was aimed at the previous caller must not grant this one.
    if (allow && armed) {
        rtc::HostPermissions perms;
        perms.pointer = incoming_perms.mouse;
        perms.keyboard = incoming_perms.keyboard;
        perms.clipboard = incoming_perms.clipboard;
        perms.files = incoming_perms.files;
        commands.send(backend::cmd::Accept{perms, caller, session});
    }

    // 6. Deny.
    const ImVec2 deny0(allow1.x + 12, allow0.y), deny1(x1 - 28, allow1.y);
    ImGui::SetCursorScreenPos(deny0);
    const bool deny = ImGui::InvisibleButton("##deny", ImVec2(std::max(1.0f, deny1.x - deny0.x), 42));
    p->AddRectFilled(deny0, deny1, ImGui::IsItemHovered() ? pal(5) : pal(23), 11);
    p->AddRect(ImVec2(deny0.x + 0.5f, deny0.y + 0.5f), ImVec2(deny1.x - 0.5f, deny1.y - 0.5f), pal(8), 11, 0,
               1.0f);
    text_at(p, ImVec2((deny0.x + deny1.x) / 2, (deny0.y + deny1.y) / 2), 0.5f, 0.5f, Family::Bold, 14.5f,
            pal(2), slot(i18n::TextSlot::deny_button));
    if (deny) commands.send(backend::cmd::Decline{session});
}

void GuiApp::incoming_call_window(WindowIo& io, std::uint64_t peer) {
    // 1.
    if (io.close_requested) {
        call_declined = true;
        commands.send(backend::cmd::DeclineCall{peer});
        return;
    }
    // 2.
    if (!call_centered && centre(io, CALL_W, CALL_H)) call_centered = true;

    // 3.
    const float x0 = io.x, y0 = io.y, x1 = io.x + io.width, y1 = io.y + io.height, cx = (x0 + x1) / 2;
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), pal(0));
    draw_logo(p, ImVec2(x0 + 17, y0 + 14), ImVec2(x0 + 39, y0 + 36));
    text_at(p, ImVec2(x0 + 46, y0 + 25), 0, 0.5f, Family::Bold, 14, pal(2), "Quillmaren");
    p->AddLine(ImVec2(x0, y0 + 50), ImVec2(x1, y0 + 50), pal(8), 1.0f);
    const std::string title = fill_first(slot(i18n::TextSlot::incoming_call), id_label(peer));
    text_at(p, ImVec2(cx, y0 + 76), 0.5f, 0.5f, Family::Bold, 16, pal(2), title);

    // 4. The discs react on their 62 x 62 squares; the hover size is only drawn.
    auto disc = [&](const char* id, float x, i18n::TextSlot label,
                    void (*draw)(ImDrawList*, ImVec2, ImVec2)) {
        const ImVec2 a(x - 31, y0 + 132 - 31);
        ImGui::SetCursorScreenPos(a);
        const bool clicked = ImGui::InvisibleButton(id, ImVec2(62, 62));
        const float grow = ImGui::IsItemHovered() ? 3.0f : 0.0f;
        if (grow > 0) ImGui::SetTooltip("%s", slot(label));
        draw(p, ImVec2(a.x - grow, a.y - grow), ImVec2(a.x + 62 + grow, a.y + 62 + grow));
        text_at(p, ImVec2(x, y0 + 171), 0.5f, 0, Family::Semibold, 12, pal(12), slot(label));
        return clicked;
    };
    if (disc("##accept", cx - 69, i18n::TextSlot::accept_button, draw_call_answer))
        commands.send(backend::cmd::AcceptCall{peer});
    if (disc("##decline", cx + 69, i18n::TextSlot::decline_button, draw_call_end)) {
        call_declined = true;
        commands.send(backend::cmd::DeclineCall{peer});
    }
}

} // namespace gui
