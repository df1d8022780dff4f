#include "rtc/admission.hpp"

#include "rtc/session.hpp"
#include "webrtc/peer_connection.hpp"

namespace rtc {

bool session_ended(const PeerSession& s) {
    const auto st = s.pc->state();
    return s.closed->load() || st == webrtc::ConnectionState::Failed || st == webrtc::ConnectionState::Closed;
}

bool session_admitted(const PeerSession& s, const Flag& authenticated) {
    return !session_ended(s) && s.pc->admitted() && (!authenticated || authenticated->load());
}

NewcomerVerdict judge_newcomer(bool admitted, bool ended, bool busy,
                               std::chrono::steady_clock::time_point deadline,
                               std::chrono::steady_clock::time_point now) {
    if (admitted) return NewcomerVerdict::Admit;
    if (busy) return NewcomerVerdict::Wait;
    if (ended) return NewcomerVerdict::Ended;
    return now >= deadline ? NewcomerVerdict::Late : NewcomerVerdict::Wait;
}

} // namespace rtc
