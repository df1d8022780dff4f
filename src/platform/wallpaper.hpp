#pragma once
// The desktop wallpaper: read, set, blank for a remote session and restore afterwards.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wallpaper {

// The image that stands in for the wallpaper while a session is active, kept in the temporary folder.
inline constexpr std::string_view BLANK_IMAGE = "quillmaren_blank.bmp";

// The current wallpaper's path; empty when there is none or it cannot be read.
std::string current_wallpaper();
// The user's own wallpaper as stored in their settings; nullopt when absent, empty or the blank image.
std::optional<std::string> registry_wallpaper();
// Sets the wallpaper; the outcome is not reported.
void set_wallpaper(const std::string& path);
// True blanks the wallpaper (remembering the user's), false restores it. Never fails.
void session_changed(bool active);

// Whether `path`, lower-cased, ends with the blank image's name.
bool is_blank_wallpaper(std::string_view path);

// The three calls the start-up repair makes; tests hand in a fake desktop.
struct Desktop {
    std::function<std::string()> current = current_wallpaper;
    std::function<std::optional<std::string>()> stored = registry_wallpaper;
    std::function<void(const std::string&)> set = set_wallpaper;
};

// A blank image left behind by an earlier session that ended abruptly is replaced by the user's own
// wallpaper, when one is known. Reports nothing either way.
void repair_blank_wallpaper(const Desktop& desktop = {});

} // namespace wallpaper
