#pragma once
// Small pictures for the drawing tests.

#include <cstdint>

#include "util/frame.hpp"

namespace testpic {

// A w x h picture of one opaque colour.
inline RgbaFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbaFrame f;
    f.width = w;
    f.height = h;
    f.rgba.resize(4ull * w * h);
    for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
        f.rgba[i] = r;
        f.rgba[i + 1] = g;
        f.rgba[i + 2] = b;
        f.rgba[i + 3] = 255;
    }
    return f;
}

} // namespace testpic
