#include "gui/settings_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include <SDL.h>

#include "gui/feedback_form.hpp"
#include "media/audio.hpp"
#include "platform/folder_picker.hpp"

namespace gui {

namespace {

template <class... M>
bool merge_fields(const settings::Settings& base, const settings::Settings& edited,
                  settings::Settings& shared, M... members) {
    bool changed = false;
    auto one = [&](auto member) {
        if (base.*member != edited.*member) {
            shared.*member = edited.*member;
            changed = true;
        }
    };
    (one(members), ...);
    return changed;
}

} // namespace

bool merge_changes(const settings::Settings& base, const settings::Settings& edited,
                   settings::Settings& shared) {
    using S = settings::Settings;
    return merge_fields(
        base, edited, shared, &S::start_with_windows, &S::minimize_to_tray, &S::theme, &S::language,
        &S::require_approval, &S::unattended_access, &S::notify_on_connect, &S::unattended_password,
        &S::allow_input, &S::allow_clipboard, &S::allow_file_transfer, &S::display_quality,
        &S::hardware_accel, &S::remove_wallpaper, &S::check_updates, &S::audio_input_device,
        &S::audio_output_device, &S::sound_chat, &S::sound_call, &S::screenshot_dir, &S::favorites,
        &S::recent_ids, &S::device_names, &S::last_feedback_day, &S::rdp_notice_shown);
}

settings::Settings reset_defaults(const settings::Settings& current) {
    settings::Settings out;
    out.recent_ids = current.recent_ids;
    return out;
}

const std::array<LanguageName, 8> LANGUAGE_NAMES{{{"en", "English"},
                                                  {"es", "Espa\u00f1ol"},
                                                  {"fr", "Fran\u00e7ais"},
                                                  {"de", "Deutsch"},
                                                  {"pt", "Portugu\u00eas"},
                                                  {"zh", "\u4e2d\u6587"},
                                                  {"hi", "\u0939\u093f\u0928\u094d\u0926\u0940"},
                                                  {"bn", "\u09ac\u09be\u0982\u09b2\u09be"}}};

std::string_view language_name(std::string_view code) {
    for (const auto& l : LANGUAGE_NAMES)
        if (l.code == code) return l.name;
    return LANGUAGE_NAMES[0].name;
}

float settings_cap(const std::optional<std::string>& env_cap, std::optional<float> monitor_height) {
    if (env_cap) {
        const std::string& t = *env_cap;
        float v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
        if (ec == std::errc{} && end == t.data() + t.size() && std::isfinite(v) && v > 0) return v;
    }
    const float h = monitor_height ? *monitor_height - 130 : 770;
    return std::clamp(h, 380.0f, 780.0f);
}

float needed_height(float y_end, float scroll, float top) {
    return std::max(y_end + scroll, top + 66 + 346) - top + 20 + 52;
}

float next_height(float current, float needed, float cap) {
    return std::min(std::max(current, needed), cap);
}

ScrollBar scroll_bar(float content, float visible, float scroll, float track_top, float track_height) {
    ScrollBar b;
    b.largest = std::max(content - visible + 12, 0.0f);
    b.shown = b.largest > 1;
    if (!b.shown) return b;
    const float raw = content > 0 ? track_height * visible / content : track_height;
    b.thumb_height = std::min(std::max(raw, 30.0f), std::max(track_height, 0.0f));
    b.thumb_top =
        track_top + (track_height - b.thumb_height) * std::min(std::max(scroll, 0.0f), b.largest) / b.largest;
    return b;
}

SettingsState SettingsState::platform_default() {
    SettingsState s;
    s.pick_folder = [] { return platform::pick_folder(); };
    s.open_folder = [failed = s.open_failed](const std::filesystem::path& p) {
        platform::xdg_open(p.string(), [failed](bool opened) {
            if (!opened) failed->store(true);
        });
    };
    s.can_open = [] { return platform::xdg_open_available(); };
    s.apply_start_with_windows = [](bool on) { settings::Settings::apply_start_with_windows(on); };
    s.monitor_height = []() -> std::optional<float> {
        SDL_Window* w = SDL_GL_GetCurrentWindow();
        if (!w) return std::nullopt;
        const int index = SDL_GetWindowDisplayIndex(w);
        SDL_Rect r{};
        // The work area: the panel must not reach under a desktop panel or past the screen.
        if (index < 0 || SDL_GetDisplayUsableBounds(index, &r) != 0 || r.h <= 0) return std::nullopt;
        return static_cast<float>(r.h);
    };
    s.list_devices = [] { return DeviceLists{audio::input_devices(), audio::output_devices()}; };
    s.spawn = [](std::function<void()> body) {
        try {
            std::thread(std::move(body)).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };
    s.today = [] { return day_number(std::chrono::system_clock::now()); };
    return s;
}

} // namespace gui
