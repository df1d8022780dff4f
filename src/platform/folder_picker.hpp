#pragma once
// The system folder picker and the file manager: a modal GTK folder chooser on the calling (GUI) thread,
// and a folder opened with the desktop's default handler.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// A folder the user picked; nullopt when the dialog was cancelled or could not be shown.
std::optional<std::filesystem::path> pick_folder();

// Starts `xdg-open` with `target` (a folder or an address) as its one argument, no shell, and does not
// wait for it. `done`, when given, hears from another thread whether it opened it: false when it could
// not start or ended with a non-zero status (it found nothing to open with).
void xdg_open(const std::string& target, std::function<void(bool opened)> done = {});
// Whether a program to open files and folders with is on the PATH.
bool xdg_open_available();

} // namespace platform
