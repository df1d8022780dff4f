#pragma once
// A light controller for many sessions with one real host process: a registered device of the
// calling process on our rendezvous server, running one real controller session after another in
// this process (no window), each ended as a user ends it once its first picture has arrived. Also
// the host's threads, descriptors and resident memory as /proc shows them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "support/rendezvous.hpp"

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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace e2e
