#include "support/x_receiver_client.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

extern char** environ;

namespace testsupport {

std::unique_ptr<XReceiver> XReceiver::start(const std::string& program, int x, int y, int w, int h,
                                            std::chrono::milliseconds key_pause) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(from_child, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], STDOUT_FILENO);
    std::vector<std::string> args = {program,           std::to_string(x), std::to_string(y),
                                     std::to_string(w), std::to_string(h), std::to_string(key_pause.count())};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return nullptr;
    }
    std::unique_ptr<XReceiver> r(new XReceiver(pid, to_child[1], from_child[0]));
    auto lines = r->read_until([](const std::string& l) { return l == "ready"; }, 60s);
    if (lines.empty() || lines.back() != "ready") return nullptr;
    return r;
}

XReceiver::~XReceiver() {
    ::close(in_); // the receiver ends when its input closes
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        ::usleep(20000);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
}

std::optional<std::string> XReceiver::next_line(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        char buf[4096];
        ssize_t got = ::read(out_, buf, sizeof buf);
        if (got <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(got));
    }
}

std::vector<std::string> XReceiver::read_until(const std::function<bool(const std::string&)>& done,
                                               std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto line = next_line(left);
        if (!line) break;
        lines.push_back(*line);
        if (done(*line)) break;
    }
    return lines;
}

std::vector<std::string> XReceiver::drain(std::chrono::milliseconds quiet) {
    std::vector<std::string> lines;
    while (auto line = next_line(quiet))
        lines.push_back(*line);
    return lines;
}

std::vector<unsigned long> keyboard_mapping() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return {};
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<unsigned long> out;
    if (syms != nullptr) {
        out.assign(syms, syms + static_cast<std::ptrdiff_t>(max - min + 1) * per);
        XFree(syms);
    }
    XCloseDisplay(d);
    return out;
}

std::vector<std::string> key_events(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (!l.starts_with("key ")) continue;
        std::istringstream is(l.substr(4));
        std::string what, sym;
        is >> what >> sym;
        out.push_back(what + " " + sym);
    }
    return out;
}

std::string typed_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) {
        if (!l.starts_with("key press ")) continue;
        std::istringstream in(l.substr(10));
        std::string keysym, state, hex;
        in >> keysym >> state >> hex;
        if (hex == "-" || keysym == "Escape") continue; // Escape is the tests' end-of-batch mark
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return text;
}

} // namespace testsupport
