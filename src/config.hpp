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

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Text helpers shared by every reader of user-given text.
bool is_valid_utf8(std::string_view s);
// Trims the Unicode White_Space set from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// Replaces `dir/name` with `bytes` through a temporary file in the same folder and a rename, so a
// reader never sees a cut-off file. The file gets exactly `mode`; nothing is followed through a symlink.
Result<> write_file_atomic(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                           unsigned mode);

// Reads a whole regular file without following a symlink; nullopt when that is not possible.
std::optional<std::string> read_file_nofollow(const std::filesystem::path& path);

} // namespace config
