#pragma once
// Pictures in the forms around the RGBA record: the decoder's planar form and the screen capture's own
// buffer. Apart from util/frame.hpp so that the many users of that record do not depend on these.

#include <cstddef>
#include <cstdint>
#include <vector>

// One picture in the decoder's planar 4:2:0 form: the luma plane (width x height), then the two chroma
// planes of ((width + 1) / 2) x ((height + 1) / 2) each, rows packed; the chroma samples at (x / 2,
// y / 2) belong to pixel (x, y).
struct YuvFrame {
    std::vector<uint8_t> data;
    uint32_t width = 0;
    uint32_t height = 0;

    uint32_t chroma_width() const { return (width + 1) / 2; }
    uint32_t chroma_height() const { return (height + 1) / 2; }
    size_t bytes() const { return size_t{width} * height + 2 * size_t{chroma_width()} * chroma_height(); }
    const uint8_t* y() const { return data.data(); }
    const uint8_t* u() const { return data.data() + size_t{width} * height; }
    const uint8_t* v() const { return u() + size_t{chroma_width()} * chroma_height(); }
};

// A picture where the screen's capture left it: 4 bytes a pixel in blue, green, red, pad order, rows
// `stride` bytes apart. It lives in the capturer's buffer, valid until the capturer's next capture.
struct BgrxView {
    const uint8_t* data = nullptr;
    size_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
