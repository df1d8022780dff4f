#include "platform/service_session.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include "util/fs.hpp"

namespace service_session {
namespace {

struct FreeStr {
    void operator()(char* p) const noexcept { std::free(p); }
};
using CStr = std::unique_ptr<char, FreeStr>;

constexpr std::size_t MAX_XAUTH_BYTES = 64 * 1024;
constexpr std::size_t MAX_ENVIRON_BYTES = 1024 * 1024;

std::optional<std::string> session_text(int (*get)(const char*, char**), const std::string& session) {
    char* raw = nullptr;
    if (get(session.c_str(), &raw) < 0 || raw == nullptr) return std::nullopt;
    CStr owned(raw);
    return std::string(raw);
}

std::optional<std::pair<std::string, uid_t>> active_on_seat0() {
    char* raw = nullptr;
    uid_t uid = 0;
    if (::sd_seat_get_active("seat0", &raw, &uid) < 0 || raw == nullptr) return std::nullopt;
    CStr owned(raw);
    return std::pair{std::string(raw), uid};
}

// The session leader from logind's own record of the session (libsystemd 252 has no call for it).
std::optional<pid_t> session_leader(const std::string& session) {
    if (session.empty() ||
        session.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") !=
            std::string::npos)
        return std::nullopt;
    auto text = util::read_file_nofollow("/run/systemd/sessions/" + session);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.starts_with("LEADER=")) {
            pid_t pid = 0;
            for (char c : line.substr(7)) {
                if (c < '0' || c > '9' || pid > 4194304) return std::nullopt;
                pid = pid * 10 + (c - '0');
            }
            if (pid > 0) return pid;
            return std::nullopt;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string leader_xauthority(const std::string& session) {
    auto leader = session_leader(session);
    if (!leader) return "";
    return process_env_value(*leader, "XAUTHORITY").value_or("");
}

// The display number of ":N", ":N.S" or "host:N.S".
std::optional<std::string> display_number(const std::string& display) {
    auto colon = display.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string n = display.substr(colon + 1);
    n = n.substr(0, n.find('.'));
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return n;
}

} // namespace

std::optional<ConsoleSession> active_console_session() {
    auto active = active_on_seat0();
    if (!active) return std::nullopt;
    auto cls = session_text(::sd_session_get_class, active->first);
    if (!cls || *cls != "user") return std::nullopt;
    ConsoleSession s;
    s.id = active->first;
    s.uid = active->second;
    s.display = session_text(::sd_session_get_display, s.id).value_or("");
    s.xauthority = leader_xauthority(s.id);
    return s;
}

bool session_closing(const std::string& id) {
    auto state = session_text(::sd_session_get_state, id);
    return !state || *state == "closing";
}

bool uid_on_seat0(uid_t uid) {
    return ::sd_uid_is_on_seat(uid, 1, "seat0") > 0;
}

std::optional<std::string> process_env_value(pid_t pid, const std::string& name) {
    // procfs reports no size and the file belongs to the process's user, so it is read to its end here.
    int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[4096];
    while (bytes.size() < MAX_ENVIRON_BYTES) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto env = std::optional<std::string>(std::move(bytes));
    const std::string prefix = name + "=";
    std::string_view rest = *env;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<std::string> find_x_cookie(std::string_view file, const std::string& display) {
    auto number = display_number(display);
    if (!number) return std::nullopt;
    auto field = [&](std::string_view& in) -> std::optional<std::string_view> {
        if (in.size() < 2) return std::nullopt;
        std::size_t len = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
        if (in.size() < 2 + len) return std::nullopt;
        auto out = in.substr(2, len);
        in.remove_prefix(2 + len);
        return out;
    };
    std::string_view in = file;
    while (in.size() >= 2) {
        in.remove_prefix(2); // family: the display is local whatever the entry's family says
        auto address = field(in);
        auto num = field(in);
        auto name = field(in);
        auto data = field(in);
        if (!address || !num || !name || !data) return std::nullopt;
        if (*name == "MIT-MAGIC-COOKIE-1" && *num == *number) return std::string(*data);
    }
    return std::nullopt;
}

std::optional<std::string> read_x_cookie(const std::string& path, uid_t owner, const std::string& display) {
    if (path.empty()) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == owner || st.st_uid == 0) &&
        static_cast<std::size_t>(st.st_size) <= MAX_XAUTH_BYTES) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    return find_x_cookie(bytes, display);
}

std::optional<ActiveDisplay> active_display() {
    if (::sd_booted() <= 0) {
        const char* d = std::getenv("DISPLAY");
        if (d == nullptr || *d == '\0') return std::nullopt;
        const char* xa = std::getenv("XAUTHORITY");
        return ActiveDisplay{d, read_x_cookie(xa ? xa : "", ::geteuid(), d).value_or("")};
    }
    auto active = active_on_seat0();
    if (!active) return std::nullopt;
    auto display = session_text(::sd_session_get_display, active->first);
    if (!display || display->empty()) return std::nullopt;
    return ActiveDisplay{
        *display, read_x_cookie(leader_xauthority(active->first), active->second, *display).value_or("")};
}

} // namespace service_session
