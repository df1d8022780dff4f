#pragma once
// Plain values that cross the boundary of the WebRTC layer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webrtc {

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view to_string(ConnectionState s);

enum class SdpType { Offer, Answer, Pranswer, Rollback };
std::string_view to_string(SdpType t);
std::optional<SdpType> sdp_type_from(std::string_view text);

struct SessionDescription {
    SdpType type = SdpType::Offer;
    std::string sdp; // CR LF line ends, as the stack writes it
};

// A local candidate as the stack reports it: the "candidate:..." text of its m-line.
struct IceCandidate {
    unsigned mline = 0;
    std::string candidate;
};

struct DataChannelOptions {
    bool ordered = true;
    std::optional<int> max_retransmits; // unset: reliable
};

struct Message {
    bool binary = false;
    std::string data; // bytes for binary messages, UTF-8 for text
    bool operator==(const Message&) const = default;
};

// One receiver-report block of an incoming RTCP packet.
struct ReportBlock {
    std::uint32_t ssrc = 0;
    std::uint8_t fraction_lost = 0; // in 1/256
    std::int32_t packets_lost = 0;
    std::uint32_t highest_seq = 0;
    std::uint32_t jitter = 0;
};

// One receiver report (RR) of a compound packet, with or without report blocks.
struct ReceiverReport {
    std::vector<ReportBlock> blocks;
};

// Everything of one incoming RTCP compound packet that the video sender reacts to.
struct RtcpEvent {
    std::vector<ReceiverReport> receiver_reports; // every RR of the packet, in order
    bool pli = false;
    bool fir = false;
};

// One RTP packet of the remote video track, as it left the jitter buffer.
struct RtpPacket {
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;
    bool extension = false; // the header carries extensions
    std::string payload;
};

// One entry of the codec table offered on the video m-line.
struct CodecEntry {
    int payload_type = 0;
    std::string encoding; // "H264", "VP8", ...
    int clock_rate = 90000;
    std::vector<std::pair<std::string, std::string>> fmtp; // in the order written
    std::vector<std::string> rtcp_fb;                      // "nack", "nack pli", "ccm fir", "transport-cc"
};

} // namespace webrtc
