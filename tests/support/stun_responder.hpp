#pragma once
// A peer of the test's own that answers ICE connectivity checks on one loopback address and does
// nothing else: a host pairs with it, and then waits for a DTLS handshake that never comes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace e2e {

class StunResponder {
public:
    // Listens on `address` (any 127.x.y.z); answers checks signed for `password`.
    StunResponder(const std::string& address, std::string password);
    ~StunResponder();
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    // A candidate line of this responder for a `signal`.
    std::string candidate() const;
    // How many distinct places (address and port) of the host's checked it and got an answer.
    std::size_t checkers() const;

private:
    void run();

    std::string address_;
    std::string password_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    mutable std::mutex mu_;
    std::set<std::string> checkers_;
    std::thread thread_;
};

} // namespace e2e
