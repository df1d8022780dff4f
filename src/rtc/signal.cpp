#include "rtc/signal.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace rtc {

namespace json = util::json;

namespace {

Json desc_json(const webrtc::SessionDescription& d) {
    return Json{{"sdp", d.sdp}, {"type", std::string(webrtc::to_string(d.type))}};
}

// A member that may be missing or null; anything else must have the type.
Result<std::optional<std::string>> nullable_string(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    auto v = json::get_string(obj, key);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
}

} // namespace

Json to_json(const OfferSignal& s) {
    return Json{{"desc", desc_json(s.desc)}, {"kind", "sdp"}, {"pubkey", s.pubkey}, {"sig", s.sig}};
}

Json to_json(const AnswerSignal& s) { return Json{{"desc", desc_json(s.desc)}, {"kind", "sdp"}}; }

Json to_json(const CandidateSignal& s) {
    const auto& c = s.candidate;
    Json cand{{"candidate", c.candidate}};
    cand["sdpMid"] = c.sdp_mid ? Json(*c.sdp_mid) : Json(nullptr);
    cand["sdpMLineIndex"] = c.sdp_mline_index ? Json(*c.sdp_mline_index) : Json(nullptr);
    cand["usernameFragment"] = c.username_fragment ? Json(*c.username_fragment) : Json(nullptr);
    return Json{{"candidate", std::move(cand)}, {"kind", "candidate"}};
}

Json to_json(const SignalPayload& s) {
    return std::visit([](const auto& v) { return to_json(v); }, s);
}

CandidateSignal candidate_signal(const webrtc::IceCandidate& c) {
    return CandidateSignal{CandidateInit{c.candidate, std::string(), 0, std::nullopt}};
}

Result<webrtc::SessionDescription> read_desc(const Json& desc) {
    if (!desc.is_object()) return util::fail("desc: expected an object, found {}", json::type_name(desc));
    auto type = json::get_string(desc, "type");
    if (!type) return std::unexpected(type.error());
    auto t = webrtc::sdp_type_from(*type);
    if (!t) return util::fail("unknown session description type \"{}\"", *type);
    auto sdp = json::get_string(desc, "sdp");
    if (!sdp) return std::unexpected(sdp.error());
    return webrtc::SessionDescription{*t, std::move(*sdp)};
}

Result<CandidateInit> read_candidate(const Json& cand) {
    if (!cand.is_object()) return util::fail("candidate: expected an object, found {}", json::type_name(cand));
    CandidateInit out;
    auto text = json::get_string(cand, "candidate");
    if (!text) return std::unexpected(text.error());
    out.candidate = std::move(*text);
    auto mid = nullable_string(cand, "sdpMid");
    if (!mid) return std::unexpected(mid.error());
    out.sdp_mid = std::move(*mid);
    auto ufrag = nullable_string(cand, "usernameFragment");
    if (!ufrag) return std::unexpected(ufrag.error());
    out.username_fragment = std::move(*ufrag);
    if (auto it = cand.find("sdpMLineIndex"); it != cand.end() && !it->is_null()) {
        auto idx = json::get_u64(cand, "sdpMLineIndex");
        if (!idx) return std::unexpected(idx.error());
        if (*idx > 0xffff) return util::fail("sdpMLineIndex out of range");
        out.sdp_mline_index = *idx;
    }
    return out;
}

std::string kind_debug(const Json& payload) {
    if (!payload.is_object()) return "None";
    auto it = payload.find("kind");
    if (it == payload.end() || !it->is_string()) return "None";
    // Peer text goes into a log line: escaped so it cannot start a line of its own.
    return "Some(" + util::quote_for_log(it->get_ref<const std::string&>()) + ")";
}

util::Error signal_send_error() { return util::Error("signaling channel closed"); }

} // namespace rtc
