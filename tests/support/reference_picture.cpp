#include "support/reference_picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace reference {

using scale::triangle_taps;
using scale::TriangleTaps;

namespace {

using Lanes = FloatScaler::Lanes;
constexpr std::uint32_t NO_ROW = std::numeric_limits<std::uint32_t>::max();

} // namespace

void FloatScaler::Axis::build(std::uint32_t s, std::uint32_t d) {
    if (src == s && dst == d) return;
    const TriangleTaps t = triangle_taps(s, d);
    std::vector<float> w(t.weight.size());
    std::vector<std::uint32_t> first(d), count(d);
    for (std::uint32_t x = 0; x < d; ++x) {
        const TriangleTaps::Support& at = t.at[x];
        for (std::size_t k = at.offset; k < at.offset + at.count; ++k) {
            w[k] = static_cast<float>(t.weight[k]);
            if (at.sum > 0) w[k] = static_cast<float>(w[k] / at.sum);
        }
        first[x] = at.first;
        count[x] = at.count;
    }
    taps = d ? *std::max_element(count.begin(), count.end()) : 0;
    start.assign(d, 0);
    weight.assign(static_cast<std::size_t>(d) * taps, Lanes{});
    // Padding goes after the real taps, or before them at the far edge. Adding a zero term leaves a
    // sum as it was, so the padded filter gives exactly the unpadded one's results.
    std::size_t from = 0;
    for (std::uint32_t x = 0; x < d; ++x) {
        std::uint64_t st = first[x];
        std::uint64_t pad = 0;
        if (st + taps > s) {
            pad = st + taps - s;
            st = s - taps;
        }
        start[x] = static_cast<std::uint32_t>(st);
        Lanes* out = weight.data() + static_cast<std::size_t>(x) * taps + pad;
        for (std::uint32_t k = 0; k < count[x]; ++k) {
            const float v = w[from + k];
            out[k] = Lanes{v, v, v, v};
        }
        from += count[x];
    }
    src = s;
    dst = d;
}

namespace {

// The tap loops, with the count fixed for the common small supports (0: as the axis says) so the
// compiler unrolls them and keeps a row's weights in registers.

template <std::uint32_t N> void filter_across(const Lanes* line, const FloatScaler::Axis& a, Lanes* out) {
    const std::uint32_t taps = N ? N : a.taps;
    const Lanes* w = a.weight.data();
    for (std::uint32_t x = 0; x < a.dst; ++x, w += taps) {
        const Lanes* p = line + a.start[x];
        Lanes sum = {};
        for (std::uint32_t k = 0; k < taps; ++k)
            sum += w[k] * p[k];
        out[x] = sum;
    }
}

// lround of each channel clamped to a byte, as a 0RGB word. Truncating and then rounding up on the
// exact fraction gives lround's halves away from zero for the non-negative sums the filter makes.
std::uint32_t to_xrgb(Lanes v) {
    using Ints = std::int32_t __attribute__((vector_size(16)));
    using Bytes = std::uint8_t __attribute__((vector_size(4)));
    const Lanes zero = {}, top = {255.0f, 255.0f, 255.0f, 255.0f}, half = {0.5f, 0.5f, 0.5f, 0.5f};
    v = v > zero ? v : zero;
    v = v < top ? v : top;
    Ints i = __builtin_convertvector(v, Ints);
    i -= (v - __builtin_convertvector(i, Lanes)) >= half;
    const Bytes b = __builtin_convertvector(i, Bytes);
    std::uint32_t word;
    std::memcpy(&word, &b, sizeof word);
    return word;
}

// The same for four pixels; the saturating packs do the clamping.
void to_xrgb4(const Lanes* v, std::uint32_t* out) {
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    __m128i i[4];
    for (int n = 0; n < 4; ++n) {
        const __m128 f = v[n];
        const __m128i t = _mm_cvttps_epi32(f);
        const __m128 frac = _mm_sub_ps(f, _mm_cvtepi32_ps(t));
        i[n] = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(frac, half)));
    }
    const __m128i words = _mm_packus_epi16(_mm_packs_epi32(i[0], i[1]), _mm_packs_epi32(i[2], i[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words);
#else
    for (int n = 0; n < 4; ++n)
        out[n] = to_xrgb(v[n]);
#endif
}

template <std::uint32_t N>
void combine_down(const Lanes* const* rows, const Lanes* weights, std::uint32_t taps_given,
                  std::uint32_t* out, std::uint32_t dw) {
    const std::uint32_t taps = N ? N : taps_given;
    const auto pixel = [&](std::uint32_t x) {
        Lanes sum = {};
        for (std::uint32_t k = 0; k < taps; ++k)
            sum += weights[k] * rows[k][x];
        return sum;
    };
    std::uint32_t x = 0;
    for (; x + 4 <= dw; x += 4) {
        const Lanes four[4] = {pixel(x), pixel(x + 1), pixel(x + 2), pixel(x + 3)};
        to_xrgb4(four, out + x);
    }
    for (; x < dw; ++x)
        out[x] = to_xrgb(pixel(x));
}

template <template <std::uint32_t> class F, typename... A> void with_taps(std::uint32_t taps, A&&... args) {
    switch (taps) {
    case 2:
        return F<2>::run(args...);
    case 3:
        return F<3>::run(args...);
    case 4:
        return F<4>::run(args...);
    case 5:
        return F<5>::run(args...);
    case 6:
        return F<6>::run(args...);
    default:
        return F<0>::run(args...);
    }
}

template <std::uint32_t N> struct FilterAcross {
    static void run(const Lanes* line, const FloatScaler::Axis& a, Lanes* out) {
        filter_across<N>(line, a, out);
    }
};

template <std::uint32_t N> struct CombineDown {
    static void run(const Lanes* const* rows, const Lanes* weights, std::uint32_t taps, std::uint32_t* out,
                    std::uint32_t dw) {
        combine_down<N>(rows, weights, taps, out, dw);
    }
};

} // namespace

void FloatScaler::filter_row(const std::uint8_t* row, Lanes* out) {
    Lanes* line = line_.data();
    std::uint32_t i = 0;
#if defined(__SSE2__)
    // Four pixels at a time: widened to 32 bits, turned to blue, green, red, alpha and alpha cleared.
    const __m128i zero = _mm_setzero_si128();
    const __m128i colour = _mm_set_epi32(0, -1, -1, -1);
    for (; i + 4 <= across_.src; i += 4, row += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
        const __m128i px[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                               _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
        for (int n = 0; n < 4; ++n)
            line[i + n] =
                _mm_cvtepi32_ps(_mm_and_si128(_mm_shuffle_epi32(px[n], _MM_SHUFFLE(3, 0, 1, 2)), colour));
    }
#endif
    using Bytes = std::uint8_t __attribute__((vector_size(4)));
    for (; i < across_.src; ++i, row += 4) {
        Bytes px;
        std::memcpy(&px, row, sizeof px);
        // Alpha is dropped here: the zero lane stays zero through both passes.
        line[i] = __builtin_convertvector(__builtin_shufflevector(px, Bytes{}, 2, 1, 0, 4), Lanes);
    }
    with_taps<FilterAcross>(across_.taps, line, across_, out);
}

void FloatScaler::resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh,
                                 std::uint32_t* dst, std::size_t pitch, std::uint32_t dw, std::uint32_t dh) {
    if (dw == 0 || dh == 0) return;
    if (sw == 0 || sh == 0) {
        for (std::uint32_t y = 0; y < dh; ++y)
            std::fill_n(dst + y * pitch, dw, 0u);
        return;
    }
    const std::size_t src_row = static_cast<std::size_t>(sw) * 4;
    if (sw == dw && sh == dh) {
        // The filter keeps every pixel at the same size.
        for (std::uint32_t y = 0; y < dh; ++y) {
            const std::uint8_t* p = rgba + y * src_row;
            std::uint32_t* out = dst + y * pitch;
            for (std::uint32_t x = 0; x < dw; ++x, p += 4)
                out[x] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
        return;
    }
    across_.build(sw, dw);
    down_.build(sh, dh);
    const std::uint32_t taps = down_.taps;
    line_.resize(sw);
    ring_.resize(static_cast<std::size_t>(taps) * dw);
    rows_.resize(taps);
    // The rows held are the last picture's.
    ring_row_.assign(taps, NO_ROW);

    // Horizontal pass row by row into a ring of the rows the current output row needs, then the
    // vertical pass over the ring; each source row is filtered once.
    for (std::uint32_t y = 0; y < dh; ++y) {
        const std::uint32_t base = down_.start[y];
        for (std::uint32_t k = 0; k < taps; ++k) {
            const std::uint32_t r = base + k;
            const std::uint32_t slot = r % taps;
            Lanes* mid = ring_.data() + static_cast<std::size_t>(slot) * dw;
            if (ring_row_[slot] != r) {
                filter_row(rgba + r * src_row, mid);
                ring_row_[slot] = r;
            }
            rows_[k] = mid;
        }
        with_taps<CombineDown>(taps, rows_.data(), down_.weight.data() + static_cast<std::size_t>(y) * taps,
                               taps, dst + y * pitch, dw);
    }
}

namespace {

constexpr float kYs = 1.164384f, kRv = 1.596027f, kGu = 0.391762f, kGv = 0.812968f, kBu = 2.017232f;

#if defined(__SSE2__)
// Four pixels sharing two chroma samples each (c holds them duplicated), packed as RGBA words.
inline __m128i rgba4(__m128 yp, __m128 cb, __m128 cr) {
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
    auto fix = [&](__m128 f) { return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(f, zero), top)); };
    // Same operations in the same order as rgb_from_yuv, so every lane rounds identically.
    const __m128i r = fix(_mm_add_ps(yp, _mm_mul_ps(_mm_set1_ps(kRv), cr)));
    const __m128i g =
        fix(_mm_sub_ps(_mm_sub_ps(yp, _mm_mul_ps(_mm_set1_ps(kGu), cb)), _mm_mul_ps(_mm_set1_ps(kGv), cr)));
    const __m128i b = fix(_mm_add_ps(yp, _mm_mul_ps(_mm_set1_ps(kBu), cb)));
    __m128i px = _mm_or_si128(r, _mm_slli_epi32(g, 8));
    px = _mm_or_si128(px, _mm_slli_epi32(b, 16));
    return _mm_or_si128(px, _mm_set1_epi32(static_cast<int>(0xff000000u)));
}
#endif

void rgba_row(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint32_t w,
              std::uint8_t* out) {
    std::uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i z = _mm_setzero_si128();
    for (; x + 8 <= w; x += 8) {
        std::uint64_t y8;
        std::uint32_t u4, v4;
        std::memcpy(&y8, y + x, 8);
        std::memcpy(&u4, u + x / 2, 4);
        std::memcpy(&v4, v + x / 2, 4);
        const __m128i y16 = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(y8)), z);
        const __m128i c16 = _mm_set1_epi16(16), c128 = _mm_set1_epi32(128);
        const __m128 ys = _mm_set1_ps(kYs);
        const __m128 ylo = _mm_mul_ps(
            ys, _mm_cvtepi32_ps(_mm_sub_epi32(_mm_unpacklo_epi16(y16, z), _mm_unpacklo_epi16(c16, z))));
        const __m128 yhi = _mm_mul_ps(
            ys, _mm_cvtepi32_ps(_mm_sub_epi32(_mm_unpackhi_epi16(y16, z), _mm_unpacklo_epi16(c16, z))));
        const __m128i u32 =
            _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(u4)), z), z);
        const __m128i v32 =
            _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v4)), z), z);
        const __m128 cb = _mm_cvtepi32_ps(_mm_sub_epi32(u32, c128));
        const __m128 cr = _mm_cvtepi32_ps(_mm_sub_epi32(v32, c128));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                         rgba4(ylo, _mm_unpacklo_ps(cb, cb), _mm_unpacklo_ps(cr, cr)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x + 16),
                         rgba4(yhi, _mm_unpackhi_ps(cb, cb), _mm_unpackhi_ps(cr, cr)));
    }
#endif
    for (; x < w; ++x) {
        const codec::Rgb c = codec::rgb_from_yuv(y[x], u[x / 2], v[x / 2]);
        std::uint8_t* o = out + 4 * x;
        o[0] = c.r;
        o[1] = c.g;
        o[2] = c.b;
        o[3] = 255;
    }
}

} // namespace

RgbaFrame i420_to_rgba(const codec::PlanesView& p) {
    RgbaFrame f;
    f.width = p.width;
    f.height = p.height;
    f.rgba.resize(std::size_t{p.width} * p.height * 4);
    for (std::uint32_t row = 0; row < p.height; ++row) {
        rgba_row(p.y + std::size_t{row} * p.y_stride, p.u + std::size_t{row / 2} * p.uv_stride,
                 p.v + std::size_t{row / 2} * p.uv_stride, p.width,
                 f.rgba.data() + std::size_t{row} * p.width * 4);
    }
    return f;
}

} // namespace reference
