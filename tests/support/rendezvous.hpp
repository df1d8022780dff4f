#pragma once
// Test fixture: our rendezvous server as a real process on a free loopback port.
//
//   testsupport::Rendezvous server;                 // plain ws/http, registry in memory
//   setenv("QLM_API_BASE", server.api_base().c_str(), 1);
//   ... server.ws_url() ...
//
// Link qlm_test_rendezvous; building it builds the server.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

struct RendezvousOptions {
    std::string db = ":memory:";
    // The address to listen on ("::" for every IPv6 and IPv4 one).
    std::string listen = "127.0.0.1";
    // Both set: the server speaks wss/https with them.
    std::string tls_cert;
    std::string tls_key;
    // A file with the JSON array of ICE servers; empty for none.
    std::string ice_servers_file;
    std::vector<std::string> extra_args;
};

class Rendezvous {
public:
    // Starts the server and waits (at most 15 s) for its "listening on" line; throws std::runtime_error
    // when it does not come up.
    explicit Rendezvous(RendezvousOptions opts = {});
    ~Rendezvous();
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    bool tls() const { return tls_; }
    pid_t pid() const { return pid_; }
    // "http://127.0.0.1:PORT" (https with TLS): the value for QLM_API_BASE.
    std::string api_base() const;
    // "ws://127.0.0.1:PORT/ws" (wss with TLS): the value for QLM_WS_URL.
    std::string ws_url() const;

    // SIGTERM, then waits up to 10 s before SIGKILL. Returns the exit code, or -1 when it had to be killed
    // or died by a signal. Idempotent (later calls return the first result).
    int stop();

    // The server executable (QLM_RENDEZVOUS_BIN in the environment overrides the built one).
    static std::string binary();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string host_ = "127.0.0.1";
    bool tls_ = false;
    int status_ = 0;
};

} // namespace testsupport
