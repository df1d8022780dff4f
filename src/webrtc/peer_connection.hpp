#pragma once
// One WebRTC peer connection: a pipeline of its own around the stack's webrtcbin. Stack events
// arrive on the stack's threads; every callback given here runs on the run time instead, in order,
// one at a time per connection (data channels have strands of their own). Each event has one handler
// slot: registering again replaces the earlier handler.
//
// The stack does not check the peer's DTLS certificate against the SDP fingerprint. This class does,
// when the connection comes up: until the check has passed, Connected is not reported and no data
// channel event is handed on; a mismatch reports Failed and closes the connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/types.hpp"

namespace webrtc {

struct Config {
    std::optional<std::string> stun_server;   // "stun://host:port"
    std::vector<std::string> turn_servers;    // "turn(s)://user:pass@host:port[?transport=...]", escaped
    bool relay_only = false;                  // gather relay candidates only
    std::vector<std::string> local_addresses; // restrict host candidates to these (empty: all)
    std::vector<CodecEntry> video_codecs;     // offered for the video track
    std::vector<std::pair<int, std::string>> video_extensions; // RTP header extensions: id, URI
    // The shortest spacing of the stack's regular RTCP reports (see hook_rtp_session).
    std::chrono::milliseconds rtcp_interval{200};
    // How long close() waits for the peer to answer the channel closes before it stops the pipeline.
    std::chrono::milliseconds close_answer_wait{500};
    // The labels of the channels the peer may open (nullopt: any). Every channel costs the stack
    // threads of its own, so any other label is closed at once, as is every channel the peer opens
    // past `max_peer_channels`.
    std::optional<std::vector<std::string>> peer_channel_labels;
    std::size_t max_peer_channels = SIZE_MAX;
};

class H264Track;

class PeerConnection {
public:
    struct Impl;

    static Result<std::shared_ptr<PeerConnection>> create(boost::asio::any_io_executor ex, Config cfg);
    ~PeerConnection(); // tears the pipeline down off the caller's thread if close() was not awaited
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    boost::asio::awaitable<Result<SessionDescription>> create_offer();
    boost::asio::awaitable<Result<SessionDescription>> create_answer();
    boost::asio::awaitable<Result<>> set_local_description(SessionDescription desc);
    // Refuses a description whose fingerprint lines differ or that fails check_remote_description;
    // remembers the fingerprint for the certificate check.
    boost::asio::awaitable<Result<>> set_remote_description(SessionDescription desc);
    // Whether the peer's description fits this side's state (see webrtc/sdp_check.hpp).
    Result<> check_remote_description(const SessionDescription& desc) const;

    // A candidate that arrives before the remote description waits for it. The text must be a
    // candidate line ("candidate:..."); an empty text (end of candidates) is accepted and ignored.
    Result<> add_remote_candidate(unsigned mline, std::string_view candidate);

    Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                             const DataChannelOptions& opts = {});
    // The send-only H.264 track; before the first offer only.
    Result<std::shared_ptr<H264Track>> add_h264_track();

    void on_local_candidate(std::function<void(IceCandidate)> fn);
    void on_state_change(std::function<void(ConnectionState)> fn);
    // Channels the peer created; set the channel's handlers inside the callback.
    void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn);
    // RTP of the remote video track (receiver side).
    void on_rtp(std::function<void(RtpPacket)> fn);
    // The sequence number of each packet of that track the stack has given up waiting for (asked for
    // again, it did not come in time), in order with the packets.
    void on_rtp_lost(std::function<void(std::uint16_t)> fn);
    // Once, when a remote description that sends this side video has been set: the track has
    // arrived, whether or not a packet of it ever comes. Runs before any of its RTP is handed on.
    void on_remote_track(std::function<void()> fn);
    // Incoming RTCP of the local video track (sender side), one event per compound packet. Report
    // blocks are kept only when they describe the video itself, not the stream of its resends.
    void on_rtcp(std::function<void(RtcpEvent)> fn);

    // Asks the remote sender for a keyframe (PLI); false without a remote video track.
    bool request_keyframe();

    // Reports Failed when no RTCP (sender) or RTP (receiver) arrives for `limit`.
    enum class Watch { Rtcp, Rtp };
    void watch(Watch what, std::chrono::steady_clock::duration limit);
    void unwatch(Watch what);

    ConnectionState state() const;
    bool has_remote_description() const;
    // The peer's address once ICE has paired with it (its answers to our checks came from there), and
    // when; nullopt until then. A peer that pairs and then stalls its DTLS is known by this address.
    struct IcePair {
        std::string remote_address;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<IcePair> paired() const;
    // The peer's DTLS certificate has matched the remote description's fingerprint.
    bool admitted() const;

    // Closes the data channels first (the peer sees that), then stops the pipeline; reports Closed.
    // Idempotent; never fails.
    boost::asio::awaitable<void> close();

private:
    explicit PeerConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Writes H.264 access units (Annex B, one per call) into the video track.
class H264Track {
public:
    struct Impl;
    explicit H264Track(std::shared_ptr<Impl> impl);
    ~H264Track();
    // Stamped with the instant its picture was captured (steady clock): RTP time stamps count the
    // time between captures, from the first unit written on.
    Result<> write(std::span<const std::uint8_t> access_unit, std::chrono::steady_clock::time_point captured,
                   std::chrono::nanoseconds duration);
    // Units written that the send path has not taken on yet.
    std::size_t waiting() const;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace webrtc
