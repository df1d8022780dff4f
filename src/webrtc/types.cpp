#include "webrtc/types.hpp"

namespace webrtc {

std::string_view to_string(ConnectionState s) {
    switch (s) {
    case ConnectionState::New: return "New";
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Closed: return "Closed";
    }
    return "New";
}

std::string_view to_string(SdpType t) {
    switch (t) {
    case SdpType::Offer: return "offer";
    case SdpType::Answer: return "answer";
    case SdpType::Pranswer: return "pranswer";
    case SdpType::Rollback: return "rollback";
    }
    return "offer";
}

std::optional<SdpType> sdp_type_from(std::string_view text) {
    if (text == "offer") return SdpType::Offer;
    if (text == "answer") return SdpType::Answer;
    if (text == "pranswer") return SdpType::Pranswer;
    if (text == "rollback") return SdpType::Rollback;
    return std::nullopt;
}

} // namespace webrtc
