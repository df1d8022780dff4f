#include "platform/service_process.hpp"

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace service_process {

Result<UserIdentity> lookup_user(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found); rc != 0 || found == nullptr)
        return util::fail("no user with uid {}", uid);
    UserIdentity u{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir, pw.pw_shell, {}};
    int n = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
        u.groups.assign(static_cast<std::size_t>(n), 0);
        int want = n;
        if (::getgrouplist(pw.pw_name, pw.pw_gid, u.groups.data(), &want) >= 0) {
            u.groups.resize(static_cast<std::size_t>(want));
            return u;
        }
        n = want > n ? want : n * 2;
    }
    return util::fail("cannot read the groups of user {}", u.name);
}

std::vector<std::string> user_environment(const UserIdentity& user, const std::string& display,
                                          const std::string& xauthority) {
    std::vector<std::string> env{
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + user.shell,
        fmt::format("PATH={}", DEFAULT_PATH),
    };
    const std::string runtime = fmt::format("/run/user/{}", user.uid);
    struct stat st {};
    if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        if (::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority);
    return env;
}

namespace {

std::vector<char*> c_strings(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (auto& w : words)
        out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

Result<pid_t> spawn_as_user(const UserIdentity& user, const std::filesystem::path& exe,
                            const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // Everything the child needs is made before the fork: after it only async-signal-safe calls are allowed.
    std::vector<std::string> argv_words{exe.string()};
    argv_words.insert(argv_words.end(), args.begin(), args.end());
    std::vector<std::string> env_words = env;
    std::vector<char*> argv = c_strings(argv_words);
    std::vector<char*> envp = c_strings(env_words);
    const std::string path = exe.string();
    const std::vector<gid_t> groups = user.groups;
    sigset_t none;
    sigemptyset(&none);

    pid_t pid = ::fork();
    if (pid < 0) return util::fail("cannot start a process: {}", std::strerror(errno));
    if (pid == 0) {
        ::setsid();
        // A child that went on after a failed drop would run the host as root.
        if (::setgroups(groups.size(), groups.data()) != 0) ::_exit(127);
        if (::setgid(user.gid) != 0) ::_exit(127);
        if (::setuid(user.uid) != 0) ::_exit(127);
        if (::chdir("/") != 0) ::_exit(127);
        // The service blocks SIGTERM for its signalfd; the host must not inherit that.
        ::signal(SIGPIPE, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::close_range(3, ~0U, 0);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

bool running(pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) return true;
    return false;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace service_process
