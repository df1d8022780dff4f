#include "desktop/launcher.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/env.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace launcher {

namespace {

// The console keeps a shell open after the command, as the command processor's /K does. The command
// text travels as "$1" and is never pasted into the script, so no quoting can break out of it.
constexpr const char* CONSOLE_SCRIPT = "eval \"$1\"; exec \"${SHELL:-/bin/sh}\"";

// The unattended password of a terminal host lives in the environment; started programs get no copy.
constexpr std::string_view HIDDEN_VARIABLE = "QLM_PASSWORD";

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH search as execvp does it, except that empty entries (the working directory) are skipped: a host
// must not run whatever happens to lie in the folder it was started from.
std::string find_on_path(std::string_view name) {
    if (name.find('/') != std::string_view::npos)
        return is_executable_file(std::string(name)) ? std::string(name) : "";
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        auto dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return "";
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with(HIDDEN_VARIABLE) && kv.size() > HIDDEN_VARIABLE.size() &&
            kv[HIDDEN_VARIABLE.size()] == '=')
            continue;
        env.emplace_back(kv);
    }
    return env;
}

// Only async-signal-safe calls between fork and exec: the host is multi-threaded.
[[noreturn]] void exec_grandchild(const char* dir, char* const* argv, char* const* envp) {
    if (::chdir(dir) != 0) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The session's sockets, the X connection and the log stay with the host.
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

} // namespace

std::string working_directory() {
    for (const char* name : {"USERPROFILE", "HOME"})
        if (auto v = util::env_text(name); v && !v->empty()) return *v;
    return "/";
}

FileAndParams split_file_params(std::string_view cmd) {
    auto blank = cmd.find(' ');
    if (blank == std::string_view::npos) return {std::string(util::trim_unicode(cmd)), ""};
    return {std::string(util::trim_unicode(cmd.substr(0, blank))), std::string(util::trim_unicode(cmd.substr(blank + 1)))};
}

std::vector<std::string> split_arguments(std::string_view p) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = p.size();
    while (true) {
        while (i < n && (p[i] == ' ' || p[i] == '\t'))
            ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = p[i];
            if ((c == ' ' || c == '\t') && !quoted) break;
            if (c == '\\') {
                std::size_t k = 0;
                while (i < n && p[i] == '\\') {
                    ++k;
                    ++i;
                }
                if (i < n && p[i] == '"') {
                    arg.append(k / 2, '\\');
                    if (k % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(k, '\\');
                }
            } else if (c == '"') {
                if (quoted && i + 1 < n && p[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += c;
                ++i;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::vector<std::string> command_argv(std::string_view cmd, bool console) {
    if (console) {
        auto term = find_on_path("x-terminal-emulator");
        if (term.empty()) return {};
        return {term, "-e", "/bin/sh", "-c", CONSOLE_SCRIPT, "sh", std::string(cmd)};
    }
    auto [file, params] = split_file_params(cmd);
    if (file.empty()) return {};
    if (auto program = find_on_path(file); !program.empty()) {
        std::vector<std::string> argv{program};
        for (auto& a : split_arguments(params))
            argv.push_back(std::move(a));
        return argv;
    }
    // Documents, folders and URLs go to the desktop's opener, as the shell would open them.
    auto opener = find_on_path("xdg-open");
    if (opener.empty()) return {};
    return {opener, file};
}

void CommandLauncherThread::operator()() const {
    auto args = command_argv(cmd_, console_);
    if (args.empty()) return;
    auto dir = working_directory();
    auto env = child_environment();
    auto argv = pointers(args);
    auto envp = pointers(env);

    // Double fork: the program is re-parented away from the long-lived host, which never collects it.
    pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) exec_grandchild(dir.c_str(), argv.data(), envp.data());
        ::_exit(0);
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace launcher
