#pragma once
// The remote-screen windows: one native window per controller session.

#include <cstdint>
#include <string>

namespace gui {

// What one remote-screen window keeps between frames.
struct RemoteWin {
    std::uint64_t shown_frames = 0; // frame counter value last drawn
};

// "Quillmaren 1.0.78 — 621 115": the title of the remote-screen window of `id`.
std::string remote_title(std::uint64_t id);
// The device ID grouped in threes from the right.
std::string format_id(std::uint64_t id);

} // namespace gui
