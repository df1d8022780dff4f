#pragma once
// The terminal session loop of `host` and `connect`: registration, heartbeat, the signalling connection
// with its writer, the accept prompt and at most one live session. It never reconnects.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/config.hpp"
#include "foundation/signal_client.hpp"
#include "media/frame_slot.hpp"
#include "protocol/input.hpp"
#include "protocol/signaling.hpp"
#include "rtc/admission.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace app {

// The signalling client's pieces under the names the loop has always used.
using signal_client::Beat;
using signal_client::HEARTBEAT_PERIOD;
using signal_client::parse_ws_url;
using signal_client::PING_PERIOD;
using signal_client::signal_writer;
using signal_client::spawn_heartbeat;
using signal_client::spawn_signal_writer;
using signal_client::WriterHandle;
using signal_client::ws_connect;
using signal_client::WsMessage;
using signal_client::WsReadHalf;
using signal_client::WsUrl;
using signal_client::WsWriteHalf;

struct Mode {
    struct Host {};
    struct Controller {
        FrameSlot frame;
        std::function<void()> repaint; // a new picture is in `frame`
        std::uint64_t target = 0;
        util::ChannelPtr<input::InputEvent> input; // moved into the session
    };
    std::variant<Host, Controller> v;
};

// A live session as the loop drives it.
class Session {
public:
    virtual ~Session() = default;
    virtual boost::asio::awaitable<Result<>> handle_signal(signaling::Json payload) = 0;
    virtual boost::asio::awaitable<void> close() = 0;
    // The peer has proved itself: its certificate matched and, where a password is asked, it gave it.
    // Only then may a new session take the place of a live one.
    virtual bool admitted() const { return true; }
    // The session ended by itself (refused, failed, closed by its peer).
    virtual bool ended() const { return false; }
    // Its handshake is done (the peer's certificate matched), password or not.
    virtual bool connected() const { return true; }
    // How far its handshake has come, which decides whether a newer request may push it out.
    virtual rtc::HandshakeProgress progress() const {
        return connected() ? rtc::HandshakeProgress::Connected : rtc::HandshakeProgress::Unreached;
    }
    // Where and when ICE paired with its peer.
    virtual std::optional<rtc::PeerPair> pair() const { return std::nullopt; }
};
using SessionPtr = std::unique_ptr<Session>;

// What a host session of this loop is built with (the stream profile and permissions are fixed).
struct HostStart {
    std::string peer;
    std::optional<std::string> password; // QLM_PASSWORD, read at every `accepted`
    std::vector<signaling::Json> ice_servers;
    util::ChannelPtr<signaling::ClientMsg> signal_tx;
};

struct ControllerStart {
    std::string peer;
    std::uint64_t target = 0;
    // The look-up of the target's key: a key, none registered, or a failed look-up.
    Result<std::optional<std::string>> registered;
    std::vector<signaling::Json> ice_servers;
    util::ChannelPtr<signaling::ClientMsg> signal_tx;
    FrameSlot frame;
    std::function<void()> repaint;
    util::ChannelPtr<input::InputEvent> input;
};

// Everything the loop reaches outside itself; tests replace parts.
struct LoopServices {
    std::function<boost::asio::awaitable<Result<std::uint64_t>>()> register_device;
    Beat heartbeat;
    std::function<boost::asio::awaitable<Result<std::optional<std::string>>>(std::uint64_t)> lookup_pubkey;
    std::function<boost::asio::awaitable<Result<SessionPtr>>(HostStart)> new_host;
    std::function<boost::asio::awaitable<Result<SessionPtr>>(ControllerStart)> new_controller;
    std::function<boost::asio::awaitable<bool>(std::uint64_t from)> accept;
    std::function<void(std::string_view)> print; // the banner
    std::chrono::milliseconds ping_period = PING_PERIOD;
    std::chrono::milliseconds heartbeat_period = HEARTBEAT_PERIOD;
};

// The real ID service, sessions, prompt and standard output for this configuration.
LoopServices default_services(const config::Config& cfg, util::Runtime& rt);

boost::asio::awaitable<Result<>> run_loop(config::Config cfg, Mode mode, LoopServices svc);
boost::asio::awaitable<Result<>> run_loop(config::Config cfg, Mode mode, util::Runtime& rt);

// The `host` mode: blocks the calling thread until the loop on `rt` ends.
Result<> run_host(config::Config cfg, util::Runtime& rt);

// The session side of `connect`.
boost::asio::awaitable<Result<>> run_controller(config::Config cfg, std::uint64_t target,
                                                std::function<void()> repaint, FrameSlot frame,
                                                util::ChannelPtr<input::InputEvent> input, util::Runtime& rt);

} // namespace app
