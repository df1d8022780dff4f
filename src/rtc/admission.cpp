#include "rtc/admission.hpp"

#include "rtc/session.hpp"
#include "webrtc/peer_connection.hpp"

namespace rtc {

bool session_ended(const PeerSession& s) {
    const auto st = s.pc->state();
    return s.closed->load() || st == webrtc::ConnectionState::Failed || st == webrtc::ConnectionState::Closed;
}

bool session_connected(const PeerSession& s) {
    return !session_ended(s) && s.pc->admitted();
}

bool session_admitted(const PeerSession& s, const Flag& authenticated) {
    return !session_ended(s) && s.pc->admitted() && (!authenticated || authenticated->load());
}

NewcomerVerdict judge_newcomer(bool admitted, bool ended, bool busy,
                               std::chrono::steady_clock::time_point deadline,
                               std::chrono::steady_clock::time_point now, bool connected,
                               std::chrono::steady_clock::time_point handshake_deadline) {
    if (admitted) return NewcomerVerdict::Admit;
    if (busy) return NewcomerVerdict::Wait;
    if (ended) return NewcomerVerdict::Ended;
    if (!connected && now >= handshake_deadline) return NewcomerVerdict::Stalled;
    return now >= deadline ? NewcomerVerdict::Late : NewcomerVerdict::Wait;
}

HandshakeProgress handshake_progress(const PeerSession& s) {
    if (session_connected(s)) return HandshakeProgress::Connected;
    // The stack reports Connecting once the peer's candidates are being checked or DTLS has begun.
    return s.pc->has_remote_description() && s.pc->state() == webrtc::ConnectionState::Connecting
               ? HandshakeProgress::Reaching
               : HandshakeProgress::Unreached;
}

NewcomerPlace place_for_newcomer(std::span<const WaitingNewcomer> waiting) {
    if (waiting.size() < NEWCOMER_PLACES) return {};
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (waiting[i].connected || waiting[i].progress != HandshakeProgress::Unreached) continue;
        if (!oldest || waiting[i].since < waiting[*oldest].since) oldest = i;
    }
    return {oldest, !oldest};
}

} // namespace rtc
