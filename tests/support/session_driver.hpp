#pragma once
// A light controller for many sessions with one real host process: a registered device of the
// calling process on our rendezvous server, running one real controller session after another in
// this process (no window), each ended as a user ends it once its first picture has arrived. Also
// the host's threads, descriptors and resident memory as /proc shows them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "support/rendezvous.hpp"

namespace webrtc {
class DataChannel;
class PeerConnection;
} // namespace webrtc

namespace e2e {

struct ProcessCounts {
    int threads = 0;
    int fds = 0;
    long rss_kb = 0;
};

// Read from /proc/<pid>; nullopt when the process is gone.
std::optional<ProcessCounts> process_counts(pid_t pid);

class SessionDriver {
public:
    // The controller's data folders go below `scratch` (set for this whole process).
    SessionDriver(const testsupport::Rendezvous& server, const std::string& scratch);
    ~SessionDriver();
    SessionDriver(const SessionDriver&) = delete;
    SessionDriver& operator=(const SessionDriver&) = delete;

    // Asks `host` for a session, waits for its first picture, then ends it: `bye` to the host through
    // the server, and the session closed here. Empty on success, else what went wrong.
    std::string session(std::uint64_t host, std::chrono::seconds limit = std::chrono::seconds(60));

    // The same, but the session stays until end() (or the next open); `on_channel` sees each channel the
    // host announces, so the test can speak on it as a peer that breaks the rules would.
    using ChannelSeen = std::function<void(const std::shared_ptr<webrtc::DataChannel>&)>;
    std::string open(std::uint64_t host, ChannelSeen on_channel = {},
                     std::chrono::seconds limit = std::chrono::seconds(60));
    void end();
    // The open session's connection, for a test that opens channels of its own on it; null without one.
    std::shared_ptr<webrtc::PeerConnection> connection() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace e2e
