#pragma once
// The user's persistent choices, kept as settings.json in the data directory. In GUI mode one record
// lives behind a mutex shared by the GUI and the backend; the record itself has no locking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace settings {

inline constexpr std::string_view FILE_NAME = "settings.json";
// Aliases kept before the oldest is dropped.
inline constexpr std::size_t MAX_DEVICE_NAMES = 200;

// A password that is empty or only white space means "no password", for every reader of the setting.
bool password_set(std::string_view password);

struct Settings {
    // Declaration order is the key order of settings.json.
    bool start_with_windows = false;
    bool minimize_to_tray = false;
    std::string theme = "light";
    std::string language = "en";
    bool require_approval = true;
    bool unattended_access = false;
    bool notify_on_connect = true;
    std::string unattended_password; // plain in memory, protected in the file
    bool allow_input = true;
    bool allow_clipboard = true;
    bool allow_file_transfer = true;
    std::string display_quality = "auto";
    bool hardware_accel = true;
    bool remove_wallpaper = true;
    bool check_updates = true;
    std::string audio_input_device;
    std::string audio_output_device;
    bool sound_chat = true;
    bool sound_call = true;
    std::string screenshot_dir;
    std::vector<std::uint64_t> favorites;
    std::vector<std::uint64_t> recent_ids;
    std::vector<std::pair<std::uint64_t, std::string>> device_names;
    std::uint64_t last_feedback_day = 0;
    bool rdp_notice_shown = false;

    bool operator==(const Settings&) const = default;

    // config::data_dir() / "settings.json".
    static std::filesystem::path path();

    // Never fails: a missing, unreadable or malformed file gives the default record.
    static Settings load();
    // Writes the whole record. The old file is replaced only once the new one is complete, so a failed
    // save leaves it as it was. Callers may ignore the result: the change then lives in memory only.
    Result<> save() const;

    // The alias of the first entry with `id`, controls replaced (util::replace_controls), unless it is
    // blank.
    std::optional<std::string> device_name(std::uint64_t id) const;
    // Stores the trimmed alias with its controls replaced (a blank one changes nothing) and saves when
    // something changed.
    void set_device_name(std::uint64_t id, std::string_view alias);

    // Adds or removes the autostart entry of the running executable; failures are ignored.
    static void apply_start_with_windows(bool on);

    // The file form, for a given data directory. `parse` returns nullopt for anything unreadable;
    // `serialize` fails only when the password cannot be protected.
    static std::optional<Settings> parse(std::string_view text, const std::filesystem::path& dir);
    Result<std::string> serialize(const std::filesystem::path& dir) const;
};

} // namespace settings
