#pragma once
// The rules of the settings view that need no drawing: the write-back of one frame's edits, reset to
// defaults, the language names, the panel height and the scroll bar; and the view's state and seams.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/state.hpp"
#include "foundation/settings.hpp"
#include "platform/pulse.hpp"

namespace gui {

// Points the content moves per wheel notch.
inline constexpr float WHEEL_STEP = 44.0f;

// Copies onto `shared` every field in which `edited` differs from `baseline`; true when any did.
// The other fields of `shared` (another thread's changes since the frame's snapshot) stay.
bool merge_changes(const settings::Settings& baseline, const settings::Settings& edited,
                   settings::Settings& shared);

// The defaults, with `current`'s recent IDs kept.
settings::Settings reset_defaults(const settings::Settings& current);

struct LanguageName {
    std::string_view code, name;
};
extern const std::array<LanguageName, 8> LANGUAGE_NAMES;
// The native name of a stored code; "English" for a code that is none of the eight.
std::string_view language_name(std::string_view code);

// The height cap: QLM_GUI_SETTINGS_CAP's value when it is a finite decimal number above 0, else the
// monitor height minus 130 (770 without a monitor) clamped to 380..780.
float settings_cap(const std::optional<std::string>& env_cap, std::optional<float> monitor_height);
// The height the content asks for: its end without scrolling (at least what the tab column needs)
// plus the margin and the footer.
float needed_height(float y_end, float scroll, float top);
// The panel height only grows, and never beyond this frame's cap.
float next_height(float current, float needed, float cap);

struct ScrollBar {
    float largest = 0;  // the largest scroll
    bool shown = false; // the bar is drawn
    float thumb_top = 0, thumb_height = 0;
};
ScrollBar scroll_bar(float content, float visible, float scroll, float track_top, float track_height);

using DeviceLists = std::pair<std::vector<platform::pulse::Device>, std::vector<platform::pulse::Device>>;

// The view's state between frames and the platform seams its tests replace.
struct SettingsState {
    std::function<std::optional<std::filesystem::path>()> pick_folder;
    std::function<void(const std::filesystem::path&)> open_folder;
    // Whether open_folder has a program to open with (empty: it has).
    std::function<bool()> can_open;
    // Where the log is, said when nothing here can open its folder.
    std::optional<std::string> logs_note;
    // Set (from another thread) when the program that open_folder started did not open it.
    std::shared_ptr<std::atomic<bool>> open_failed = std::make_shared<std::atomic<bool>>(false);
    std::function<void(bool)> apply_start_with_windows;
    std::function<std::optional<float>()> monitor_height;
    // Lists microphones and speakers; runs on a thread of its own.
    std::function<DeviceLists()> list_devices;
    // Starts a submission thread; false when it could not be started.
    std::function<bool(std::function<void()>)> spawn;
    // The device lists while they are being read.
    std::shared_ptr<backend::Guarded<std::optional<DeviceLists>>> devices_pending;
    // Today's day number (tests move the clock).
    std::function<std::uint64_t()> today;

    // The real platform.
    static SettingsState platform_default();
};

} // namespace gui
