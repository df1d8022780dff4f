#pragma once
// Where the program keeps its files, and the start-up configuration record built from the environment,
// the device UUID and the device key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace config {

inline constexpr std::string_view VERSION = "1.0.78";

// The product's own host; both built-in endpoints live there.
inline constexpr std::string_view SERVICE_HOST = "quillmaren.net";
std::string builtin_api_base(); // "https://<host>"
std::string builtin_ws_url();   // "wss://<host>/ws"

struct Config {
    std::string api_base;
    std::string ws_url;
    std::string device_uuid;
    std::string pubkey;
};

// The folders that may hold the program's files, in order of preference: the machine-wide folder
// ($ProgramData/quillmaren, else /var/lib/quillmaren), the user's folder ($APPDATA/quillmaren, else
// $XDG_DATA_HOME or ~/.local/share, joined with quillmaren) and the per-user temporary folder
// ($TMPDIR or /tmp, joined with quillmaren-<uid>). Creates nothing.
std::vector<std::filesystem::path> candidate_dirs();

// $TMPDIR when set to an absolute path, else /tmp.
std::filesystem::path temp_dir();

// Whether `dir` may hold our files: a real directory (no symlink) owned by the effective user, not
// writable by group or others, and writable by us. With `create`, missing folders are made 0700 first.
bool usable_dir(const std::filesystem::path& dir, bool create);

// The first usable candidate (created when missing); the bare temporary directory when none is.
// Recomputed at every call.
std::filesystem::path data_dir();

// Builds the record: endpoints from QLM_API_BASE / QLM_WS_URL or the built-ins, the device UUID
// (QLM_DEVICE_UUID, a device.id in any candidate, or a new one that is stored) and the public key.
Result<Config> bootstrap();

} // namespace config
