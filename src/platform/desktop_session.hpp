#pragma once
// What the desktop GUI asks of the user's desktop session: its colour scheme, and the program's
// identity (desktop entry, notification name, program name).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Runs a program with an argument vector (no shell) and returns its standard output, or nothing when
// it cannot be run or fails.
using CommandRunner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

// `gsettings get org.gnome.desktop.interface color-scheme` says 'prefer-dark'.
bool prefers_dark(const CommandRunner& run = run_capture);

// Best effort: a NoDisplay desktop entry "<app_id>.desktop" under $XDG_DATA_HOME/applications,
// notify_init(name), g_set_prgname(app_id). Returns the WM_CLASS to hand to the window toolkit.
std::string register_identity(const std::string& app_id, const std::string& name);

} // namespace platform
