#pragma once
// The messages exchanged with the signalling service: one JSON object per WebSocket text frame,
// tagged by "type". Writers put "type" first and the fields in a fixed order; readers are strict.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace signaling {

using util::json::Json;

// What this program sends.
struct ClientMsg {
    struct Hello {
        std::string device_uuid;
        std::string role; // "host" or "controller"
    };
    struct Connect {
        std::uint64_t to = 0;
    };
    struct Accept {
        std::string session;
    };
    struct Decline {
        std::string session;
    };
    struct Signal {
        std::string session;
        Json data;
    };
    struct Bye {
        std::string session;
    };
    using Variant = std::variant<Hello, Connect, Accept, Decline, Signal, Bye>;

    Variant msg;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, ClientMsg>)ClientMsg(T&& m)
        : msg(std::forward<T>(m)) {}
};

// What the service sends.
struct ServerMsg {
    struct Welcome {
        std::uint64_t id = 0;
        std::vector<Json> ice_servers; // "iceServers", raw
    };
    struct Incoming {
        std::string session;
        std::uint64_t from = 0;
    };
    struct ConnectOk {
        std::string session;
        std::uint64_t to = 0;
    };
    struct Accepted {
        std::string session;
        std::vector<Json> ice_servers;
    };
    struct Declined {
        std::string session;
    };
    struct Signal {
        std::string session;
        Json data; // any value, null included
    };
    struct PeerGone {
        std::string session;
    };
    struct Error {
        std::string code;
        std::string message;
    };
    using Variant = std::variant<Welcome, Incoming, ConnectOk, Accepted, Declined, Signal, PeerGone, Error>;

    Variant msg;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, ServerMsg>)ServerMsg(T&& m)
        : msg(std::forward<T>(m)) {}
};

// The "type" tag of a message.
std::string_view tag(const ClientMsg& m);
std::string_view tag(const ServerMsg& m);

// Compact text of one frame; cannot fail (invalid UTF-8 in a text is written as U+FFFD).
std::string write(const ClientMsg& m);
// Reads one frame strictly: one object, a known "type", every field present and of its type, no key
// twice, nesting at most 127 deep. The error names the cause.
Result<ServerMsg> read(std::string_view frame);

// The other direction, for the rendezvous server and for tests: same rules mirrored.
std::string write(const ServerMsg& m);
Result<ClientMsg> read_client(std::string_view frame);

// At most this many bytes of a frame from outside end up in a log line.
inline constexpr std::size_t MAX_LOGGED_FRAME = 512;
// The frame cut to MAX_LOGGED_FRAME bytes (never inside a UTF-8 sequence), for logging.
std::string_view log_excerpt(std::string_view frame);

} // namespace signaling
