#include "platform/wallpaper.hpp"

#include <algorithm>

namespace wallpaper {

// Bare X has no wallpaper path to read or set: until the desktop's own setting is wired up, there is
// no wallpaper, and blanking has nothing to do.
std::string current_wallpaper() {
    return {};
}
std::optional<std::string> registry_wallpaper() {
    return std::nullopt;
}
void set_wallpaper(const std::string&) {}
void session_changed(bool) {}

bool is_blank_wallpaper(std::string_view path) {
    if (path.size() < BLANK_IMAGE.size()) return false;
    auto tail = path.substr(path.size() - BLANK_IMAGE.size());
    return std::equal(tail.begin(), tail.end(), BLANK_IMAGE.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

void repair_blank_wallpaper(const Desktop& desktop) {
    if (!is_blank_wallpaper(desktop.current())) return;
    if (auto own = desktop.stored()) desktop.set(*own);
}

} // namespace wallpaper
