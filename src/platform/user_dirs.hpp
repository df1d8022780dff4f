#pragma once
// The user's folders as the XDG base-directory rules name them.

#include <filesystem>
#include <optional>

namespace platform {

// $HOME when it is absolute, else the password database's home; nullopt when neither is.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME when absolute, else ~/.local/share; nullopt without a home.
std::optional<std::filesystem::path> data_home();

// A folder only this user can reach for short-lived files of this run: quillmaren under
// $XDG_RUNTIME_DIR, else quillmaren-<uid> under $TMPDIR (or /tmp). Created 0700 when missing; nullopt
// when it exists but is not a real folder of ours closed to others.
std::optional<std::filesystem::path> private_runtime_dir();

} // namespace platform
