#pragma once
// The console session as logind knows it: the stand-in for the active console session, its user and
// that user's token. Everything here reads; nothing starts or changes a session.

#include <optional>
#include <string>

#include <sys/types.h>

namespace service_session {

// The session in front of the physical console.
struct ConsoleSession {
    std::string id;         // logind's session id
    uid_t uid = 0;          // its user
    std::string display;    // X display ("" when the session has none)
    std::string xauthority; // XAUTHORITY of the session leader ("" when unknown)
};

// The active session of seat0 when it is a user's session (class "user"); a greeter or no session at all
// is nothing, as when nobody is logged on at the console.
std::optional<ConsoleSession> active_console_session();

// True when logind reports the session as closing or no longer knows it.
bool session_closing(const std::string& id);

// True when `uid` has a session on seat0.
bool uid_on_seat0(uid_t uid);

// The value of `name` in the environment of process `pid` (from procfs), if set.
std::optional<std::string> process_env_value(pid_t pid, const std::string& name);

// The X display that receives the console's input, and the cookie to open it with.
struct ActiveDisplay {
    std::string name;
    std::string cookie; // MIT-MAGIC-COOKIE-1 data; empty when none was found
    bool operator==(const ActiveDisplay&) const = default;
};

// The active seat0 session's display (of any class: the greeter's too). Without logind (no system
// booted with systemd) the process's own DISPLAY and XAUTHORITY stand in.
std::optional<ActiveDisplay> active_display();

// The MIT-MAGIC-COOKIE-1 of `display` (":N" or ":N.S") in the Xauthority file at `path`. Read as root
// from a path the user chose, so only a regular file (no symlink, no device, no FIFO) owned by `owner`
// or root, of at most 64 KiB, is read.
std::optional<std::string> read_x_cookie(const std::string& path, uid_t owner, const std::string& display);

// The cookie's entry parsed from the bytes of an Xauthority file; exposed for tests.
std::optional<std::string> find_x_cookie(std::string_view file, const std::string& display);

} // namespace service_session
