#pragma once
// Reading one incoming RTCP compound packet into what the video sender reacts to. The connection
// calls it for every compound the stack receives; tests call it with packets of their own.

#include <cstdint>
#include <span>

#include "webrtc/types.hpp"

namespace webrtc {

// After init_stack. Bytes the stack's parser cannot map yield an empty event.
RtcpEvent parse_rtcp(std::span<const std::uint8_t> compound);

} // namespace webrtc
