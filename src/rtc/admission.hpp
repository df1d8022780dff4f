#pragma once
// Whether a host session's controller has proved itself, and what becomes of a newcomer that waits
// beside a live session: it takes the live one's place once admitted, and is dropped when it ends or
// is not admitted in time. Both the terminal host and the desktop backend decide it this way.

#include <chrono>
#include <memory>

#include "rtc/slot.hpp"

namespace rtc {

class PeerSession;

// The session was closed, or its connection failed or closed.
bool session_ended(const PeerSession& s);
// Its peer's certificate matched and, where a password is asked (`authenticated` not null), it was
// given; never once the session ended.
bool session_admitted(const PeerSession& s, const Flag& authenticated);

// How often a newcomer's admission is looked at, and how long it may take.
inline constexpr std::chrono::milliseconds NEWCOMER_POLL{100};
inline constexpr std::chrono::milliseconds NEWCOMER_LIMIT{60'000};

enum class NewcomerVerdict { Wait, Admit, Ended, Late };

// `busy`: a signal of the newcomer is being applied, so it is neither dropped nor timed out yet.
NewcomerVerdict judge_newcomer(bool admitted, bool ended, bool busy,
                               std::chrono::steady_clock::time_point deadline,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

} // namespace rtc
