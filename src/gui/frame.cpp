// The main window's frame: snapshot, settings that act on the process, tray, sizing, the views and
// the separate windows, the screenshot hook and the next-frame policy.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/look.hpp"
#include "gui/painters.hpp"
#include "gui/settings_widgets.hpp"
#include "media/capture.hpp"
#include "platform/desktop_session.hpp"
#include "platform/wallpaper.hpp"
#include "util/env.hpp"

namespace gui {

namespace {

constexpr int CHAT_WIDTH = 1100;
constexpr int HOME_WIDTH = 760;
constexpr float SIZE_TOLERANCE = 6.0f;
constexpr float CHAT_MIN_AREA = 768.0f;

Snapshot take_snapshot(const backend::SharedUi& shared, std::optional<update::UpdateInfo>& update) {
    std::lock_guard lk(shared->mu);
    const backend::UiShared& u = shared->value;
    update = u.update;
    Snapshot s;
    s.my_id = u.my_id;
    s.controlled_by = u.controlled_by;
    s.file_offer = u.file_offer;
    s.call = u.call;
    s.sessions = u.sessions;
    s.error = u.error;
    s.incoming = u.incoming;
    s.receiving = u.receiving;
    s.connected = u.connected;
    s.admitted = u.admitted;
    s.host_alert = u.host_alert;
    s.offer_end = u.offer_end;
    if (u.admitted)
        if (auto it = u.peers.find(u.admitted->peer); it != u.peers.end()) s.admitted_name = it->second.name;
    return s;
}

FrameSettings take_settings(const backend::SharedSettings& settings) {
    FrameSettings fs;
    {
        std::lock_guard lk(settings->mu);
        const settings::Settings& s = settings->value;
        fs.theme = s.theme;
        fs.language = s.language;
        fs.remove_wallpaper = s.remove_wallpaper;
        fs.minimize_to_tray = s.minimize_to_tray;
        fs.notify_on_connect = s.notify_on_connect;
        fs.sound_chat = s.sound_chat;
        fs.sound_call = s.sound_call;
    }
    if (auto t = util::env_text("QLM_GUI_THEME")) fs.theme = *t;
    if (auto l = util::env_text("QLM_GUI_LANG")) fs.language = *l;
    return fs;
}

} // namespace

std::vector<std::uint64_t> chat_partners(const Snapshot& s) {
    std::vector<std::uint64_t> out;
    if (s.controlled_by) out.push_back(*s.controlled_by);
    for (const auto& v : s.sessions)
        if (std::find(out.begin(), out.end(), v.id) == out.end()) out.push_back(v.id);
    return out;
}

SizeStep size_step(const SizeInput& in, bool chat_shown, bool settings_open, float settings_height,
                   bool settings_sized, float width, float height) {
    SizeStep out;
    out.settings_sized = settings_sized;
    // A minimised window has no drawing area to measure, and a hidden one nothing to show.
    if (!in.shown) return out;
    const int w = chat_shown && !settings_open ? CHAT_WIDTH : HOME_WIDTH;
    if (settings_open) {
        if (settings_height > 1 && !settings_sized && std::fabs(height - settings_height) > SIZE_TOLERANCE) {
            out.set_size = {HOME_WIDTH, static_cast<int>(std::lround(settings_height))};
            out.settings_sized = true;
        }
    } else if (settings_sized) {
        out.set_size = {w, 350};
        out.settings_sized = false;
    } else if (std::fabs(width - static_cast<float>(w)) > SIZE_TOLERANCE) {
        out.set_size = {w, 350};
    }
    // Asking again for the size the window manager was given already only rewrites its hints.
    if (out.set_size && out.set_size == in.last_set) out.set_size.reset();
    return out;
}

std::string GuiApp::id_label(std::uint64_t id) const {
    std::optional<std::string> alias;
    if (settings) {
        std::lock_guard lk(settings->mu);
        alias = settings->value.device_name(id);
    }
    if (!alias) return format_id(id);
    want_glyphs(*alias); // every view may show it, in any script
    return fmt::format("{} ({})", format_id(id), *alias);
}

void GuiApp::consent_card(std::uint64_t from, float x0, float y0, float x1, float y1, Toolkit& tk) {
    // A window of its own over the whole area: nothing beneath, the chat list included, takes the pointer
    // while it shows. It takes the focus when it comes, so a field beneath stops taking keys.
    if (!consent_up) ImGui::SetNextWindowFocus();
    consent_up = true;
    begin_layer("##consent", ImVec2(x0, y0), ImVec2(x1, y1), ImGuiWindowFlags_NoScrollWithMouse);
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), IM_COL32(0, 0, 0, 120));
    const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    const ImVec2 a(cx - 180, cy - 86), b(cx + 180, cy + 86);
    soft_shadow(p, a, b, 16);
    p->AddRectFilled(a, b, pal(0), 14);
    p->AddText(font(Family::Bold, 15.5f), 15.5f, ImVec2(a.x + 22, a.y + 22), pal(2), "File transfer request");
    const std::string body = fmt::format("ID {} wants to send files to this PC.", id_label(from));
    p->AddText(font(Family::Semibold, 13.5f), 13.5f, ImVec2(a.x + 22, a.y + 54), pal(12), body.c_str());

    const ImVec2 allow0(a.x + 22, b.y - 62), allow1(allow0.x + 152, allow0.y + 42);
    const ImVec2 deny0(allow1.x + 12, allow0.y), deny1(deny0.x + 152, allow1.y);
    // Pressed and released on the same button, like every other button.
    auto button = [](const char* id, ImVec2 lo, ImVec2 hi, bool& over) {
        ImGui::SetCursorScreenPos(lo);
        const bool clicked = ImGui::InvisibleButton(id, ImVec2(hi.x - lo.x, hi.y - lo.y));
        over = ImGui::IsItemHovered();
        return clicked;
    };
    bool over_allow = false, over_deny = false;
    const bool allow = button("##allow", allow0, allow1, over_allow);
    const bool deny = button("##deny", deny0, deny1, over_deny);
    rounded_gradient(p, allow0, allow1, 11,
                     over_allow ? IM_COL32(255, 136, 32, 255) : IM_COL32(245, 130, 31, 255),
                     IM_COL32(224, 106, 12, 255));
    p->AddRectFilled(deny0, deny1, over_deny ? pal(5) : pal(23), 11);
    p->AddRect(deny0, deny1, pal(8), 11, 0, 1.0f);
    auto label = [&](ImVec2 lo, ImVec2 hi, const char* text, ImU32 colour) {
        ImFont* f = font(Family::Bold, 14.5f);
        const ImVec2 sz = f->CalcTextSizeA(14.5f, FLT_MAX, 0, text);
        p->AddText(f, 14.5f, ImVec2((lo.x + hi.x - sz.x) / 2, (lo.y + hi.y - sz.y) / 2), colour, text);
    };
    label(allow0, allow1, "Allow", pal(0));
    label(deny0, deny1, "Deny", pal(2));
    if (allow)
        commands.send(backend::cmd::FileConsent{true});
    else if (deny)
        commands.send(backend::cmd::FileConsent{false});
    ImGui::End();
    tk.request_repaint(std::chrono::milliseconds(0));
}

void GuiApp::ui(Toolkit& tk, WindowIo& main) {
    // 1.-3.
    ++frame;
    next_frame_in = IDLE_FRAME;
    if (!first_frame_done) first_frame_check();
    release_font_pixels(*ImGui::GetIO().Fonts);
    if (frame == 4)
        if (auto v = util::env_text("QLM_GUI_SETTINGS_TAB2"))
            if (auto tab = parse_unsigned(*v)) settings_tab = static_cast<std::size_t>(*tab);

    // 4. Pictures, until each one has loaded.
    tk.upload(textures);

    // 5.-6. The shared record, once.
    Snapshot snap = take_snapshot(shared, update);
    if (auto demo = util::env_text("QLM_GUI_DEMO_CALL")) {
        snap.call.peer = 287148;
        snap.call.start = backend::Clock::now();
        snap.call.phase = *demo == "incoming"   ? backend::CallPhase::Ringing
                          : *demo == "outgoing" ? backend::CallPhase::Outgoing
                                                : backend::CallPhase::Active;
    }

    // 7.-8. Settings that act on the process.
    const FrameSettings fs = take_settings(settings);
    i18n::set_lang(fs.language);
    wallpaper::ENABLED.store(fs.remove_wallpaper, std::memory_order_relaxed);
    if (fs.theme != applied_theme) {
        apply_theme(fs.theme, [] { return platform::prefers_dark(); });
        applied_theme = fs.theme;
    }

    // 9. Tray. Its Quit quits even with minimise-to-tray on; only the window's own close hides.
    if (tray) {
        tk.request_repaint(TRAY_FRAME);
        for (platform::tray::MenuEvent ev : tray->poll()) {
            if (menu_quit_id && ev == *menu_quit_id) {
                main.commands.push_back(WinCmd::Close);
            } else if (menu_show_id && ev == *menu_show_id) {
                main.commands.push_back(WinCmd::Show);
                main.commands.push_back(WinCmd::Focus);
            }
        }
        if (fs.minimize_to_tray && main.close_requested) {
            main.cancel_close = true;
            main.commands.push_back(WinCmd::Hide);
        }
    }

    // 10.-12. Alerts.
    host_transitions(snap, main);
    host_alerts(snap, fs);
    const std::vector<std::uint64_t> partners = chat_partners(snap);
    chat_alerts(partners, fs);
    ringtone(snap, fs);

    // 13. The chat follows the partners there are.
    if (chat_peer && std::find(partners.begin(), partners.end(), *chat_peer) == partners.end())
        chat_peer = partners.empty() ? std::nullopt : std::optional(partners.front());
    if (partners.empty()) chat_open = false;
    const bool chat_shown = chat_open && !partners.empty();

    // 14. Size.
    SizeStep sz = size_step({!main.minimized && !main.hidden, last_size}, chat_shown, settings_open,
                            settings_height, settings_sized, main.width, main.height);
    settings_sized = sz.settings_sized;
    if (sz.set_size) main.set_size = last_size = sz.set_size;

    // 15. The main window's content.
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddRectFilled(ImVec2(0, 0), ImVec2(main.width, main.height), pal(0));
    if (settings_open) {
        settings_view(0, 0, main.width, main.height);
        hidden_request(snap, 0, 0, main.width);
    } else {
        hidden_request_told.reset(); // the request's own window shows it
        const bool with_chat = chat_shown && main.width > CHAT_MIN_AREA;
        const float card_right = with_chat ? 760.0f : main.width;
        card_ui(snap, 0, 0, card_right, main.height);
        if (with_chat) chat_window(partners, card_right, 0, main.width, main.height);
        if (snap.file_offer) consent_card(*snap.file_offer, 0, 0, main.width, main.height, tk);
    }
    if (settings_open || !snap.file_offer) consent_up = false;

    // 16. The separate windows.
    incoming_windows(tk, snap);
    for (const backend::SessionView& v : snap.sessions) {
        WindowSpec spec;
        spec.id = fmt::format("remote-{}", v.id);
        spec.title = remote_title(v.id);
        spec.width = 1180;
        spec.height = 800;
        spec.min_width = 560;
        spec.min_height = 430;
        spec.drops = true;
        // Where no second native window can be made, the session still shows, with its Disconnect.
        spec.floats_when_refused = true;
        spec.fits_when_floating = true;
        spec.icon = icon;
        tk.window(spec, [&](WindowIo& io) { render_remote_window(io, v); });
    }
    std::erase_if(remotes, [&](const auto& e) {
        const bool gone = std::none_of(snap.sessions.begin(), snap.sessions.end(),
                                       [&](const backend::SessionView& v) { return v.id == e.first; });
        // The picture's texture goes with its window, not with the program.
        if (gone && e.second.texture && remote_deps.gpu) remote_deps.gpu->release(*e.second.texture);
        return gone;
    });

    // 17. Screenshot hook: asked for at frame 6, written when it arrives, then the program ends.
    if (shot_path) {
        tk.request_repaint(std::chrono::milliseconds(0));
        if (main.screenshot) {
            (void)capture::save_png(*main.screenshot,
                                    *shot_path); // a write error ends the program all the same
            shot_path.reset();
            main.commands.push_back(WinCmd::Close);
        } else if (frame == 6) {
            main.commands.push_back(WinCmd::Screenshot);
        }
    }

    // 18.-19. Next frame. A remote screen needs none of its own: each new picture wakes the GUI, and
    // input comes as events.
    if (shot_path) return;
    tk.request_repaint(frame_wanted ? std::chrono::milliseconds(0) : next_frame_in);
    frame_wanted = false;
}

} // namespace gui
