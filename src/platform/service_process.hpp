#pragma once
// Starting a program as another user: the stand-in for a user's token, their environment block and
// CreateProcessAsUserW, plus the child checks (still running, terminate).

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "util/error.hpp"

namespace service_process {

struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
    std::vector<gid_t> groups; // supplementary groups, the primary included
};

// The passwd entry and group list of `uid`.
Result<UserIdentity> lookup_user(uid_t uid);

inline constexpr std::string_view DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

// The environment of a process in the user's session, built from nothing of ours: HOME, USER, LOGNAME,
// SHELL, PATH, then XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS when the user's runtime folder and bus
// exist, DISPLAY and XAUTHORITY when known. Entries are NAME=value.
std::vector<std::string> user_environment(const UserIdentity& user, const std::string& display,
                                          const std::string& xauthority);

// Starts `exe` with `args` (argv[1..]) as `user`, in a new session, in "/", with `env` only. The child
// drops its groups, group and user, each checked: a failed drop ends it with 127 before anything runs.
Result<pid_t> spawn_as_user(const UserIdentity& user, const std::filesystem::path& exe,
                            const std::vector<std::string>& args, const std::vector<std::string>& env);

// Whether the child still runs; an ended child is reaped here.
bool running(pid_t pid);

// Ends the child at once (SIGKILL) and reaps it.
void kill_and_reap(pid_t pid);

} // namespace service_process
