#include "platform/desktop_session.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <libnotify/notify.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/user_dirs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace platform {
namespace {

// A desktop tool answers in a line or two; anything far beyond that is not the answer we asked for.
constexpr std::size_t MAX_OUTPUT = 64 * 1024;
// The tool runs on the caller's thread (the GUI's at start-up), so a hung one must not hold it for long.
constexpr auto RUN_LIMIT = std::chrono::seconds(5);

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The exit status of the child; -1 when it did not end by itself.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the child's output until it closes the pipe, the output grows past the bound, or time is up.
bool read_all(int fd, std::string& out) {
    const auto end = std::chrono::steady_clock::now() + RUN_LIMIT;
    char buf[4096];
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > MAX_OUTPUT) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool valid_app_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

void write_desktop_entry(const std::string& app_id, const std::string& name) {
    auto log = util::logger("quillmaren::platform");
    auto base = data_home();
    if (!base || !valid_app_id(app_id) || name.find_first_of("\r\n") != std::string::npos ||
        !util::is_valid_utf8(name)) {
        log->debug("no desktop entry written: no data folder or an unusable name");
        return;
    }
    const fs::path dir = *base / "applications";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // StartupWMClass ties the windows of the program to this entry, hence to its name and icon.
    const std::string entry = "[Desktop Entry]\nType=Application\nName=" + name +
                              "\nNoDisplay=true\nStartupWMClass=" + app_id + "\n";
    if (auto r = util::write_file_atomic(dir, app_id + ".desktop", entry, 0644); !r)
        log->debug("desktop entry not written: {}", r.error().message());
}

} // namespace

std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> args;
    for (const auto& a : argv) {
        if (a.find('\0') != std::string::npos) return std::nullopt;
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd rd(fds[0]), wr(fds[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    wr.reset(); // only the child writes; its end closing is how the read learns it finished
    if (rc != 0) return std::nullopt;

    std::string out;
    bool whole = read_all(rd.get(), out);
    if (!whole) ::kill(pid, SIGKILL);
    rd.reset();
    int status = reap(pid);
    if (!whole || status != 0) return std::nullopt;
    return out;
}

bool prefers_dark(const CommandRunner& run) {
    auto out = run({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"});
    if (!out || !util::is_valid_utf8(*out)) return false;
    return util::trim_unicode(*out) == "'prefer-dark'";
}

std::string register_identity(const std::string& app_id, const std::string& name) {
    write_desktop_entry(app_id, name);
    if (!notify_is_initted()) notify_init(name.c_str());
    g_set_prgname(app_id.c_str());
    return app_id;
}

} // namespace platform
