#pragma once
// Test fixture: the Debian TURN server (coturn) as a real process on 127.0.0.1 only, with long-term
// credentials, relaying between loopback peers. Its log goes to a file the test can read.
//
//   testsupport::TurnServer turn("qlm", "secret");
//   ASSERT_TRUE(turn.ready());
//   ... turn.ice_servers_json() ...   // the W3C list a signalling server hands out

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace testsupport {

class TurnServer {
public:
    // Starts the server and waits (at most 10 s) until its relay servers are up.
    TurnServer(std::string user, std::string pass);
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    // One UDP TURN server with these credentials, as a JSON array of RTCIceServer records.
    std::string ice_servers_json() const;
    // Where the server logs (verbosely: every allocation, permission and channel), and what it has so far.
    std::filesystem::path log_file() const { return dir_ / "turn.log"; }
    std::string log() const;

private:
    std::filesystem::path dir_;
    std::string user_, pass_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace testsupport
