#pragma once
// The named-pipe stand-in: a Unix stream socket in a folder only its owner can change, one client at a
// time, with the client's credentials from the kernel (SO_PEERCRED).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>

#include <sys/types.h>

#include "util/error.hpp"

namespace service_socket {

// Makes `dir` (mode 0755) when missing; fails unless it is a real folder of ours that nobody else may
// write, so nobody else can replace the socket in it.
Result<> ensure_owned_dir(const std::filesystem::path& dir);

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();

private:
    int fd_ = -1;
};

// Binds and listens at `path` (an old socket file there is replaced), mode 0666 with no moment in which
// it is open wider, receive buffer `rcvbuf` bytes.
Result<Fd> listen_at(const std::filesystem::path& path, int rcvbuf);

// The next connection, or nothing once `stop` is requested.
std::optional<Fd> accept_one(const Fd& listener, const std::stop_token& stop);

struct PeerCred {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
std::optional<PeerCred> peer_cred(const Fd& conn);

// Reads exactly `n` bytes; false on end of stream, a read error, or a requested stop.
bool read_exact(const Fd& conn, std::byte* out, std::size_t n, const std::stop_token& stop);

} // namespace service_socket
