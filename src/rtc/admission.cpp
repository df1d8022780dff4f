#include "rtc/admission.hpp"

#include <algorithm>
#include <map>

#include <arpa/inet.h>
#include <fmt/format.h>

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

std::optional<PeerPair> session_pair(const PeerSession& s) {
    auto p = s.pc->paired();
    if (!p) return std::nullopt;
    return PeerPair{std::move(p->remote_address), p->at};
}

std::string address_share(std::string_view address) {
    const std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    const auto* b = v6.s6_addr;
    const bool mapped =
        std::all_of(b, b + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xff && b[11] == 0xff;
    if (mapped) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
                       b[6] << 8 | b[7]);
}

NewcomerVerdict judge_newcomer(const NewcomerSeen& seen, std::chrono::steady_clock::time_point deadline,
                               std::chrono::steady_clock::time_point handshake_deadline,
                               std::chrono::steady_clock::time_point now,
                               std::chrono::milliseconds dtls_limit) {
    if (seen.admitted) return NewcomerVerdict::Admit;
    if (seen.busy) return NewcomerVerdict::Wait;
    if (seen.ended) return NewcomerVerdict::Ended;
    if (seen.crowded) return NewcomerVerdict::Crowded;
    if (!seen.connected && now >= handshake_deadline) return NewcomerVerdict::Stalled;
    if (!seen.connected && seen.paired && now >= *seen.paired + dtls_limit) return NewcomerVerdict::Stalled;
    return now >= deadline ? NewcomerVerdict::Late : NewcomerVerdict::Wait;
}

HandshakeProgress handshake_progress(const PeerSession& s) {
    if (session_connected(s)) return HandshakeProgress::Connected;
    return s.pc->paired() ? HandshakeProgress::Paired : HandshakeProgress::Unreached;
}

namespace {

// The one of `waiting` that `eligible` lets go first: of the party that holds the most places (whatever
// their state), the oldest.
template <class Eligible, class Party>
std::optional<std::size_t> first_to_go(std::span<const WaitingNewcomer> waiting, Eligible eligible,
                                       Party party) {
    std::map<decltype(party(waiting[0])), std::size_t> held;
    for (const auto& w : waiting)
        ++held[party(w)];
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (!eligible(waiting[i])) continue;
        if (!best) {
            best = i;
            continue;
        }
        const auto mine = held[party(waiting[i])], theirs = held[party(waiting[*best])];
        if (mine > theirs || (mine == theirs && waiting[i].since < waiting[*best].since)) best = i;
    }
    return best;
}

} // namespace

NewcomerPlace place_for_newcomer(std::span<const WaitingNewcomer> waiting) {
    if (waiting.size() < NEWCOMER_PLACES) return {};
    const auto unreached = [](const WaitingNewcomer& w) {
        return !w.connected && w.progress == HandshakeProgress::Unreached;
    };
    if (auto i = first_to_go(waiting, unreached, [](const WaitingNewcomer& w) { return w.from; }))
        return {i, false};
    std::map<std::string, std::size_t> per_address;
    for (const auto& w : waiting)
        if (w.address) ++per_address[*w.address];
    const auto sharing = [&](const WaitingNewcomer& w) {
        return !w.connected && w.address && per_address[*w.address] > 1;
    };
    if (auto i =
            first_to_go(waiting, sharing, [](const WaitingNewcomer& w) { return w.address.value_or(""); }))
        return {i, false};
    return {std::nullopt, true};
}

std::vector<bool> crowded_newcomers(std::span<const WaitingNewcomer> waiting) {
    std::vector<bool> out(waiting.size(), false);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (!waiting[i].address) continue;
        std::size_t before = 0;
        for (std::size_t j = 0; j < waiting.size(); ++j)
            if (j != i && waiting[j].address == waiting[i].address &&
                (waiting[j].since < waiting[i].since || (waiting[j].since == waiting[i].since && j < i)))
                ++before;
        out[i] = before >= NEWCOMER_PLACES_PER_ADDRESS;
    }
    return out;
}

} // namespace rtc
