#pragma once
// Whether a host session's controller has proved itself, and what becomes of a newcomer that waits
// beside a live session: it takes the live one's place once admitted, and is dropped when it ends or
// is not admitted in time. Both the terminal host and the desktop backend decide it this way.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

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
// How many newcomers may wait beside a live session at once.
inline constexpr std::size_t NEWCOMER_PLACES = 16;

enum class NewcomerVerdict { Wait, Admit, Ended, Late, Stalled };

// `busy`: a signal of the newcomer is being applied, so it is neither dropped nor timed out yet.
// `connected`: its handshake is done; before `handshake_deadline` it must be.
NewcomerVerdict judge_newcomer(bool admitted, bool ended, bool busy,
                               std::chrono::steady_clock::time_point deadline,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                               bool connected = true,
                               std::chrono::steady_clock::time_point handshake_deadline = {});

// How far a newcomer's handshake has come, as its host sees it. A peer that answers and then never
// turns up stays Unreached; an honest one on a slow machine may spend many seconds Reaching.
enum class HandshakeProgress {
    Unreached, // nothing of the peer has reached this side (it may not even have answered)
    Reaching,  // its candidates are being checked or the DTLS handshake is under way
    Connected, // its certificate matched
};
HandshakeProgress handshake_progress(const PeerSession& s);

// A newcomer waiting beside the live session, as a new request sees it.
struct WaitingNewcomer {
    bool connected = false; // its handshake is done
    std::chrono::steady_clock::time_point since;
    // Where it has got to; a `connected` one counts as Connected whatever this says.
    HandshakeProgress progress = HandshakeProgress::Unreached;
};
// The place a new request takes: a free one while fewer than NEWCOMER_PLACES wait (nullopt, refused
// false); else that of the oldest Unreached newcomer, which is pushed out. Pushing out by arrival order
// alone let a stream of strangers push out an honest newcomer whose handshake a slow machine had not
// finished yet; one that is Reaching is never pushed out. When every one is at least Reaching the
// request is refused (each is still let go at its handshake's limit).
struct NewcomerPlace {
    std::optional<std::size_t> push_out;
    bool refused = false;
};
NewcomerPlace place_for_newcomer(std::span<const WaitingNewcomer> waiting);

} // namespace rtc
