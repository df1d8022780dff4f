#pragma once
// Start at logon: an XDG autostart entry `Quillmaren.desktop` that runs the executable with no
// arguments. The desktop session reads it from $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace platform::autostart {

inline constexpr std::string_view ENTRY_NAME = "Quillmaren.desktop";

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else $HOME/.config/autostart; nullopt when
// there is no home either.
std::optional<std::filesystem::path> autostart_dir();

// The Exec value that runs `exe` alone: the path in double quotes with `"`, `` ` ``, `$` and `\` escaped
// and `%` doubled, then escaped once more as a desktop-entry string. Fails for a relative path and for
// one that is not UTF-8 or holds control characters other than tab and line breaks.
Result<std::string> exec_value(const std::filesystem::path& exe);

// The whole entry file for `exe`.
Result<std::string> entry_text(const std::filesystem::path& exe);

// Writes (or replaces) the entry for `exe`.
Result<> enable(const std::filesystem::path& exe);
// Removes the entry; a missing entry is success.
Result<> disable();

// The running executable (/proc/self/exe), nullopt when it cannot be determined.
std::optional<std::filesystem::path> current_executable();

} // namespace platform::autostart
