#include "platform/service_unit.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/text.hpp"

extern char** environ;

namespace service_unit {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view WINAPI_ERROR = "IO error in winapi call";

std::unexpected<util::Error> os_error(int err) {
    return std::unexpected(util::Error(std::strerror(err)).context(std::string(WINAPI_ERROR)));
}

Result<> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return os_error(n < 0 ? errno : EIO);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<> systemctl_step(const Systemctl& systemctl, const std::vector<std::string>& args) {
    auto r = systemctl(args);
    if (!r) return std::unexpected(r.error().context(fmt::format("systemctl {} failed", args.front())));
    return {};
}

} // namespace

Result<> run_systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> words{"systemctl"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (int rc = ::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ); rc != 0)
        return util::fail("cannot start systemctl: {}", std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return util::fail("cannot wait for systemctl: {}", std::strerror(errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return util::fail("systemctl exited with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return {};
}

Result<std::string> exec_path_word(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\'' || c == '\\' || u < 0x20 || u == 0x7f)
            return util::fail(
                "systemd cannot start a program whose path holds a quote, a backslash or a control "
                "character: {}",
                util::quote_for_log(path));
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

Result<std::string> unit_text(const fs::path& exe, std::string_view display_name,
                              std::string_view description) {
    auto word = exec_path_word(exe.string());
    if (!word) return std::unexpected(word.error());
    return fmt::format("# {}\n"
                       "[Unit]\n"
                       "Description={}\n"
                       "\n"
                       "[Service]\n"
                       "Type=notify\n"
                       "ExecStart={} service run\n"
                       "\n"
                       "[Install]\n"
                       "WantedBy=multi-user.target\n",
                       description, display_name, *word);
}

Result<> check_root_owned(const fs::path& exe) {
    std::error_code ec;
    const fs::path real = fs::canonical(exe, ec);
    if (ec) return util::fail("cannot resolve {}: {}", exe.string(), ec.message());
    for (fs::path p = real;; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            return util::fail("cannot inspect {}: {}", p.string(), std::strerror(errno));
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return util::fail("refusing to install: {} may be changed by users other than root; install the "
                              "program to a folder that only root can write",
                              p.string());
        if (p == p.root_path() || p.parent_path() == p) break;
    }
    return {};
}

Result<> install(const fs::path& dir, const Unit& unit, const Systemctl& systemctl) {
    if (auto r = check_root_owned(unit.exe); !r) return r;
    auto text = unit_text(unit.exe, unit.display_name, unit.description);
    if (!text) return std::unexpected(text.error());
    const fs::path file = dir / UNIT_NAME;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return os_error(errno);
    auto written = write_all(fd, *text);
    if (::close(fd) != 0 && written) written = os_error(errno);
    if (written) written = systemctl_step(systemctl, {"daemon-reload"});
    if (written) written = systemctl_step(systemctl, {"enable", std::string(UNIT_NAME)});
    if (!written) {
        ::unlink(file.c_str());
        return written;
    }
    return {};
}

Result<> uninstall(const fs::path& dir, const Systemctl& systemctl) {
    const fs::path file = dir / UNIT_NAME;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return os_error(errno);
    if (auto r = systemctl_step(systemctl, {"disable", std::string(UNIT_NAME)}); !r) return r;
    if (::unlink(file.c_str()) != 0) return os_error(errno);
    return systemctl_step(systemctl, {"daemon-reload"});
}

} // namespace service_unit
