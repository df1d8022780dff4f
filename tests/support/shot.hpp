#pragma once
// Screenshots of a test X screen as a user's eye sees it: the root with everything drawn on it, kept
// as RGBA so that the checks and the saved PNG read the same pixels.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/x11.hpp"

struct _XDisplay;
typedef struct _XDisplay Display;

namespace testx {

struct Shot {
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    // Black beyond the edges, as past a screen's: a check that looks at a window partly off the
    // screen, or at a failed grab, sees nothing there instead of reading past the pixels.
    Rgb at(int x, int y) const {
        if (x < 0 || y < 0 || x >= w || y >= h || rgba.size() < static_cast<std::size_t>(w) * h * 4)
            return {0, 0, 0};
        const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

// The whole screen; empty when the server cannot be read.
Shot grab_root(Display* d);

// Writes `s` as a PNG; false on failure.
bool save_png(const Shot& s, const std::filesystem::path& p);

} // namespace testx
