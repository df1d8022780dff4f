#pragma once
// Whole-file reads and writes that never go through a symlink and never leave a cut-off file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

// Replaces `dir/name` with `bytes` through a temporary file in the same folder and a rename, so a
// reader never sees a cut-off file. The file gets exactly `mode`; nothing is followed through a symlink.
Result<> write_file_atomic(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                           unsigned mode);

// Reads a whole regular file of our own without following a symlink; nullopt when that is not possible.
std::optional<std::string> read_file_nofollow(const std::filesystem::path& path);

} // namespace util
