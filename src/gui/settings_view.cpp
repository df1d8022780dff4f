// The settings view: header with its close button, the tab column, the rows of the chosen tab over a
// per-frame copy of the settings, scrolling, the panel height, and the write-back of what changed.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <imgui.h>

#include "foundation/config.hpp"
#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/feedback_form.hpp"
#include "gui/look.hpp"
#include "gui/painters.hpp"
#include "gui/settings_rules.hpp"
#include "gui/settings_widgets.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace gui {

namespace {

using i18n::TextSlot;

constexpr std::size_t TAB_COUNT = 7;
constexpr std::size_t MAINTENANCE = 6;

const char* slot(TextSlot s) {
    return tr(s);
}

// Shaped before upper-cased: the shaped glyphs have no case, and the Latin letters around them keep it.
std::string heading_of(TextSlot s) {
    return heading_upper(tr(s));
}

void heading(ImDrawList* p, float x0, float& y, std::string_view text) {
    draw_text(p, Family::Bold, 12, ImVec2(x0, y), Anchor::LeftTop, packed(ACCENT_TEXT), text);
    y += 30;
}

void tab_icon(ImDrawList* p, std::size_t tab, ImVec2 c, ImU32 col) {
    constexpr float w = 1.7f;
    auto pt = [&](float x, float y) { return ImVec2(c.x + x, c.y + y); };
    auto line = [&](float ax, float ay, float bx, float by, float width = 1.7f) {
        p->AddLine(pt(ax, ay), pt(bx, by), col, width);
    };
    switch (tab) {
    case 0:
        p->AddCircle(c, 4.6f, col, 0, w);
        p->AddCircleFilled(c, 1.5f, col);
        for (int k = 0; k < 6; ++k) {
            const float a = static_cast<float>(k) * std::numbers::pi_v<float> / 3;
            line(4.6f * std::cos(a), 4.6f * std::sin(a), 7.6f * std::cos(a), 7.6f * std::sin(a));
        }
        break;
    case 1: {
        const ImVec2 shield[] = {pt(-7, -5), pt(0, -8), pt(7, -5), pt(7, 1), pt(0, 8), pt(-7, 1)};
        p->AddPolyline(shield, 6, col, ImDrawFlags_Closed, w);
        const ImVec2 check[] = {pt(-3, -1), pt(-0.5f, 2), pt(4, -3.5f)};
        p->AddPolyline(check, 3, col, ImDrawFlags_None, w);
        break;
    }
    case 2:
        p->AddCircle(pt(-4, -3), 4, col, 0, w);
        line(-1.2f, -0.2f, 7.5f, 8);
        line(4.5f, 3, 7, 3);
        break;
    case 3: {
        const ImVec2 bolt[] = {pt(2.5f, -8), pt(-5, 1),       pt(0.5f, 1),
                               pt(-2.5f, 8), pt(5.5f, -1.5f), pt(0, -1.5f)};
        p->AddPolyline(bolt, 6, col, ImDrawFlags_Closed, w);
        break;
    }
    case 4: {
        const ImVec2 speaker[] = {pt(-7, -3), pt(-3, -3), pt(1, -7), pt(1, 7), pt(-3, 3), pt(-7, 3)};
        p->AddPolyline(speaker, 6, col, ImDrawFlags_Closed, w);
        line(-3, -3, -3, 3);
        const ImVec2 wave[] = {pt(4, -3), pt(5.5f, 0), pt(4, 3)};
        p->AddPolyline(wave, 3, col, ImDrawFlags_None, w);
        break;
    }
    case 5: {
        p->AddRect(pt(-8, -7), pt(8, 3), col, 3, 0, w);
        const ImVec2 tail[] = {pt(-3, 3), pt(-5.5f, 7), pt(1, 3)};
        p->AddPolyline(tail, 3, col, ImDrawFlags_None, w);
        draw_text(p, Family::Bold, 11, pt(0, -2), Anchor::Center, col, "?");
        break;
    }
    default:
        p->AddCircle(pt(4.5f, -4.5f), 3.4f, col, 0, w);
        line(2.2f, -2.2f, -6.5f, 6.5f, 2);
        line(-6.5f, 6.5f, -7.5f, 5, 2);
        break;
    }
}

const char* tab_label(std::size_t tab) {
    switch (tab) {
    case 0:
        return slot(TextSlot::section_general);
    case 1:
        return slot(TextSlot::section_security);
    case 2:
        return slot(TextSlot::section_permissions);
    case 3:
        return slot(TextSlot::section_performance);
    case 4:
        return "Device & Sound";
    case 5:
        return "Help & Feedback";
    default:
        return slot(TextSlot::section_maintenance);
    }
}

void label_at(ImDrawList* p, float x, float y, std::string_view text) {
    draw_text(p, Family::Semibold, 14, ImVec2(x, y), Anchor::LeftTop, pal(2), text);
}

void row_line(ImDrawList* p, float x0, float x1, float y) {
    p->AddLine(ImVec2(x0, y), ImVec2(x1, y), pal(1), 1.0f);
}

} // namespace

void GuiApp::settings_view(float L, float T, float R, float B) {
    ImDrawList* p = ImGui::GetWindowDrawList();
    const ImU32 green = packed(ACCENT_TEXT);
    SettingsState& st = settings_state;

    // 1. Header.
    p->AddRectFilled(ImVec2(L, T), ImVec2(R, T + 50), pal(22));
    p->AddLine(ImVec2(L, T + 49.5f), ImVec2(R, T + 49.5f), pal(1), 1.0f);
    draw_gear(p, L + 30, T + 25, green);
    draw_text(p, Family::Bold, 17, ImVec2(L + 46, T + 25), Anchor::LeftCenter, pal(2),
              slot(TextSlot::settings_title));

    // 2. Close.
    const ImVec2 close0(R - 46, T + 10);
    const Hit close = hit_area("sclose", {trunc_i32(close0.x), trunc_i32(close0.y)}, close0, ImVec2(36, 30));
    if (close.hovered) p->AddRectFilled(close0, ImVec2(close0.x + 36, close0.y + 30), rgba(232, 17, 35), 8);
    {
        const ImVec2 c(close0.x + 18, close0.y + 15);
        const ImU32 col = close.hovered ? pal(0) : pal(4);
        p->AddLine(ImVec2(c.x - 4.5f, c.y - 4.5f), ImVec2(c.x + 4.5f, c.y + 4.5f), col, 1.4f);
        p->AddLine(ImVec2(c.x - 4.5f, c.y + 4.5f), ImVec2(c.x + 4.5f, c.y - 4.5f), col, 1.4f);
    }
    if (close.hovered) ImGui::SetTooltip("%s", slot(TextSlot::close_settings));
    if (close.clicked) settings_open = false;

    // 3. Tabs. The rows of the tab shown at the start of the frame are drawn even after a click.
    const std::size_t tab = std::min(settings_tab, MAINTENANCE);
    p->AddRectFilled(ImVec2(L, T + 50), ImVec2(L + 210, B - 52), pal(22));
    p->AddLine(ImVec2(L + 210, T + 50), ImVec2(L + 210, B - 52), pal(1), 1.0f);
    for (std::size_t i = 0; i < TAB_COUNT; ++i) {
        const ImVec2 a(L + 12, T + 66 + 44 * static_cast<float>(i));
        const Hit h = hit_area("stab", {static_cast<int>(i)}, a, ImVec2(186, 38));
        const bool selected = i == settings_tab;
        if (selected)
            p->AddRectFilled(a, ImVec2(a.x + 186, a.y + 38), pal(11), 9);
        else if (h.hovered)
            p->AddRectFilled(a, ImVec2(a.x + 186, a.y + 38), pal(23), 9);
        const ImU32 col = selected ? green : pal(12);
        tab_icon(p, i, ImVec2(L + 28, a.y + 19), col);
        draw_text(p, selected ? Family::Bold : Family::Semibold, 14, ImVec2(L + 50, a.y + 19),
                  Anchor::LeftCenter, col, tab_label(i));
        if (h.clicked) {
            settings_tab = i;
            settings_scroll = 0;
        }
    }

    // 4. Content area. The window's clip, not only the painter's: a row scrolled under the header or the
    // footer must not take a click either.
    const ImVec2 clip0(L + 211, T + 50), clip1(R, B - 52);
    ImGui::PushClipRect(clip0, clip1, true);
    const float x0 = L + 238, x1 = R - 34;
    float y = T + 76 - settings_scroll;

    // 5. Snapshot.
    settings::Settings edited;
    {
        std::lock_guard lk(settings->mu);
        edited = settings->value;
    }
    const settings::Settings baseline = edited;

    // 6. Rows.
    switch (tab) {
    case 0: {
        heading(p, x0, y, heading_of(TextSlot::section_general));
        toggle_row(p, x0, x1, y, slot(TextSlot::start_with_windows_label), edited.start_with_windows);
        toggle_row(p, x0, x1, y, slot(TextSlot::minimize_to_tray_label), edited.minimize_to_tray);
        y += 8;
        seg_field(p, x0, x1, y, slot(TextSlot::theme_label), edited.theme,
                  {{"light", slot(TextSlot::theme_light)},
                   {"dark", slot(TextSlot::theme_dark)},
                   {"system", slot(TextSlot::theme_system)}});
        label_at(p, x0, y + 14, slot(TextSlot::language_label));
        {
            const ImVec2 restore = ImGui::GetCursorScreenPos();
            const std::string current(shaped(language_name(edited.language)));
            if (begin_combo("##language", current.c_str(), ImVec2(x1 - 160, y + 8), 160)) {
                for (const auto& l : LANGUAGE_NAMES) {
                    const std::string name(shaped(l.name));
                    if (ImGui::Selectable(name.c_str(), l.code == edited.language))
                        edited.language = std::string(l.code);
                }
                end_combo();
            }
            ImGui::SetCursorScreenPos(restore);
        }
        row_line(p, x0, x1, y + 46);
        y += 46;
        break;
    }
    case 1: {
        heading(p, x0, y, heading_of(TextSlot::section_security));
        toggle_row(p, x0, x1, y, slot(TextSlot::require_approval_label), edited.require_approval);
        toggle_row(p, x0, x1, y, slot(TextSlot::unattended_access_label), edited.unattended_access);
        toggle_row(p, x0, x1, y, slot(TextSlot::notify_on_connect_label), edited.notify_on_connect);
        y += 8;
        label_at(p, x0, y, slot(TextSlot::unattended_password_label));
        y += 26;
        const float w = std::min(x1 - x0, 300.0f);
        p->AddRectFilled(ImVec2(x0, y), ImVec2(x0 + w, y + 40), pal(14), 10);
        p->AddRect(ImVec2(x0, y), ImVec2(x0 + w, y + 40), pal(15), 10, 0, 2.0f);
        FieldStyle pw{Family::Semibold, 15, pal(10), pal(16), 0, true, 0};
        text_field("##unattended_password", edited.unattended_password, slot(TextSlot::password_not_set),
                   ImVec2(x0 + 14, y + 9), ImVec2(w - 28, 22), pw);
        y += 40;
        break;
    }
    case 2:
        heading(p, x0, y, heading_of(TextSlot::section_permissions));
        toggle_row(p, x0, x1, y, slot(TextSlot::allow_input_label), edited.allow_input);
        toggle_row(p, x0, x1, y, slot(TextSlot::allow_clipboard_label), edited.allow_clipboard);
        toggle_row(p, x0, x1, y, slot(TextSlot::allow_file_transfer_label), edited.allow_file_transfer);
        break;
    case 3:
        heading(p, x0, y, heading_of(TextSlot::section_performance));
        seg_field(p, x0, x1, y, slot(TextSlot::display_quality_label), edited.display_quality,
                  {{"auto", slot(TextSlot::quality_auto)},
                   {"quality", slot(TextSlot::quality_quality)},
                   {"speed", slot(TextSlot::quality_speed)}});
        toggle_row(p, x0, x1, y, slot(TextSlot::hardware_accel_label), edited.hardware_accel);
        toggle_row(p, x0, x1, y, "Black wallpaper while controlled", edited.remove_wallpaper);
        break;
    case 4: {
        // The device lists are read once per run, on a thread of their own, so a missing or slow sound
        // server never holds the frame; until they arrive only "System default" is offered.
        if (!audio_devices) {
            if (!st.devices_pending && st.list_devices && st.spawn) {
                st.devices_pending = std::make_shared<backend::Guarded<std::optional<DeviceLists>>>();
                auto slot_ptr = st.devices_pending;
                auto list = st.list_devices;
                if (!st.spawn([slot_ptr, list] {
                        DeviceLists lists = list();
                        std::lock_guard lk(slot_ptr->mu);
                        slot_ptr->value = std::move(lists);
                    }))
                    audio_devices = DeviceLists{};
            }
            if (st.devices_pending) {
                std::lock_guard lk(st.devices_pending->mu);
                if (st.devices_pending->value) audio_devices = std::move(*st.devices_pending->value);
            }
            frame_wanted = true;
        }
        static const DeviceLists none;
        const DeviceLists& lists = audio_devices ? *audio_devices : none;
        heading(p, x0, y, heading_of(TextSlot::section_voice_call));
        device_field(p, x0, x1, y, slot(TextSlot::microphone_label), "mic_combo", edited.audio_input_device,
                     lists.first);
        device_field(p, x0, x1, y, slot(TextSlot::speaker_label), "spk_combo", edited.audio_output_device,
                     lists.second);
        y += 8;
        heading(p, x0, y, heading_of(TextSlot::section_sounds));
        toggle_row(p, x0, x1, y, slot(TextSlot::chat_sound_label), edited.sound_chat);
        toggle_row(p, x0, x1, y, slot(TextSlot::ringtone_label), edited.sound_call);
        y += 8;
        heading(p, x0, y, "SCREENSHOTS");
        label_at(p, x0, y + 15, "Save folder");
        const ImVec2 box0(x1 - 240, y + 10), box1(x1 - 86, y + 40);
        p->AddRectFilled(box0, box1, pal(14), 8);
        const bool blank = util::trim_unicode(edited.screenshot_dir).empty();
        p->PushClipRect(box0, box1, true);
        draw_text(p, Family::Semibold, 12, ImVec2(box0.x + 10, y + 25), Anchor::LeftCenter, pal(12),
                  blank ? std::string_view("Desktop (default)") : std::string_view(edited.screenshot_dir));
        p->PopClipRect();
        const ImVec2 br0(x1 - 78, y + 10);
        const Hit browse = hit_area("browse", {}, br0, ImVec2(78, 30));
        p->AddRectFilled(br0, ImVec2(x1, y + 40),
                         browse.hovered ? mix_half(CURRENT_PAL().c[11], SWITCH_ON) : pal(11), 8);
        draw_text(p, Family::Bold, 12, ImVec2(br0.x + 39, y + 25), Anchor::Center, green, "Browse");
        if (browse.clicked && st.pick_folder)
            if (auto picked = st.pick_folder()) edited.screenshot_dir = picked->string();
        row_line(p, x0, x1, y + 50);
        y += 50;
        break;
    }
    case 5:
        feedback_form(*this, p, x0, x1, y, edited);
        break;
    default:
        heading(p, x0, y, heading_of(TextSlot::section_maintenance));
        toggle_row(p, x0, x1, y, slot(TextSlot::check_updates_label), edited.check_updates);
        if (button_field(p, x0, x1, y, slot(TextSlot::diagnostic_logs), slot(TextSlot::open_logs_button)) &&
            st.open_folder) {
            if (!st.can_open || st.can_open()) {
                st.logs_note.reset();
                st.open_folder(config::data_dir());
            } else {
                st.logs_note = fmt::format("Nothing here opens folders. The log is {}",
                                           (config::data_dir() / "quillmaren.log").string());
            }
        }
        // An opener that exists but finds nothing to open with says so only by its exit status.
        if (st.open_failed && st.open_failed->exchange(false))
            st.logs_note = fmt::format("The folder could not be opened. The log is {}",
                                       (config::data_dir() / "quillmaren.log").string());
        if (st.logs_note) {
            y += 4;
            y += wrapped(p, x0 + 4, y, x1 - x0 - 8, *st.logs_note, Family::Semibold, 12.5f, pal(12)) + 10;
        }
        diagnostics_row(*this, p, x0, x1, y);
        if (button_field(p, x0, x1, y, slot(TextSlot::reset_settings), slot(TextSlot::reset_defaults_button)))
            edited = reset_defaults(edited);
        break;
    }
    ImGui::PopClipRect();

    // 7. Scrolling.
    const float content = (y + settings_scroll) - (T + 76), visible = (B - 52) - (T + 76);
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 m = io.MousePos;
    if (m.x >= clip0.x && m.x <= clip1.x && m.y >= clip0.y && m.y <= clip1.y && io.MouseWheel != 0 &&
        ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) // not through a list over it
        settings_scroll -= io.MouseWheel * WHEEL_STEP;
    const float track_top = T + 54, track_h = (B - 56) - (T + 54);
    ScrollBar bar = scroll_bar(content, visible, settings_scroll, track_top, track_h);
    if (bar.shown) {
        const ImVec2 t0(R - 10, track_top), t1(R - 4, B - 56);
        const Hit drag = hit_area("sscroll", {}, t0, ImVec2(6, std::max(track_h, 1.0f)));
        if (drag.active && io.MouseDelta.y != 0)
            settings_scroll += io.MouseDelta.y * bar.largest / std::max(track_h - bar.thumb_height, 1.0f);
        p->AddRectFilled(t0, t1, pal(23), 3);
        const bool lit = drag.hovered || drag.active;
        p->AddRectFilled(ImVec2(t0.x, bar.thumb_top), ImVec2(t1.x, bar.thumb_top + bar.thumb_height),
                         lit ? pal(12) : rgba(184, 184, 184), 3);
    }
    settings_scroll = std::clamp(settings_scroll, 0.0f, bar.largest);
    if (bar.largest > 0) frame_wanted = true;

    footer_bar(p, ImVec2(L, T), ImVec2(R, B));

    // Panel height.
    const float cap = settings_cap(util::env_text("QLM_GUI_SETTINGS_CAP"),
                                   st.monitor_height ? st.monitor_height() : std::nullopt);
    settings_height = next_height(settings_height, needed_height(content + T + 76, 0, T), cap);

    // Write-back: only this frame's edits go onto the shared record, which may have moved meanwhile.
    if (edited != baseline) {
        std::lock_guard lk(settings->mu);
        merge_changes(baseline, edited, settings->value);
        (void)settings->value.save();
    }
    if (edited.start_with_windows != baseline.start_with_windows && st.apply_start_with_windows)
        st.apply_start_with_windows(edited.start_with_windows);
}

} // namespace gui
