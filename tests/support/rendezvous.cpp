#include "support/rendezvous.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/orphans.hpp"

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the child until `deadline`; true when it has been reaped into `status`.
bool reap_until(pid_t pid, int& status, Clock::time_point deadline) {
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::string Rendezvous::binary() {
    if (const char* b = std::getenv("QLM_RENDEZVOUS_BIN"); b && *b) return b;
    return QLM_RENDEZVOUS_BIN;
}

Rendezvous::Rendezvous(RendezvousOptions opts) {
    tls_ = !opts.tls_cert.empty() && !opts.tls_key.empty();
    host_ = opts.listen.find(':') == std::string::npos ? opts.listen : "[" + opts.listen + "]";
    std::vector<std::string> args = {binary(), "--listen", host_ + ":0", "--db", opts.db};
    // Every test registers from loopback; the tests of the budget set their own. Another binary, run to
    // compare, gets only the test's own arguments.
    const auto& extra = opts.extra_args;
    const char* other = std::getenv("QLM_RENDEZVOUS_BIN");
    if ((!other || !*other) &&
        std::find(extra.begin(), extra.end(), "--registrations-per-address") == extra.end())
        args.insert(args.end(), {"--registrations-per-address", "1000000"});
    if (tls_) args.insert(args.end(), {"--tls-cert", opts.tls_cert, "--tls-key", opts.tls_key});
    if (!opts.ice_servers_file.empty()) args.insert(args.end(), {"--ice-servers", opts.ice_servers_file});
    args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("rendezvous fixture: pipe failed");
    testsupport::kill_children_when_dying();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_fd_ = fds[0];
    if (rc != 0) {
        pid_ = -1;
        close(out_fd_);
        out_fd_ = -1;
        throw std::runtime_error("rendezvous fixture: cannot start " + args[0] + ": " + std::strerror(rc));
    }

    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{out_fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[256];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "listening on ";
    auto nl = line.find('\n');
    auto colon = nl == std::string::npos ? std::string::npos : line.rfind(':', nl);
    if (line.rfind(prefix, 0) != 0 || colon == std::string::npos) {
        stop();
        throw std::runtime_error("rendezvous fixture: the server did not come up; it printed \"" + line +
                                 "\"");
    }
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1, nl - colon - 1)));
}

Rendezvous::~Rendezvous() {
    stop();
}

std::string Rendezvous::api_base() const {
    return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

std::string Rendezvous::ws_url() const {
    return std::string(tls_ ? "wss://" : "ws://") + host_ + ":" + std::to_string(port_) + "/ws";
}

int Rendezvous::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!reap_until(pid_, status_, Clock::now() + std::chrono::seconds(10))) {
            kill(pid_, SIGKILL);
            reap_until(pid_, status_, Clock::now() + std::chrono::seconds(10));
            status_ = -1;
        }
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
    if (status_ == -1 || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
}

} // namespace testsupport
