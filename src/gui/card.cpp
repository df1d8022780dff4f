// The home card: header band with the tool strip and the favourites popup, the own ID and the state of
// this PC on the left, the partner field with autocomplete and Connect on the right, the status footer.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <imgui.h>

#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/card_tools.hpp"
#include "gui/look.hpp"
#include "gui/painters.hpp"
#include "gui/settings_widgets.hpp"
#include "util/log.hpp"

namespace gui {

namespace {

using i18n::TextSlot;

constexpr Rgba BULLET{43, 191, 134, 255};
constexpr Rgba ALARM{224, 59, 59, 255};
constexpr Rgba PALE_RED{240, 166, 166, 255};

const char* slot(TextSlot s) {
    return tr(s);
}

ImU32 icon_button_fill(bool hovered) {
    return hovered ? mix_half(CURRENT_PAL().c[11], BULLET) : pal(11);
}

void tooltip(bool hovered, std::string_view text) {
    if (hovered) ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
}

void cross(ImDrawList* p, ImVec2 c, float half, ImU32 colour, float width) {
    p->AddLine(ImVec2(c.x - half, c.y - half), ImVec2(c.x + half, c.y + half), colour, width);
    p->AddLine(ImVec2(c.x - half, c.y + half), ImVec2(c.x + half, c.y - half), colour, width);
}

void star_icon(ImDrawList* p, ImVec2 c, ImU32 colour) {
    ImVec2 pts[10];
    for (int i = 0; i < 10; ++i) {
        const float a = static_cast<float>(i) * std::numbers::pi_v<float> / 5 - std::numbers::pi_v<float> / 2;
        const float r = i % 2 == 0 ? 8.5f : 3.57f;
        pts[i] = ImVec2(c.x + r * std::cos(a), c.y + r * std::sin(a));
    }
    p->AddPolyline(pts, 10, colour, ImDrawFlags_Closed, 1.5f);
}

void copy_icon(ImDrawList* p, ImVec2 c) {
    const ImU32 green = packed(ACCENT_TEXT);
    const ImVec2 front(c.x - 2, c.y - 7), back(c.x - 6, c.y - 3);
    p->AddRect(front, ImVec2(front.x + 9, front.y + 11), green, 2, 0, 1.6f);
    p->AddRectFilled(back, ImVec2(back.x + 9, back.y + 11), pal(11), 2);
    p->AddRect(back, ImVec2(back.x + 9, back.y + 11), green, 2, 0, 1.6f);
}

void renew_icon(ImDrawList* p, ImVec2 c) {
    const ImU32 green = packed(ACCENT_TEXT);
    constexpr float r = 6.6f, start = -1.0708f, sweep = 5.2832f;
    constexpr int segments = 28;
    ImVec2 pts[segments + 1];
    for (int i = 0; i <= segments; ++i) {
        const float a = start + sweep * static_cast<float>(i) / segments;
        pts[i] = ImVec2(c.x + r * std::cos(a), c.y + r * std::sin(a));
    }
    p->AddPolyline(pts, segments + 1, green, ImDrawFlags_None, 1.8f);
    // The arrowhead points along the arc's direction at its end.
    const float end = start + sweep;
    const ImVec2 tip(c.x + r * std::cos(end), c.y + r * std::sin(end));
    const ImVec2 dir(-std::sin(end), std::cos(end)), out(std::cos(end), std::sin(end));
    p->AddTriangleFilled(ImVec2(tip.x + dir.x * 3.2f, tip.y + dir.y * 3.2f),
                         ImVec2(tip.x - dir.x * 1.6f + out.x * 3, tip.y - dir.y * 1.6f + out.y * 3),
                         ImVec2(tip.x - dir.x * 1.6f - out.x * 3, tip.y - dir.y * 1.6f - out.y * 3), green);
}

bool inside(ImVec2 p, ImVec2 a, ImVec2 b) {
    return p.x >= a.x && p.x < b.x && p.y >= a.y && p.y < b.y;
}

bool any_press() {
    for (int b = 0; b < ImGuiMouseButton_COUNT; ++b)
        if (ImGui::IsMouseClicked(b)) return true;
    return false;
}

} // namespace

std::string format_id(std::uint64_t id);

void GuiApp::ask_for_partner(std::uint64_t id, bool online) {
    card_state.unreachable = false;
    card_state.waiting_connect.reset();
    if (online)
        commands.send(backend::cmd::Connect{id});
    else
        card_state.waiting_connect = std::pair{id, std::chrono::steady_clock::now() + CONNECT_WAIT};
}

void GuiApp::waiting_connect_step(bool online) {
    if (online) card_state.unreachable = false;
    auto& w = card_state.waiting_connect;
    if (!w) return;
    if (online) {
        commands.send(backend::cmd::Connect{w->first});
        w.reset();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= w->second) {
        util::logger("quillmaren::gui")
            ->info("connect to {} given up: not connected to the service", w->first);
        w.reset();
        card_state.unreachable = true;
    } else {
        // The give-up must show when it falls due, not at the next event.
        frame_within(std::chrono::ceil<std::chrono::milliseconds>(w->second - now));
    }
}

void GuiApp::card_ui(const Snapshot& s, float x0, float y0, float x1, float y1) {
    waiting_connect_step(s.connected);
    ImDrawList* p = ImGui::GetWindowDrawList();
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    const float cx = (x0 + x1) / 2;
    const ImU32 green = packed(ACCENT_TEXT);
    const std::vector<std::uint64_t> partners = chat_partners(s);

    // Header band.
    p->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y0 + 52), pal(6));
    p->AddLine(ImVec2(x0, y0 + 51.5f), ImVec2(x1, y0 + 51.5f), pal(7), 1.0f);
    // The two dots say whether the service is reached, as the footer does.
    const ImU32 dot = packed(s.connected ? BULLET : ALARM);
    p->AddRectFilled(ImVec2(x0 + 32, y0 + 23), ImVec2(x0 + 39, y0 + 30), dot, 2);
    draw_text(p, Family::Bold, 14, ImVec2(x0 + 49, y0 + 16), Anchor::LeftTop, pal(2),
              slot(TextSlot::my_id_label));
    p->AddRectFilled(ImVec2(cx + 33, y0 + 23), ImVec2(cx + 40, y0 + 30), dot, 2);
    draw_text(p, Family::Bold, 14, ImVec2(cx + 50, y0 + 16), Anchor::LeftTop, pal(2),
              slot(TextSlot::connect_to_partner));
    p->AddLine(ImVec2(cx, y0 + 1), ImVec2(cx, y0 + 51), pal(8), 1.0f);
    p->AddLine(ImVec2(cx, y0 + 52), ImVec2(cx, y1 - 52), pal(13), 1.0f);

    header_tools(s, partners, x0, y0, x1);

    // Left column: the own ID.
    draw_text(p, Family::Bold, 12, ImVec2(x0 + 32, y0 + 84), Anchor::LeftTop, pal(9),
              slot(TextSlot::your_id_caption));
    const std::string shown = s.my_id ? format_id(*s.my_id) : std::string("\u2014 \u2014 \u2014");
    const ImVec2 id_size =
        draw_text(p, Family::Bold, 46, ImVec2(x0 + 32, y0 + 102), Anchor::LeftTop, pal(10), shown);
    const float id_mid = y0 + 102 + id_size.y / 2;
    const ImVec2 copy0(x0 + 32 + id_size.x + 14, id_mid - 22);
    const Hit copy = hit_area("copyid", {}, copy0, ImVec2(44, 44));
    p->AddRectFilled(copy0, ImVec2(copy0.x + 44, copy0.y + 44), icon_button_fill(copy.hovered), 12);
    copy_icon(p, ImVec2(copy0.x + 22, copy0.y + 22));
    tooltip(copy.hovered, slot(TextSlot::copy_id_button));
    if (copy.clicked && s.my_id) ImGui::SetClipboardText(std::to_string(*s.my_id).c_str());
    const ImVec2 renew0(copy0.x + 52, copy0.y);
    const Hit renew = hit_area("newid", {}, renew0, ImVec2(44, 44));
    p->AddRectFilled(renew0, ImVec2(renew0.x + 44, renew0.y + 44), icon_button_fill(renew.hovered), 12);
    renew_icon(p, ImVec2(renew0.x + 22, renew0.y + 22));
    tooltip(renew.hovered, slot(TextSlot::new_id_button));
    if (renew.clicked) commands.send(backend::cmd::NewId{});

    // Left column: the state of this PC.
    float y = y0 + 178;
    if (s.controlled_by) {
        const std::string text = fill(slot(TextSlot::controlled_by), id_label(*s.controlled_by));
        const bool bright = std::sin(2.4 * ImGui::GetTime()) > -0.25;
        const float h = wrapped(p, x0 + 32, y, std::max(cx - x0 - 62, 120.0f), text, Family::Bold, 12,
                                packed(bright ? ALARM : PALE_RED));
        const ImVec2 end0(cx - 30, y + h / 2 - 11);
        const Hit end = hit_area("endhost", {}, end0, ImVec2(22, 22));
        p->AddRectFilled(end0, ImVec2(end0.x + 22, end0.y + 22),
                         end.hovered ? rgba(253, 231, 231) : rgba(247, 234, 234), 6);
        cross(p, ImVec2(end0.x + 11, end0.y + 11), 4, packed(ALARM), 1.6f);
        tooltip(end.hovered, slot(TextSlot::end_session_button));
        if (end.clicked) commands.send(backend::cmd::EndHostSession{});
        frame_within(MOVING_FRAME); // the dot blinks
        y += h + 8;
    } else if (!s.receiving) {
        y += wrapped(p, x0 + 32, y, std::max(cx - x0 - 62, 150.0f), slot(TextSlot::share_hint),
                     Family::Semibold, 14, pal(12)) +
             10;
        if (session_note) {
            draw_text(p, Family::Bold, 13, ImVec2(x0 + 32, y), Anchor::LeftTop, green, *session_note);
            y += 22;
        }
    }
    if (s.receiving) {
        const auto& [name, received, total] = *s.receiving;
        const std::string text = fill(slot(TextSlot::receiving_progress),
                                      {name, std::to_string(receive_percent(received, total))});
        draw_text(p, Family::Bold, 12.5f, ImVec2(x0 + 32, y), Anchor::LeftTop, green, text);
        const float w = std::max(cx - x0 - 64, 120.0f);
        p->AddRectFilled(ImVec2(x0 + 32, y + 19), ImVec2(x0 + 32 + w, y + 24), rgba(226, 226, 226), 3);
        const float done = w * receive_fraction(received, total);
        if (done > 0)
            p->AddRectFilled(ImVec2(x0 + 32, y + 19), ImVec2(x0 + 32 + done, y + 24), packed(BULLET), 3);
        frame_within(MOVING_FRAME);
        y += 36;
    }
    if (s.call.phase != backend::CallPhase::Idle && s.call.peer) {
        const std::uint64_t peer = *s.call.peer;
        const float mid = x0 + (cx - x0) / 2;
        std::string line;
        ImU32 colour = green;
        switch (s.call.phase) {
        case backend::CallPhase::Outgoing:
            line = fill(slot(TextSlot::calling), id_label(peer));
            colour = pal(12);
            break;
        case backend::CallPhase::Ringing:
            line = fill(slot(TextSlot::incoming_call), id_label(peer));
            break;
        default:
            line = fill(slot(TextSlot::on_call), id_label(peer)) + "  " +
                   duration_text(call_seconds(s.call.start, card_state.now()));
            break;
        }
        draw_text(p, Family::Bold, 13, ImVec2(mid, y), Anchor::CenterTop, colour, line);
        const float by = y + 26 + 19;
        auto round_button = [&](const char* salt, float bx, bool answer, std::string_view tip) {
            const Hit h = hit_area(salt, {}, ImVec2(bx - 19, by - 19), ImVec2(38, 38));
            const float r = h.hovered ? 21.5f : 19.0f;
            (answer ? draw_call_answer : draw_call_end)(p, ImVec2(bx - r, by - r), ImVec2(bx + r, by + r));
            tooltip(h.hovered, tip);
            return h.clicked;
        };
        if (s.call.phase == backend::CallPhase::Ringing) {
            if (round_button("callaccept", mid - 41, true, slot(TextSlot::accept_button)))
                commands.send(backend::cmd::AcceptCall{peer});
            if (round_button("calldecline", mid + 41, false, slot(TextSlot::decline_button))) {
                call_declined = true;
                commands.send(backend::cmd::DeclineCall{peer});
            }
        } else if (round_button("callend", mid, false, slot(TextSlot::end_call_button))) {
            commands.send(backend::cmd::EndCall{});
        }
        frame_within(MOVING_FRAME); // the call's clock
    }

    // Right column: the partner field.
    draw_text(p, Family::Bold, 12, ImVec2(cx + 33, y0 + 84), Anchor::LeftTop, pal(9),
              slot(TextSlot::partner_id_caption));
    const float B = std::max(x1 - 31 - (cx + 33), 180.0f);
    const ImVec2 box0(cx + 33, y0 + 112);
    p->AddRectFilled(box0, ImVec2(box0.x + B, box0.y + 52), pal(14), 13);
    p->AddRect(box0, ImVec2(box0.x + B, box0.y + 52), pal(15), 13, 0, 2.0f);
    if (demo_autocomplete) ImGui::SetKeyboardFocusHere();
    FieldStyle field;
    field.family = Family::Bold;
    field.font_size = 20;
    field.colour = pal(10);
    field.hint_colour = pal(16);
    // The field spans the whole box, so a click anywhere in it focuses the field; its padding puts the
    // text where a 24-high line 16 and 14 in from the box's corner has it.
    field.pad_x = 16;
    bool submit =
        text_field("##partner", partner_text, slot(TextSlot::partner_id_hint), box0, ImVec2(B, 52), field);
    const bool focused_now = ImGui::IsItemActive();
    // A press on a suggestion takes the focus from the field in that very frame; last frame's focus
    // still counts so the press can pick it.
    const bool focused = ImGui::IsWindowFocused() && (focused_now || card_state.partner_focused);
    card_state.partner_focused = focused_now;

    // Autocomplete.
    const std::string key = partner_key(partner_text);
    if ((focused || demo_autocomplete) && !key.empty()) {
        std::vector<std::uint64_t> recent;
        if (settings) {
            std::lock_guard lk(settings->mu);
            recent = settings->value.recent_ids;
        }
        const std::vector<std::uint64_t> matches = suggestions(recent, key);
        if (!matches.empty()) {
            std::vector<std::optional<std::string>> aliases;
            {
                std::lock_guard lk(settings->mu);
                for (std::uint64_t id : matches)
                    aliases.push_back(settings->value.device_name(id));
            }
            const bool any_alias =
                std::any_of(aliases.begin(), aliases.end(), [](const auto& a) { return a.has_value(); });
            const float row_h = any_alias ? 48 : 32;
            const ImVec2 a(cx + 33, y0 + 168),
                b(a.x + B, a.y + static_cast<float>(matches.size()) * row_h + 8);
            soft_shadow(fg, a, b, 10);
            fg->AddRectFilled(a, b, pal(0), 10);
            fg->AddRect(a, b, pal(15), 10, 0, 1.0f);
            for (std::size_t i = 0; i < matches.size(); ++i) {
                const ImVec2 r0(a.x + 4, a.y + 4 + static_cast<float>(i) * row_h);
                const Hit h = hit_area("acrow", {static_cast<int>(i)}, r0, ImVec2(B - 8, row_h));
                if (h.hovered) fg->AddRectFilled(r0, ImVec2(r0.x + B - 8, r0.y + row_h), pal(11), 7);
                const std::string grouped = format_id(matches[i]);
                if (aliases[i]) {
                    draw_text(fg, Family::Bold, 15, ImVec2(a.x + 16, r0.y + 7), Anchor::LeftTop, pal(10),
                              grouped);
                    draw_text(fg, Family::Semibold, 11.5f, ImVec2(a.x + 16, r0.y + 28), Anchor::LeftTop,
                              pal(12), *aliases[i]);
                } else {
                    draw_text(fg, Family::Semibold, 15, ImVec2(a.x + 16, r0.y + row_h / 2),
                              Anchor::LeftCenter, pal(10), grouped);
                }
                if (h.clicked || h.pressed) partner_text = std::to_string(matches[i]);
            }
            hit_area("acpop", {}, a, ImVec2(b.x - a.x, b.y - a.y));
        }
    }

    // Connect.
    const ImVec2 c0(cx + 33 + B / 4, y0 + 180), c1(c0.x + B / 2, c0.y + 44);
    const Hit connect = hit_area("connect", {}, c0, ImVec2(B / 2, 44));
    p->AddRectFilled(ImVec2(c0.x, c0.y + 4), ImVec2(c1.x, c1.y + 4), IM_COL32(34, 176, 124, 42), 13);
    rounded_gradient(p, c0, c1, 13, connect.hovered ? rgba(35, 196, 143) : rgba(34, 189, 138),
                     connect.hovered ? rgba(27, 175, 166) : rgba(26, 169, 160));
    draw_text(p, Family::Bold, 16, ImVec2((c0.x + c1.x) / 2, (c0.y + c1.y) / 2), Anchor::Center, pal(0),
              std::string(slot(TextSlot::connect_button)) + "    \u2192");
    if (connect.clicked || submit) {
        // What cannot be an ID is said, and stays in the field to be mended.
        card_state.partner_problem.reset();
        if (auto why = partner_problem(partner_text)) {
            card_state.partner_problem = std::pair{partner_text, *why};
        } else if (auto id = parse_partner(partner_text)) {
            if (settings) {
                std::lock_guard lk(settings->mu);
                push_recent(settings->value.recent_ids, *id);
                (void)settings->value.save();
            }
            ask_for_partner(*id, s.connected);
            partner_text.clear();
        }
    }
    // The answer to a connect that could not go out comes before the service's own words.
    if (card_state.partner_problem && card_state.partner_problem->first != partner_text)
        card_state.partner_problem.reset();
    if (card_state.partner_problem)
        wrapped(p, cx + 33, y0 + 242, B, card_state.partner_problem->second, Family::Semibold, 14,
                packed(ALARM));
    else if (card_state.unreachable)
        wrapped(p, cx + 33, y0 + 242, B, slot(TextSlot::not_connected), Family::Semibold, 14, packed(ALARM));
    else if (s.error)
        wrapped(p, cx + 33, y0 + 242, B, *s.error, Family::Semibold, 14, packed(ALARM));
    else if (card_state.waiting_connect)
        wrapped(p, cx + 33, y0 + 242, B, slot(TextSlot::status_connecting), Family::Semibold, 14, pal(12));
    else
        wrapped(p, cx + 33, y0 + 242, B, slot(TextSlot::approve_hint), Family::Semibold, 14, pal(12));

    // Footer.
    const float F = footer_bar(p, ImVec2(x0, y0), ImVec2(x1, y1));
    // A session counts as controlling once it is live past its password.
    const std::size_t live = static_cast<std::size_t>(
        std::count_if(s.sessions.begin(), s.sessions.end(), [](const backend::SessionView& v) {
            return v.live && !(v.need_password && v.need_password->load()) &&
                   v.refusal == backend::Refusal::NotRefused;
        }));
    const FooterStatus st =
        footer_status(s.connected, s.controlled_by.has_value(), live, s.sessions.size() - live);
    p->AddCircleFilled(ImVec2(x0 + 37, F), 5.5f, packed(st.dot));
    draw_text(p, Family::Bold, 14, ImVec2(x0 + 52, F), Anchor::LeftCenter, packed(st.colour), st.text);
    draw_text(p, Family::Semibold, 12, ImVec2(x1 - 32, F), Anchor::RightCenter, pal(21),
              slot(TextSlot::encrypted_note));
}

void GuiApp::header_tools(const Snapshot& s, const std::vector<std::uint64_t>& partners, float x0, float y0,
                          float x1) {
    ImDrawList* p = ImGui::GetWindowDrawList();
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    const ImU32 green = packed(ACCENT_TEXT);
    const float top = y0 + 12;
    auto tool = [&](const char* salt, float left, bool open) {
        const Hit h = hit_area(salt, {}, ImVec2(left, top), ImVec2(30, 28));
        if (h.hovered || open) p->AddRectFilled(ImVec2(left, top), ImVec2(left + 30, top + 28), pal(23), 7);
        return h;
    };

    // Settings gear.
    const Hit gear = tool("tool-gear", x1 - 44, false);
    draw_gear(p, x1 - 29, top + 14, gear.hovered ? green : pal(12));
    tooltip(gear.hovered, slot(TextSlot::settings_title));
    if (gear.clicked) settings_open = !settings_open;

    // Favourites star.
    const ImVec2 star0(x1 - 80, top), star1(x1 - 50, top + 28);
    const Hit star = tool("tool-star", star0.x, favorites_open);
    star_icon(p, ImVec2(star0.x + 15, top + 14), star.hovered || favorites_open ? green : pal(12));
    tooltip(star.hovered, "Favorite devices");
    if (star.clicked) favorites_open = !favorites_open;
    if (favorites_open) favorites_popup(x1, y0, star0, star1, s.connected);

    float leftmost = star0.x;
    if (!partners.empty()) {
        // Chat.
        const float chat_left = x1 - 116;
        const Hit chat = tool("tool-chat", chat_left, chat_open);
        draw_chat_glyph(p, chat_left + 15, top + 14, chat.hovered || chat_open ? green : pal(12));
        std::uint64_t unread = 0;
        for (std::uint64_t peer : partners)
            unread += chat_unread(shared, peer);
        if (unread != 0 && !chat_open) p->AddCircleFilled(ImVec2(chat_left + 26, top + 4), 5, packed(ALARM));
        tooltip(chat.hovered, slot(TextSlot::chat_1));
        if (chat.clicked) chat_open = !chat_open;

        // Call.
        const float call_left = x1 - 152;
        const Hit call = hit_area("tool-call", {}, ImVec2(call_left, top), ImVec2(30, 28));
        const bool answer = call_shows_answer(s.call.phase);
        const float half = call.hovered ? 13.5f : 12.0f;
        const ImVec2 c(call_left + 15, top + 14);
        (answer ? draw_call_answer : draw_call_end)(p, ImVec2(c.x - half, c.y - half),
                                                    ImVec2(c.x + half, c.y + half));
        tooltip(call.hovered, slot(answer ? TextSlot::start_call_button : TextSlot::end_call_button));
        if (call.clicked) {
            const auto peer = call_peer(chat_peer, partners);
            switch (call_click(s.call.phase)) {
            case CallClick::Start:
                if (peer) commands.send(backend::cmd::StartCall{*peer});
                break;
            case CallClick::End:
                commands.send(backend::cmd::EndCall{});
                break;
            case CallClick::Nothing:
                break;
            }
        }
        leftmost = call_left;
    }

    // Update, left of the last shown button so that it covers none of them, nor a column's title.
    if (update) {
        // The install refuses a release whose manifest names no digest to check it by; once asked to,
        // the button says it cannot be installed instead of showing an install that never comes.
        const bool refused = updating && !install_digest(update->sha256);
        const std::string label = refused    ? std::string(UPDATE_REFUSED)
                                  : updating ? "Updating\u2026"
                                             : "Update Now";
        const ImVec2 sz = text_size(Family::Bold, 12, label);
        const float w = sz.x + 26, cx = (x0 + x1) / 2;
        const float left_title = x0 + 49 + text_size(Family::Bold, 14, slot(TextSlot::my_id_label)).x;
        const float right_title = cx + 50 + text_size(Family::Bold, 14, slot(TextSlot::connect_to_partner)).x;
        const ImVec2 u0(update_button_left(w, leftmost, right_title, cx, left_title), y0 + 13);
        const float right = u0.x + w;
        const Hit h = hit_area("tool-update", {}, u0, ImVec2(w, 26));
        const ImU32 fill_colour = refused     ? rgba(150, 150, 150)
                                  : updating  ? rgba(202, 145, 95)
                                  : h.hovered ? rgba(255, 137, 32)
                                              : rgba(245, 130, 31);
        p->AddRectFilled(u0, ImVec2(right, u0.y + 26), fill_colour, 13);
        draw_text(p, Family::Bold, 12, ImVec2(u0.x + w / 2, u0.y + 13), Anchor::Center, pal(0), label);
        tooltip(h.hovered, refused ? std::string(UPDATE_REFUSED_TIP) : fill("Update to {}", update->version));
        if (h.clicked && !updating) {
            updating = true;
            if (card_state.install)
                card_state.install(update->url, install_digest(update->sha256).value_or(update->sha256));
        }
    }
    (void)fg;
}

void GuiApp::favorites_popup(float x1, float y0, ImVec2 star0, ImVec2 star1, bool online) {
    const ImU32 green = packed(ACCENT_TEXT);
    std::vector<std::uint64_t> favs;
    if (settings) {
        std::lock_guard lk(settings->mu);
        favs = settings->value.favorites;
    }
    const auto candidate = add_candidate(favs, partner_text);
    const std::size_t rows = favs.size() + (candidate ? 1 : 0);
    const ImVec2 a(x1 - 270, y0 + 46),
        b(a.x + 220, a.y + 34 * static_cast<float>(std::max<std::size_t>(rows, 1)) + 12);
    // A window of its own rather than the foreground layer: above the card, but below the tooltips,
    // which the toolkit draws over every window.
    begin_layer("##favorites", a, b, ImGuiWindowFlags_NoFocusOnAppearing);
    ImDrawList* fg = ImGui::GetWindowDrawList();
    fg->PushClipRectFullScreen(); // the shadow reaches past the window
    soft_shadow(fg, a, b, 10);
    fg->AddRectFilled(a, b, pal(0), 10);
    fg->AddRect(a, b, pal(15), 10, 0, 1.0f);
    if (rows == 0)
        draw_text(fg, Family::Semibold, 13, ImVec2(a.x + 14, a.y + 23), Anchor::LeftCenter, pal(12),
                  "No favorites yet");

    std::optional<std::uint64_t> connect_to, remove;
    bool add = false;
    for (std::size_t i = 0; i < favs.size(); ++i) {
        const ImVec2 r0(a.x + 4, a.y + 6 + 34 * static_cast<float>(i));
        const float mid = r0.y + 17;
        // The remove button goes first so that it, not the row beneath, takes the pointer.
        const ImVec2 x0(a.x + 188, mid - 11);
        const Hit x = hit_area("favx", {static_cast<int>(i)}, x0, ImVec2(22, 22));
        const Hit row = hit_area("favrow", {static_cast<int>(i)}, r0, ImVec2(212, 34));
        if (row.hovered || x.hovered) fg->AddRectFilled(r0, ImVec2(r0.x + 212, r0.y + 34), pal(11), 7);
        draw_text(fg, Family::Semibold, 13, ImVec2(a.x + 16, mid), Anchor::LeftCenter, pal(10),
                  id_label(favs[i]));
        cross(fg, ImVec2(x0.x + 11, x0.y + 11), 4, x.hovered ? packed(ALARM) : pal(12), 1.5f);
        if (x.clicked)
            remove = favs[i];
        else if (row.clicked)
            connect_to = favs[i];
    }
    if (candidate) {
        const ImVec2 r0(a.x + 4, a.y + 6 + 34 * static_cast<float>(favs.size()));
        const Hit row = hit_area("favadd", {}, r0, ImVec2(212, 34));
        if (row.hovered) fg->AddRectFilled(r0, ImVec2(r0.x + 212, r0.y + 34), pal(11), 7);
        draw_text(fg, Family::Semibold, 13.5f, ImVec2(a.x + 16, r0.y + 17), Anchor::LeftCenter, green,
                  fill("+ Add {}", id_label(*candidate)));
        add = row.clicked;
    }
    hit_area("favpop", {}, a, ImVec2(b.x - a.x, b.y - a.y));
    fg->PopClipRect();
    ImGui::End();

    if (connect_to) {
        ask_for_partner(*connect_to, online);
        favorites_open = false;
    }
    if (remove && settings) {
        std::lock_guard lk(settings->mu);
        std::erase(settings->value.favorites, *remove);
        (void)settings->value.save();
    }
    if (add && candidate && settings) {
        std::lock_guard lk(settings->mu);
        auto& list = settings->value.favorites;
        if (std::find(list.begin(), list.end(), *candidate) == list.end()) {
            list.push_back(*candidate);
            (void)settings->value.save();
        }
    }
    const ImVec2 m = ImGui::GetIO().MousePos;
    if (any_press() && !inside(m, a, b) && !inside(m, star0, star1)) favorites_open = false;
}

} // namespace gui
