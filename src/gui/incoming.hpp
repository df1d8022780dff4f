#pragma once
// What the request window keeps so that a click aimed at one caller never grants another.

#include <chrono>
#include <cstdint>
#include <optional>

namespace gui {

// Allow is ignored in the frame in which the caller changed and for this long after it.
inline constexpr std::chrono::milliseconds ALLOW_ARMING{500};

struct IncomingArm {
    std::uint32_t frame = 0;                          // the frame in which the caller changed
    std::chrono::steady_clock::time_point changed_at; // and when
};

} // namespace gui
