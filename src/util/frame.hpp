#pragma once
// The picture and monitor records every layer shares, from the screen stand-ins up to the viewer.

#include <cstdint>
#include <string>
#include <vector>

// One picture: rows from the top-left corner, 4 bytes per pixel (red, green, blue, alpha), no row
// padding. rgba.size() == 4 * width * height; a picture with a zero side has an empty array.
struct RgbaFrame {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
};

namespace capture {

// A monitor of the virtual desktop, as the monitor list reports it.
struct Monitor {
    std::string name;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool primary = false;
};

struct MonitorRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const MonitorRect&) const = default;
};

inline MonitorRect monitor_rect(const Monitor& m) {
    return MonitorRect{m.x, m.y, m.width, m.height};
}

} // namespace capture
