#pragma once
// Whole-file reads and writes that never go through a symlink and never leave a cut-off file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

// Replaces `dir/name` with `bytes` through a temporary file in the same folder and a rename, so a
// reader never sees a cut-off file. The file gets exactly `mode`; nothing is followed through a symlink.
Result<> write_file_atomic(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                           unsigned mode);
// The same; `before_replace` runs once the new content is wholly written and synced, just before it
// takes the name, so whatever it does to the old file happens only when the replacement exists.
Result<> write_file_atomic(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                           unsigned mode, const std::function<void()>& before_replace);

// Reads a whole regular file of our own without following a symlink; nullopt when that is not possible.
std::optional<std::string> read_file_nofollow(const std::filesystem::path& path);
// The same for a file that holds a secret: one that others may read (written by an older version or
// under a wider umask) is made private to its owner first.
std::optional<std::string> read_private_file(const std::filesystem::path& path);

// Takes group's and others' access away from the open file or folder `fd` when it is ours; false
// when it is not ours or cannot be made private.
bool make_private(int fd);

} // namespace util
