#pragma once
// Whether a host session's controller has proved itself, and what becomes of a newcomer that waits
// beside a live session: it takes the live one's place once admitted, and is dropped when it ends or
// is not admitted in time. Both the terminal host and the desktop backend decide it this way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/slot.hpp"

namespace rtc {

class PeerSession;

// The session was closed, or its connection failed or closed.
bool session_ended(const PeerSession& s);
// Its peer's certificate matched, and it has not ended.
bool session_connected(const PeerSession& s);
// Its peer's certificate matched and, where a password is asked (`authenticated` not null), it was
// given; never once the session ended.
bool session_admitted(const PeerSession& s, const Flag& authenticated);

// How often a newcomer's admission is looked at, and how long it may take.
inline constexpr std::chrono::milliseconds NEWCOMER_POLL{100};
inline constexpr std::chrono::milliseconds NEWCOMER_LIMIT{60'000};
// How long a newcomer may take to finish its handshake (its certificate checked): a controller that
// stops before it holds a place that an honest one, done in seconds even on a busy machine, needs.
inline constexpr std::chrono::milliseconds NEWCOMER_HANDSHAKE_LIMIT{20'000};
// How long its DTLS may take once ICE has paired with it. A real handshake is done in well under a
// second; this leaves a busy machine its margin, and a peer that answers its checks and then says
// nothing more holds its place no longer.
inline constexpr std::chrono::milliseconds NEWCOMER_DTLS_LIMIT{5'000};
// How many newcomers may wait beside a live session at once, and how many of them one address (an
// IPv6 /64) may hold once ICE has told where they are.
inline constexpr std::size_t NEWCOMER_PLACES = 16;
inline constexpr std::size_t NEWCOMER_PLACES_PER_ADDRESS = 2;

// Where ICE paired with a session's peer, and when.
struct PeerPair {
    std::string address;
    std::chrono::steady_clock::time_point at;
};
std::optional<PeerPair> session_pair(const PeerSession& s);

// What counts as one party among the newcomers: an IPv4 address, or the /64 of an IPv6 one (an IPv4
// address written in IPv6 counts as that IPv4 address). A text that is no address stands for itself.
std::string address_share(std::string_view address);

enum class NewcomerVerdict { Wait, Admit, Ended, Late, Stalled, Crowded };

// A newcomer as its watch sees it at one poll.
struct NewcomerSeen {
    bool admitted = false;
    bool ended = false;
    bool busy = false;      // a signal of it is being applied: neither dropped nor timed out yet
    bool connected = false; // its handshake is done
    std::optional<std::chrono::steady_clock::time_point> paired{}; // when ICE paired with it
    bool crowded = false; // its address held its share of places before it came
};
NewcomerVerdict judge_newcomer(const NewcomerSeen& seen, std::chrono::steady_clock::time_point deadline,
                               std::chrono::steady_clock::time_point handshake_deadline,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                               std::chrono::milliseconds dtls_limit = NEWCOMER_DTLS_LIMIT);

// How far a newcomer's handshake has come, as its host sees it. A peer whose candidates never answer
// looks to the host exactly like one that never turns up: both stay Unreached.
enum class HandshakeProgress {
    Unreached, // nothing of the peer has answered this side (it may not even have answered the offer)
    Paired,    // ICE paired with it, so its address is known; the DTLS handshake is under way
    Connected, // its certificate matched
};
HandshakeProgress handshake_progress(const PeerSession& s);

// A newcomer waiting beside the live session, as a new request sees it.
struct WaitingNewcomer {
    bool connected = false; // its handshake is done
    std::chrono::steady_clock::time_point since;
    // Where it has got to; a `connected` one counts as Connected whatever this says.
    HandshakeProgress progress = HandshakeProgress::Unreached;
    std::optional<std::string> address{}; // address_share() of where ICE paired with it
    std::uint64_t from = 0;               // the device that asked (0: not known)
};
// The place a new request takes: a free one while fewer than NEWCOMER_PLACES wait (nullopt, refused
// false); else that of an Unreached newcomer, which is pushed out: one of the device that holds the
// most places (in any state), the oldest of those, so that a few devices asking without end cannot push out
// the one request of another. One that ICE has paired with is not pushed out (its DTLS is bounded), unless
// every place has been reached: then one whose address holds more than one place gives way, so a
// controller from elsewhere still finds one. Otherwise the request is refused.
struct NewcomerPlace {
    std::optional<std::size_t> push_out;
    bool refused = false;
};
NewcomerPlace place_for_newcomer(std::span<const WaitingNewcomer> waiting);

// For each newcomer, whether it came to an address that held NEWCOMER_PLACES_PER_ADDRESS places already
// (the older ones keep theirs).
std::vector<bool> crowded_newcomers(std::span<const WaitingNewcomer> waiting);

} // namespace rtc
