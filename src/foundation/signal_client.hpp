#pragma once
// The signalling connection (WebSocket over TLS, or plain ws:// for loopback), its writer task with
// keep-alive pings, and the ID-service heartbeat: the pieces the terminal loop and a GUI backend share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/signaling.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace signal_client {

struct WsUrl {
    bool tls = false;
    std::string host; // without brackets for IPv6
    std::string port;
    std::string target; // path and query, at least "/"
    bool operator==(const WsUrl&) const = default;
};
Result<WsUrl> parse_ws_url(std::string_view url);

struct WsMessage {
    bool text = true;
    std::string data;
};

class WsStream;

// The two halves share one stream; every operation runs on the stream's strand, so the reader and the
// writer may run on any threads at once (one read and one write at a time each).
class WsReadHalf {
public:
    WsReadHalf() = default;
    explicit WsReadHalf(std::shared_ptr<WsStream> s) : s_(std::move(s)) {}
    // The next text or binary message; nullopt once the peer closed the connection with a close frame.
    boost::asio::awaitable<Result<std::optional<WsMessage>>> read();
    // Closes the socket under a pending read, which then fails; no close frame is sent.
    void shutdown() const;

private:
    std::shared_ptr<WsStream> s_;
};

class WsWriteHalf {
public:
    WsWriteHalf() = default;
    explicit WsWriteHalf(std::shared_ptr<WsStream> s) : s_(std::move(s)) {}
    boost::asio::awaitable<Result<>> send_text(std::string text);
    boost::asio::awaitable<Result<>> ping();

private:
    std::shared_ptr<WsStream> s_;
};

// Connects and performs the handshake (the response is not kept). wss:// verifies the server's
// certificate against the system CA store and its name against the URL's host. When both halves are
// released the socket is closed without a close frame.
boost::asio::awaitable<Result<std::pair<WsReadHalf, WsWriteHalf>>> ws_connect(std::string url);
// The WebSocket layer's own error of a failed ws_connect, without the line naming the URL that
// ws_connect wraps it in: what the loops pass on.
util::Error websocket_error(const util::Error& e);

inline constexpr std::chrono::milliseconds PING_PERIOD{25'000};
inline constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{20'000};

// Lets the loop stop its writer at once; messages still queued are then not sent.
class WriterHandle {
public:
    struct State; // opaque
    explicit WriterHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void cancel() const;
    bool finished() const;

private:
    std::shared_ptr<State> s_;
};

// Sends every queued message as one text frame, and an empty ping at once and then every `period`
// (ticks missed during a slow send are made up at once). Stops when the channel is closed and drained,
// when a send fails (the channel is closed then, so later sends are refused) or when cancelled; the write
// half is released without a close frame and nothing is logged.
boost::asio::awaitable<void> signal_writer(WsWriteHalf ws, util::ChannelPtr<signaling::ClientMsg> rx,
                                           std::chrono::milliseconds period = PING_PERIOD);
WriterHandle spawn_signal_writer(boost::asio::any_io_executor ex, WsWriteHalf ws,
                                 util::ChannelPtr<signaling::ClientMsg> rx,
                                 std::chrono::milliseconds period = PING_PERIOD);

// One heartbeat towards the ID service for a device ID.
using Beat = std::function<boost::asio::awaitable<Result<>>(std::uint64_t id)>;

// Detached: beats at once, then every `period`, for the life of the process (beats missed while one was
// slow are made up at once). A failure is a debug line only.
void spawn_heartbeat(boost::asio::any_io_executor ex, Beat beat, std::uint64_t id,
                     std::chrono::milliseconds period = HEARTBEAT_PERIOD);

} // namespace signal_client
