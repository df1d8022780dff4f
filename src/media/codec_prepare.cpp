#include "media/codec_prepare.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "media/codec_prepare_simd.hpp"
#include "media/scale.hpp"
#include "util/buffer_pool.hpp"

namespace codec {

// ---- the reference formulas ------------------------------------------------------------------------

std::uint8_t luma_from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    float t = std::fma(float(r), 66.0f / 256.0f, float(g) * (129.0f / 256.0f));
    t = std::fma(float(b), 25.0f / 256.0f, t) + 16.0f;
    return static_cast<std::uint8_t>(std::clamp(t, 0.0f, 255.0f));
}

namespace {
std::uint8_t chroma_from_sums(std::uint32_t sr, std::uint32_t sg, std::uint32_t sb, float kr, float kg,
                              float kb) {
    const float ar = float(sr) * 0.25f, ag = float(sg) * 0.25f, ab = float(sb) * 0.25f;
    float t = std::fma(ar, kr, ag * kg);
    t = std::fma(ab, kb, t) + 128.0f;
    return static_cast<std::uint8_t>(std::clamp(t, 0.0f, 255.0f));
}
} // namespace

std::uint8_t cb_from_sums(std::uint32_t sr, std::uint32_t sg, std::uint32_t sb) {
    return chroma_from_sums(sr, sg, sb, -38.0f / 256.0f, -74.0f / 256.0f, 112.0f / 256.0f);
}
std::uint8_t cr_from_sums(std::uint32_t sr, std::uint32_t sg, std::uint32_t sb) {
    return chroma_from_sums(sr, sg, sb, 112.0f / 256.0f, -94.0f / 256.0f, -18.0f / 256.0f);
}

Rgb rgb_from_yuv(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    using simd::clamp_trunc, simd::kYs, simd::kRv, simd::kGu, simd::kGv, simd::kBu;
    const float yp = kYs * float(int(y) - 16);
    const float cb = float(int(u) - 128), cr = float(int(v) - 128);
    return {clamp_trunc(yp + kRv * cr), clamp_trunc(yp - kGu * cb - kGv * cr), clamp_trunc(yp + kBu * cb)};
}

// ---- RGBA to I420 --------------------------------------------------------------------------------------

I420 rgba_to_i420(const RgbaFrame& frame, std::uint32_t min_side) {
    I420 out;
    rgba_to_i420(frame, out, min_side);
    return out;
}

namespace {

// Sizes `out` for a w x h picture: odd sides made even, short ones as long as min_side.
void size_i420(std::uint32_t w, std::uint32_t h, std::uint32_t min_side, I420& out) {
    out.width = std::max(w + (w & 1), min_side + (min_side & 1));
    out.height = std::max(h + (h & 1), min_side + (min_side & 1));
    out.data.resize(std::size_t{out.width} * out.height + 2 * std::size_t{out.width / 2} * (out.height / 2));
}

// Block rows by0 .. by1 - 1 of `out`, from the rows row(r) of a w x h picture; rows past the picture
// repeat its last row. The w columns land at the even column x0 of `out`, padded to pw columns.
template <bool Bgrx, class RowAt>
void convert_block_rows(RowAt&& row, std::uint32_t w, std::uint32_t h, I420& out, std::uint32_t by0,
                        std::uint32_t by1, std::uint32_t x0, std::uint32_t pw) {
    std::uint8_t* yp = out.data.data();
    std::uint8_t* up = yp + std::size_t{out.width} * out.height;
    std::uint8_t* vp = up + std::size_t{out.width / 2} * (out.height / 2);
    const auto rows_of = [&](std::uint32_t by) {
        return std::pair{row(std::min(2 * by, h - 1)), row(std::min(2 * by + 1, h - 1))};
    };
    for (std::uint32_t by = by0; by < by1; ++by) {
        const auto [s0, s1] = rows_of(by);
        simd::Ahead ahead;
        if (by + 1 < by1) std::tie(ahead.n0, ahead.n1) = rows_of(by + 1);
        simd::convert_rows<Bgrx>(s0, s1, ahead, w, pw, yp + std::size_t{2 * by} * out.width + x0,
                                 yp + std::size_t{2 * by + 1} * out.width + x0,
                                 up + std::size_t{by} * (out.width / 2) + x0 / 2,
                                 vp + std::size_t{by} * (out.width / 2) + x0 / 2);
    }
}

} // namespace

void rgba_to_i420(const RgbaFrame& frame, I420& out, std::uint32_t min_side) {
    const std::uint32_t w = frame.width, h = frame.height;
    size_i420(w, h, min_side, out);
    const std::size_t src_stride = std::size_t{w} * 4;
    convert_block_rows<false>([&](std::uint32_t r) { return frame.rgba.data() + r * src_stride; }, w, h, out,
                              0, out.height / 2, 0, out.width);
}

void bgrx_to_i420(const BgrxView& src, std::optional<Pointer> pointer, const CapRect& cap, I420& out,
                  std::uint32_t min_side) {
    const std::uint32_t w = src.width, h = src.height;
    size_i420(w, h, min_side, out);
    const auto at = [&](std::uint32_t r) { return src.data + r * src.stride; };
    convert_block_rows<true>(at, w, h, out, 0, out.height / 2, 0, out.width);
    const auto spot = cursor_spot(w, h, pointer, cap);
    if (!spot) return;
    // The blocks under the arrow again, from their pixels with the arrow drawn in; when it reaches the
    // last row or column, the padding that repeats it too.
    const std::uint32_t first = static_cast<std::uint32_t>(std::max<std::int64_t>(spot->y, 0));
    const std::uint32_t last =
        static_cast<std::uint32_t>(std::min<std::int64_t>(spot->y + CURSOR_ROWS - 1, h - 1));
    const std::uint32_t by0 = first / 2, by1 = last == h - 1 ? out.height / 2 : last / 2 + 1;
    const std::uint32_t r0 = 2 * by0, r1 = std::min(2 * by1, h); // the picture rows those blocks read
    const std::uint32_t c0 = static_cast<std::uint32_t>(std::max<std::int64_t>(spot->x, 0)) & ~1u;
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::int64_t>(spot->x + CURSOR_COLS, w));
    const std::uint32_t c1 = std::min(end + (end & 1), w); // whole blocks, or to the last column
    const std::uint32_t bw = c1 - c0;
    thread_local RgbaFrame band;
    band.width = bw;
    band.height = r1 - r0;
    band.rgba.resize(std::size_t{bw} * band.height * 4);
    for (std::uint32_t r = r0; r < r1; ++r)
        for (std::uint32_t x = 0; x < bw; ++x) {
            const std::uint8_t* p = at(r) + 4 * std::size_t{c0 + x};
            std::uint8_t* o = band.rgba.data() + (std::size_t{r - r0} * bw + x) * 4;
            o[0] = p[2];
            o[1] = p[1];
            o[2] = p[0];
            o[3] = 255;
        }
    draw_arrow_at(band, spot->x - c0, spot->y - r0);
    convert_block_rows<false>(
        [&](std::uint32_t r) { return band.rgba.data() + std::size_t{r - r0} * bw * 4; }, bw, h, out, by0,
        by1, c0, c1 == w ? out.width - c0 : bw);
}

// ---- I420 to RGBA --------------------------------------------------------------------------------------

RgbaFrame i420_to_rgba(const PlanesView& p) {
    RgbaFrame f;
    i420_to_rgba(p, f);
    return f;
}

void i420_to_rgba(const PlanesView& p, RgbaFrame& out) {
    const std::size_t need = std::size_t{p.width} * p.height * 4;
    // A buffer of another size is not grown or shrunk in place: it belongs to a picture size gone by.
    if (out.rgba.size() != need) std::vector<std::uint8_t>(need).swap(out.rgba);
    out.width = p.width;
    out.height = p.height;
    for (std::uint32_t row = 0; row < p.height; ++row)
        i420_row_to_rgba(p, row, out.rgba.data() + std::size_t{row} * p.width * 4);
}

// ---- cursor ----------------------------------------------------------------------------------------------

namespace {
constexpr std::array<const char*, 19> CursorArrowBitmap = {
    "B           ", "BB          ", "BWB         ", "BWWB        ", "BWWWB       ",
    "BWWWWB      ", "BWWWWWB     ", "BWWWWWWB    ", "BWWWWWWWB   ", "BWWWWWWWWB  ",
    "BWWWWWWWWWB ", "BWWWWWBBBBBB", "BWWBWWB     ", "BWB BWWB    ", "BB  BWWB    ",
    "B    BWWB   ", "     BWWB   ", "      BWB   ", "      BB    ",
};
} // namespace

CapRect load_cap() {
    return {capture::CAP.left.load(std::memory_order_relaxed),
            capture::CAP.top.load(std::memory_order_relaxed),
            capture::CAP.width.load(std::memory_order_relaxed),
            capture::CAP.height.load(std::memory_order_relaxed)};
}

std::optional<CursorSpot> cursor_spot(std::uint32_t width, std::uint32_t height,
                                      std::optional<Pointer> pointer, const CapRect& cap) {
    if (!pointer || cap.width <= 0 || cap.height <= 0) return std::nullopt;
    const std::int64_t fw = width, fh = height;
    const std::int64_t x = (std::int64_t{pointer->x} - cap.left) * fw / cap.width;
    const std::int64_t y = (std::int64_t{pointer->y} - cap.top) * fh / cap.height;
    if (x >= fw || y >= fh || x < -11 || y < -18) return std::nullopt;
    return CursorSpot{x, y};
}

void draw_cursor(RgbaFrame& frame, std::optional<Pointer> pointer, const CapRect& cap) {
    if (auto spot = cursor_spot(frame.width, frame.height, pointer, cap))
        draw_arrow_at(frame, spot->x, spot->y);
}

void draw_arrow_at(RgbaFrame& frame, std::int64_t x, std::int64_t y) {
    const std::int64_t fw = frame.width, fh = frame.height;
    for (std::int64_t r = 0; r < CURSOR_ROWS; ++r) {
        const std::int64_t py = y + r;
        if (py < 0 || py >= fh) continue;
        for (std::int64_t c = 0; c < CURSOR_COLS; ++c) {
            const std::int64_t px = x + c;
            if (px < 0 || px >= fw) continue;
            const char cell = CursorArrowBitmap[r][c];
            if (cell == ' ') continue;
            const std::uint8_t value = cell == 'B' ? 0 : 255;
            std::uint8_t* p = frame.rgba.data() + static_cast<std::size_t>((py * fw + px) * 4);
            p[0] = p[1] = p[2] = value;
            p[3] = 255;
        }
    }
}

void draw_cursor_i420(I420& pic, std::uint32_t width, std::uint32_t height, std::optional<Pointer> pointer,
                      const CapRect& cap) {
    const auto spot = cursor_spot(width, height, pointer, cap);
    if (!spot || width == 0 || height == 0 || pic.width < width || pic.height < height) return;
    const std::size_t cw = pic.width / 2;
    std::uint8_t* yp = pic.data.data();
    std::uint8_t* up = yp + std::size_t{pic.width} * pic.height;
    std::uint8_t* vp = up + cw * (pic.height / 2);
    // The cell of the arrow at picture pixel (x, y): ' ' outside it.
    const auto cell = [&](std::int64_t x, std::int64_t y) {
        const std::int64_t r = y - spot->y, c = x - spot->x;
        return r >= 0 && r < CURSOR_ROWS && c >= 0 && c < CURSOR_COLS ? CursorArrowBitmap[r][c] : ' ';
    };
    const std::int64_t x0 = std::max<std::int64_t>(spot->x, 0) & ~std::int64_t{1};
    const std::int64_t y0 = std::max<std::int64_t>(spot->y, 0) & ~std::int64_t{1};
    const std::int64_t x1 = std::min<std::int64_t>(spot->x + 12, width),
                       y1 = std::min<std::int64_t>(spot->y + CURSOR_ROWS, height);
    for (std::int64_t by = y0; by < y1; by += 2)
        for (std::int64_t bx = x0; bx < x1; bx += 2) {
            const std::size_t c = std::size_t(by / 2) * cw + std::size_t(bx / 2);
            int sr = 0, sg = 0, sb = 0;
            bool touched = false;
            for (int k = 0; k < 4; ++k) {
                // Pixels past the picture repeat its last column and row, as the conversion pads.
                const std::int64_t x = std::min<std::int64_t>(bx + (k & 1), width - 1);
                const std::int64_t y = std::min<std::int64_t>(by + (k >> 1), height - 1);
                const char what = cell(x, y);
                Rgb px{};
                if (what == ' ') {
                    px = rgb_from_yuv(yp[std::size_t(y) * pic.width + std::size_t(x)], up[c], vp[c]);
                } else {
                    touched = true;
                    const std::uint8_t value = what == 'B' ? 0 : 255;
                    px = Rgb{value, value, value};
                    yp[std::size_t(by + (k >> 1)) * pic.width + std::size_t(bx + (k & 1))] =
                        luma_fixed(value, value, value);
                }
                sr += px.r;
                sg += px.g;
                sb += px.b;
            }
            if (!touched) continue;
            up[c] = cb_fixed(sr, sg, sb);
            vp[c] = cr_fixed(sr, sg, sb);
        }
}

} // namespace codec
