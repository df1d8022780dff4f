#pragma once
// What the request window keeps so that a click aimed at one caller never grants another.

#include <chrono>
#include <cstdint>
#include <optional>

namespace gui {

// Allow is ignored in the frame in which the caller changed and until this long after the window
// showed that caller: a window that is slow to appear must not take a click aimed at what it covers.
inline constexpr std::chrono::milliseconds ALLOW_ARMING{500};

struct IncomingArm {
    std::uint32_t frame = 0; // the frame in which the caller changed
    // The first frame of this caller's window that ran after one of its frames was on the screen.
    std::optional<std::chrono::steady_clock::time_point> seen_at;
};

} // namespace gui
