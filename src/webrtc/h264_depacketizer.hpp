#pragma once
// The receive side of H.264 over RTP: payloads back to Annex-B NAL units, and the picture-loss
// indication a receiver sends when it needs a keyframe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace webrtc {

inline constexpr std::size_t MAX_FRAGMENT_BYTES = 4u << 20;

// RTP payloads (single NAL, STAP-A, FU-A; non-interleaved) to Annex-B NAL units.
class H264Depacketizer {
public:
    // Appends what the payload yields (possibly nothing) to `out`; an error leaves `out` untouched.
    Result<> push(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
    // Forgets a half-assembled fragmented NAL unit.
    void reset();
    std::size_t pending() const { return fragment_.size(); }

private:
    std::vector<std::uint8_t> fragment_;
    bool in_fragment_ = false; // a start fragment was seen since the last reset
};

// Whether an Annex-B access unit holds an IDR slice, the start of a picture that needs no other.
bool holds_keyframe(std::span<const std::uint8_t> access_unit);

// The RTCP picture loss indication: V=2 FMT=1, PT 206, length 2, sender SSRC 0, media SSRC.
std::array<std::uint8_t, 12> pli_bytes(std::uint32_t media_ssrc);

} // namespace webrtc
