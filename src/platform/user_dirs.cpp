#include "platform/user_dirs.hpp"

#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/env.hpp"

namespace fs = std::filesystem;

namespace platform {
namespace {

std::optional<fs::path> absolute_env(const char* name) {
    if (auto v = util::env_text(name); v && fs::path(*v).is_absolute()) return fs::path(*v);
    return std::nullopt;
}

// Ours alone: a directory, not a link, owned by us and writable by nobody else.
bool private_dir(const fs::path& dir) {
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

} // namespace

std::optional<fs::path> home_dir() {
    if (auto h = absolute_env("HOME")) return h;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        fs::path(found->pw_dir).is_absolute())
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> data_home() {
    if (auto x = absolute_env("XDG_DATA_HOME")) return x;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> private_runtime_dir() {
    fs::path dir;
    if (auto r = absolute_env("XDG_RUNTIME_DIR"))
        dir = *r / "quillmaren";
    else
        dir = absolute_env("TMPDIR").value_or("/tmp") / ("quillmaren-" + std::to_string(::geteuid()));
    if (!private_dir(dir)) return std::nullopt;
    return dir;
}

} // namespace platform
