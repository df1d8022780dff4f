#include "platform/service_socket.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace service_socket {
namespace {

// How often a blocked wait looks at its stop request.
constexpr int POLL_MS = 100;

// Waits until `fd` is readable; false once `stop` is requested.
bool wait_readable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, POLL_MS);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true; // the read that follows reports it
    }
    return false;
}

} // namespace

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<> ensure_owned_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return util::fail("cannot create {}: {}", dir.string(), std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return util::fail("cannot inspect {}: {}", dir.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return util::fail("{} is not a folder that only this user can change", dir.string());
    return {};
}

Result<Fd> listen_at(const std::filesystem::path& path, int rcvbuf) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) return util::fail("socket path too long: {}", p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return util::fail("cannot create a socket: {}", std::strerror(errno));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(p.c_str());
    // Created owner-only, then opened to everyone: the peer check, not the mode, decides who is served.
    const mode_t old = ::umask(0077);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_err = errno;
    ::umask(old);
    if (bound != 0) return util::fail("cannot bind {}: {}", p, std::strerror(bind_err));
    if (::chmod(p.c_str(), 0666) != 0 || ::listen(fd.get(), 1) != 0)
        return util::fail("cannot listen on {}: {}", p, std::strerror(errno));
    return fd;
}

std::optional<Fd> accept_one(const Fd& listener, const std::stop_token& stop) {
    while (wait_readable(listener.get(), stop)) {
        int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return Fd(c);
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<PeerCred> peer_cred(const Fd& conn) {
    ucred c{};
    socklen_t len = sizeof c;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || len != sizeof c)
        return std::nullopt;
    return PeerCred{c.pid, c.uid, c.gid};
}

bool read_exact(const Fd& conn, std::byte* out, std::size_t n, const std::stop_token& stop) {
    std::size_t got = 0;
    while (got < n) {
        if (!wait_readable(conn.get(), stop)) return false;
        ssize_t r = ::recv(conn.get(), out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

} // namespace service_socket
