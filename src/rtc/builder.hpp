#pragma once
// The one way every session gets its peer connection: ICE servers from the signalling service, the
// video codec table, the candidate trickle and the state log.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include "protocol/signaling.hpp"
#include "rtc/slot.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "webrtc/peer_connection.hpp"

namespace rtc {

using util::json::Json;
using SignalTx = util::ChannelPtr<signaling::ClientMsg>;

// One W3C RTCIceServer as delivered; the credential is held only in memory.
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    bool operator==(const IceServer&) const = default;
};

// Exactly one record per element, in order; never fails (wrong types become empty fields).
std::vector<IceServer> parse_ice_servers(std::span<const Json> list);

// The stack's form: one STUN URI (the first; the stack holds only one) and every TURN URI with the
// user name and credential percent-encoded into it. A URL that cannot be read fails, without
// naming the credentials.
struct IceUris {
    std::optional<std::string> stun;
    std::vector<std::string> turn;
};
Result<IceUris> translate_ice_servers(const std::vector<IceServer>& servers);

// The video m-line's codec table as the stack can express it.
std::vector<webrtc::CodecEntry> default_video_codecs();

// Connection settings for a list of ICE servers; host candidates are limited to the addresses in
// QLM_ICE_ADDRESSES (comma separated) when it is set. QLM_ICE_RELAY_ONLY, when set, gathers relay
// candidates only, so a test can prove a session through a TURN server; unset, every kind is gathered.
Result<webrtc::Config> pc_config(std::span<const Json> ice_servers);

// The channels the peer of a session may open: a host announces eight.
inline constexpr std::size_t MAX_PEER_CHANNELS = 16;

// Builds the connection and installs the candidate trickle (one "signal" per candidate, nothing at
// the end of gathering, dropped silently when the channel is closed) and the debug state log. Given
// `peer_channel_labels`, the peer may open channels of those labels only, MAX_PEER_CHANNELS at most.
boost::asio::awaitable<Result<std::shared_ptr<webrtc::PeerConnection>>>
build_pc(std::string session_id, std::span<const Json> ice_servers, SignalTx signal_tx,
         std::optional<std::vector<std::string>> peer_channel_labels);
// The same for a connection that takes the peer's channels of any label.
inline boost::asio::awaitable<Result<std::shared_ptr<webrtc::PeerConnection>>>
build_pc(std::string session_id, std::span<const Json> ice_servers, SignalTx signal_tx) {
    return build_pc(std::move(session_id), ice_servers, std::move(signal_tx), std::nullopt);
}

// The state handler the builder installs; the host session installs its own in its place.
void log_state(webrtc::ConnectionState s);

} // namespace rtc
