#pragma once
// Where the services keep their files, and their plain-text logs.

#include <filesystem>
#include <optional>
#include <string_view>

namespace service {

// The data folder of a service process. As root only a folder that root owns and nobody else may write
// counts (never the shared temporary fallback): root reads triggers and appends logs there. Other users
// get the ordinary data folder. Nothing when root has no such folder.
std::optional<std::filesystem::path> service_data_dir();

// Appends `line` and a line feed to `dir`/`file`, created when missing; never through a symlink. Every
// failure is ignored.
void append_log(const std::filesystem::path& dir, std::string_view file, std::string_view line);

} // namespace service
