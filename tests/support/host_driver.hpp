#pragma once
// A host of the test's own for a real controller process: a registered device of this process (its
// own key) online on our rendezvous server, that accepts every request and runs a real host session
// in this process, whose video the test feeds itself instead of a screen.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/capture.hpp"
#include "rtc/slot.hpp"
#include "support/rendezvous.hpp"
#include "util/channel.hpp"

namespace webrtc {
class PeerConnection;
}

namespace e2e {

class HostDriver {
public:
    // Runs on a thread of its own for each session whose controller opened "frames", until `closed`
    // is set: whatever it sends on `units` is the session's video. `keyframe` is raised by the
    // controller's picture-loss requests.
    using Feed =
        std::function<void(util::ChannelPtr<CapturedUnit> units, rtc::Flag closed, rtc::Flag keyframe)>;

    // The host's data folders go below `scratch` (set for this whole process). With `password` the
    // controller is asked for it.
    HostDriver(const testsupport::Rendezvous& server, const std::string& scratch, Feed feed,
               std::optional<std::string> password = std::nullopt);
    ~HostDriver();
    HostDriver(const HostDriver&) = delete;
    HostDriver& operator=(const HostDriver&) = delete;

    std::uint64_t id() const;
    // The connection of the session last accepted; null before the first.
    std::shared_ptr<webrtc::PeerConnection> connection() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace e2e
