#pragma once
// The desktop wallpaper: read, set, blank for a remote session and restore afterwards.
//
// On X the wallpaper is the root window's background. A picture of ours is a pixmap kept alive past
// our connection and named in _XROOTPMAP_ID and ESETROOT_PMAP_ID, as other setters name theirs, with
// its path in _QLM_WALLPAPER. Another program's background has no path: before a blank goes over it,
// the root records what it was ("x11-pixmap:0x...", "x11-solid:#rrggbb"), which outlives our process
// and stands in for the profile's value. A desktop that draws its own background window hides the
// root, so there blanking shows nothing.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_dirs.hpp"
#include "util/frame.hpp"

namespace wallpaper {

// The image that stands in for the wallpaper while a session is active, kept in the private folder.
inline constexpr std::string_view BLANK_IMAGE = "quillmaren_blank.bmp";

// Whether a session may blank the wallpaper (the user's setting). Restoring never asks.
extern std::atomic<bool> ENABLED;

// What to put back once the session ends; present exactly while a blank of ours is (meant to be) shown.
struct Saved {
    std::mutex mu;
    std::optional<std::string> value;
};
extern Saved SAVED;

// The 8 x 8 black 24-bit bitmap written as the blank image, 246 bytes.
std::string_view blank_bitmap();

// The path of our picture on the desktop; empty when another program's background or none is shown,
// or it cannot be read.
std::string current_wallpaper();
// The user's own wallpaper as stored in their profile, else as the root recorded it under a blank;
// nullopt when absent, empty or the blank image.
std::optional<std::string> registry_wallpaper();
// What the root showed before a blank of ours went over another program's background, in a form
// set_wallpaper takes; nullopt when nothing is recorded.
std::optional<std::string> recorded_wallpaper();
// Puts the picture at `path` (BMP, JPEG or PNG), or a recorded background, on the desktop, not into
// the profile; the empty path means the server's own background. The outcome is not reported.
void set_wallpaper(const std::string& path);
// True blanks the wallpaper (remembering the user's), false restores it. Never fails.
void session_changed(bool active);

// Who puts a blank up, recorded with it on the root: "<pid> <start>" of this process, the start in
// clock ticks after boot as /proc has it, so a later process that got the same pid does not pass for it.
std::string this_process();
// Whether the process `who` names (in this_process's form) still runs; false for any other text.
bool process_runs(std::string_view who);
// The process recorded with the blank the root shows now; empty when it shows none or names no one.
std::string blank_owner();

// Whether `path`, lower-cased, ends with the blank image's name.
bool is_blank_wallpaper(std::string_view path);

// The value a `reg query ... /v WallPaper` listing names: the first line holding "WallPaper", the text
// after its "REG_SZ", trimmed; nullopt when any of that is missing or it names the blank image.
std::optional<std::string> parse_reg_query(std::string_view output);

// The profile store: `registry.json` in `dir`, keys such as "HKCU\\Control Panel\\Desktop" holding value
// names that map to a text (REG_SZ) or to {"type": ..., "data": ...}. Answers as `reg query KEY /v
// NAME` prints: the empty text when the key or value is missing.
std::string reg_query(const std::filesystem::path& dir, std::string_view key, std::string_view name);

// Where registry_wallpaper finds the profile store: the data directory, set once at start-up. Until it
// is set, the store is not read.
void set_profile_dir(std::filesystem::path dir);

// A BMP (uncompressed, 24 or 32 bits), JPEG or PNG picture, told apart by its first bytes.
std::optional<RgbaFrame> decode_picture(std::string_view bytes);

// What blanking, restoring and the start-up repair reach outside this module; tests hand in fakes.
struct Desktop {
    std::function<std::string()> current = current_wallpaper;
    std::function<std::optional<std::string>()> stored = registry_wallpaper;
    std::function<void(const std::string&)> set = set_wallpaper;
    // The folder the blank image is written to; nullopt when there is none of ours.
    std::function<std::optional<std::filesystem::path>()> folder = platform::private_runtime_dir;
    // Whether the blank shown belongs to a session that is still on: its process still runs.
    std::function<bool()> blank_live = [] { return process_runs(blank_owner()); };
};

// session_changed against `desktop`, with ENABLED and SAVED.
void session_changed_on(const Desktop& desktop, bool active);

// A blank image left behind by an earlier session that ended abruptly is replaced by the user's own
// wallpaper, or by none when the profile names none; a live session's blank stays, as its own restore
// needs what the root recorded under it. Reports nothing either way.
void repair_blank_wallpaper(const Desktop& desktop = {});

} // namespace wallpaper
