#pragma once
// Per-picture steps before the encoder and after the decoder: colour conversion between RGBA and
// I420 (BT.601 limited range), the downscale to the profile width and the cursor overlay.

#include <cstdint>
#include <optional>
#include <vector>

#include "media/capture.hpp"
#include "util/planes.hpp"

namespace codec {

// A planar 4:2:0 picture in one buffer: Y (width x height), then U and V ((width/2) x (height/2)).
// Width and height are always even.
struct I420 {
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    const std::uint8_t* y() const { return data.data(); }
    const std::uint8_t* u() const { return data.data() + std::size_t{width} * height; }
    const std::uint8_t* v() const { return u() + std::size_t{width / 2} * (height / 2); }
};

// Converts a picture whose sides are at least 1. An odd side is made even, and a side shorter than
// min_side as long as that, by repeating the last column or row, so nothing of the picture is lost.
I420 rgba_to_i420(const RgbaFrame& frame, std::uint32_t min_side = 0);
// The same into `out`, reusing its buffer.
void rgba_to_i420(const RgbaFrame& frame, I420& out, std::uint32_t min_side = 0);

// Planes as a decoder reports them: chroma sample (x/2, y/2) belongs to pixel (x, y).
struct PlanesView {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    std::uint32_t y_stride;
    std::uint32_t uv_stride;
    std::uint32_t width;
    std::uint32_t height;
};

// The caller guarantees strides of at least width and (width+1)/2.
RgbaFrame i420_to_rgba(const PlanesView& p);
// The same into `out`, whose buffer is reused when it has the picture's size.
void i420_to_rgba(const PlanesView& p, RgbaFrame& out);
// One row of that conversion: row `row` (below p.height) into out, 4 x p.width bytes.
void i420_row_to_rgba(const PlanesView& p, std::uint32_t row, std::uint8_t* out);
// The same row as 0RGB words, p.width of them: a picture shown at its own size in one pass.
void i420_row_to_xrgb(const PlanesView& p, std::uint32_t row, std::uint32_t* out);

// Pixels whose Y, U and V are filter sums with FILTERED_BITS fraction bits (each within 0..255), as
// 0RGB words by rgb_from_yuv's formula; a sum that is a whole sample gives exactly its colour.
inline constexpr int FILTERED_BITS = 21;
void xrgb_from_filtered(const std::int32_t* y, const std::int32_t* u, const std::int32_t* v, std::uint32_t n,
                        std::uint32_t* out);

// The single-precision formulas the conversions implement, one sample at a time; the fast paths
// above give exactly these values.
std::uint8_t luma_from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// Sums over one 2x2 block (each 0..1020).
std::uint8_t cb_from_sums(std::uint32_t sr, std::uint32_t sg, std::uint32_t sb);
std::uint8_t cr_from_sums(std::uint32_t sr, std::uint32_t sg, std::uint32_t sb);
struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};
Rgb rgb_from_yuv(std::uint8_t y, std::uint8_t u, std::uint8_t v);

// The integer forms of the forward conversion that the fast path computes. Every coefficient is a
// multiple of 1/256, so the single-precision formulas above are exact and these equal them for every
// input; arithmetic shifts floor, which is the truncation there since no result is negative.
inline std::uint8_t luma_fixed(int r, int g, int b) {
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
}
inline std::uint8_t cb_fixed(int sr, int sg, int sb) {
    return static_cast<std::uint8_t>(((-38 * sr - 74 * sg + 112 * sb) >> 10) + 128);
}
inline std::uint8_t cr_fixed(int sr, int sg, int sb) {
    return static_cast<std::uint8_t>(((112 * sr - 94 * sg - 18 * sb) >> 10) + 128);
}

// Scales a picture wider than max_width down to max_width columns (height in proportion, at least 1)
// with a triangle filter. max_width 0 or a picture not wider is returned unchanged. The scaled
// picture's buffer comes from the thread's picture pool, and the source's goes back to it.
RgbaFrame downscale(RgbaFrame frame, std::uint32_t max_width);

// The capture rectangle the pointer is mapped through (a copy of capture::CAP).
struct CapRect {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    bool operator==(const CapRect&) const = default;
};
CapRect load_cap();

struct Pointer {
    std::int32_t x = 0, y = 0; // virtual-screen coordinates
    bool operator==(const Pointer&) const = default;
};

// Draws the fixed arrow cursor at the pointer mapped through `cap` into the (scaled) picture.
// Nothing is drawn for a hidden pointer or an empty capture rectangle.
void draw_cursor(RgbaFrame& frame, std::optional<Pointer> pointer, const CapRect& cap);

// Where draw_cursor puts the arrow's tip in a picture of that size; nothing when it draws nothing.
inline constexpr std::int64_t CURSOR_ROWS = 19, CURSOR_COLS = 12;
struct CursorSpot {
    std::int64_t x = 0, y = 0;
};
std::optional<CursorSpot> cursor_spot(std::uint32_t width, std::uint32_t height,
                                      std::optional<Pointer> pointer, const CapRect& cap);
// The arrow with its tip at (x, y), clipped to the picture.
void draw_arrow_at(RgbaFrame& frame, std::int64_t x, std::int64_t y);

// The vector code the conversions to I420 run, narrowest first. By default the widest this CPU has; a
// narrower one is chosen only to check each against the others on one machine.
enum class ForwardPath { Scalar, Sse2, Avx2, Avx512 };
ForwardPath forward_path();
// Uses `widest` or, when the CPU or the build lacks it, the widest below it there is; returns that.
ForwardPath use_forward_path(ForwardPath widest);

// A captured picture straight to I420 with the cursor drawn in: the same bytes as converting it to
// RGBA, drawing the cursor (draw_cursor) and converting that (rgba_to_i420), in one pass over it.
void bgrx_to_i420(const BgrxView& src, std::optional<Pointer> pointer, const CapRect& cap, I420& out,
                  std::uint32_t min_side = 0);

// Draws the cursor into the I420 form of a width x height picture (which may be padded). The arrow's
// luma is exact; the chroma of the blocks it touches is worked out from the colours the planes hold
// there, so it may differ by a step or two from converting a picture with the arrow drawn in.
void draw_cursor_i420(I420& pic, std::uint32_t width, std::uint32_t height, std::optional<Pointer> pointer,
                      const CapRect& cap);

} // namespace codec
