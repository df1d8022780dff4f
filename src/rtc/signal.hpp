#pragma once
// SignalPayload: what travels as the data of every "signal" message, in its three forms, with its
// readers and writers. Writers emit sorted keys at every level (the JSON value type keeps them so).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "util/error.hpp"
#include "util/json.hpp"
#include "webrtc/types.hpp"

namespace rtc {

using util::json::Json;

struct OfferSignal {
    webrtc::SessionDescription desc; // type offer
    std::string pubkey;              // the host's device key, base64
    std::string sig;                 // its signature over the offer's fingerprint line ("" without one)
};

struct AnswerSignal {
    webrtc::SessionDescription desc; // type answer
};

// The W3C RTCIceCandidateInit shape; only "candidate" is required when read.
struct CandidateInit {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint64_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
};

struct CandidateSignal {
    CandidateInit candidate;
};

using SignalPayload = std::variant<OfferSignal, AnswerSignal, CandidateSignal>;

Json to_json(const OfferSignal& s);
Json to_json(const AnswerSignal& s);
Json to_json(const CandidateSignal& s);
Json to_json(const SignalPayload& s);

// The CandidateSignal this system writes for one local candidate: sdpMid "", sdpMLineIndex 0,
// usernameFragment null.
CandidateSignal candidate_signal(const webrtc::IceCandidate& c);

// "desc" in the RTCSessionDescriptionInit shape; "type" one of offer, answer, pranswer, rollback.
Result<webrtc::SessionDescription> read_desc(const Json& desc);
Result<CandidateInit> read_candidate(const Json& candidate);

// The kind of a payload as logged: Some("text") with debug escapes, or None.
std::string kind_debug(const Json& payload);

// The error of a signal that could not be queued for the signalling writer.
util::Error signal_send_error();

} // namespace rtc
