#include "media/codec_prepare.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/scale.hpp"
#include "util/buffer_pool.hpp"

namespace codec {

// ---- downscale -----------------------------------------------------------------------------------------

namespace {

constexpr int kShift = 14;

// Taps of one output sample: source index of the first tap and fixed-point weights summing to 1<<14.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::int32_t> weight; // count[i] entries per output sample, back to back
    std::vector<std::size_t> offset;
};

// The shared triangle filter without the zero weights at the ends of each support, in fixed point.
Taps triangle_taps(std::uint32_t in, std::uint32_t out) {
    const scale::TriangleTaps raw = scale::triangle_taps(in, out);
    Taps t;
    t.first.resize(out);
    t.count.resize(out);
    t.offset.resize(out);
    for (std::uint32_t i = 0; i < out; ++i) {
        const scale::TriangleTaps::Support& at = raw.at[i];
        const double* w = raw.weight.data() + at.offset;
        std::uint32_t lo = 0, hi = at.count;
        while (lo < hi && w[lo] <= 0)
            ++lo;
        std::uint32_t end = lo;
        while (end < hi && w[end] > 0)
            ++end;
        std::vector<double> ws(w + lo, w + end);
        std::int64_t first = std::int64_t{at.first} + lo;
        double sum = at.sum;
        if (ws.empty()) { // cannot happen for in >= out, kept for safety
            const double centre = (i + 0.5) * (double(in) / double(out));
            first = std::min<std::int64_t>(static_cast<std::int64_t>(centre), in - 1);
            ws.assign(1, 1.0);
            sum = 1.0;
        }
        t.first[i] = static_cast<std::uint32_t>(first);
        t.count[i] = static_cast<std::uint32_t>(ws.size());
        t.offset[i] = t.weight.size();
        std::int32_t total = 0;
        std::size_t big = 0;
        for (std::size_t k = 0; k < ws.size(); ++k) {
            const auto q = static_cast<std::int32_t>(std::lround(ws[k] / sum * (1 << kShift)));
            t.weight.push_back(q);
            total += q;
            if (q > t.weight[t.offset[i] + big]) big = k;
        }
        t.weight[t.offset[i] + big] += (1 << kShift) - total; // rounding rest onto the largest tap
    }
    return t;
}

inline std::uint8_t from_fixed(std::int32_t acc) {
    return static_cast<std::uint8_t>(std::clamp((acc + (1 << (kShift - 1))) >> kShift, 0, 255));
}

} // namespace

namespace {

// One output pixel of the horizontal pass: the taps' pixels weighted per channel.
inline void h_pixel(const std::uint8_t* s, const std::int32_t* w, std::uint32_t count, std::uint8_t* dst) {
    std::uint32_t k = 0;
#if defined(__SSE2__)
    const __m128i z = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
    for (; k + 2 <= count; k += 2) {
        std::uint32_t a, b;
        std::memcpy(&a, s + 4 * k, 4);
        std::memcpy(&b, s + 4 * k + 4, 4);
        // r0 r1 g0 g1 b0 b1 a0 a1 as 16-bit lanes, times (w0, w1) pairs.
        const __m128i ab = _mm_unpacklo_epi8(
            _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b))),
            z);
        const __m128i wv =
            _mm_set1_epi32(static_cast<int>((std::uint32_t(w[k + 1]) << 16) | std::uint16_t(w[k])));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(ab, wv));
    }
    if (k < count) {
        std::uint32_t a;
        std::memcpy(&a, s + 4 * k, 4);
        const __m128i a16 =
            _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(a)), z), z);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(a16, _mm_set1_epi32(w[k])));
    }
    acc = _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(1 << (kShift - 1))), kShift);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc, acc), z);
    const std::uint32_t out = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
    std::memcpy(dst, &out, 4);
#else
    std::int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (; k < count; ++k, s += 4) {
        a0 += w[k] * s[0];
        a1 += w[k] * s[1];
        a2 += w[k] * s[2];
        a3 += w[k] * s[3];
    }
    dst[0] = from_fixed(a0);
    dst[1] = from_fixed(a1);
    dst[2] = from_fixed(a2);
    dst[3] = from_fixed(a3);
#endif
}

// One output row of the vertical pass from `count` consecutive rows of `bytes` bytes.
void v_row(const std::uint8_t* first, std::size_t bytes, const std::int32_t* w, std::uint32_t count,
           std::uint8_t* dst) {
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i z = _mm_setzero_si128(), half = _mm_set1_epi32(1 << (kShift - 1));
    for (; x + 16 <= bytes; x += 16) {
        __m128i a0 = z, a1 = z, a2 = z, a3 = z;
        const std::uint8_t* p = first + x;
        std::uint32_t k = 0;
        for (; k + 2 <= count; k += 2, p += 2 * bytes) {
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + bytes));
            const __m128i wv =
                _mm_set1_epi32(static_cast<int>((std::uint32_t(w[k + 1]) << 16) | std::uint16_t(w[k])));
            const __m128i lo = _mm_unpacklo_epi8(r0, r1), hi = _mm_unpackhi_epi8(r0, r1);
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, z), wv));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, z), wv));
            a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, z), wv));
            a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, z), wv));
        }
        if (k < count) { // odd tap count: the last row pairs with zero weight
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i wv = _mm_set1_epi32(std::uint16_t(w[k]));
            const __m128i lo = _mm_unpacklo_epi8(r0, z), hi = _mm_unpackhi_epi8(r0, z);
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(lo, z), wv));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(lo, z), wv));
            a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(hi, z), wv));
            a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(hi, z), wv));
        }
        a0 = _mm_srai_epi32(_mm_add_epi32(a0, half), kShift);
        a1 = _mm_srai_epi32(_mm_add_epi32(a1, half), kShift);
        a2 = _mm_srai_epi32(_mm_add_epi32(a2, half), kShift);
        a3 = _mm_srai_epi32(_mm_add_epi32(a3, half), kShift);
        const __m128i out = _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), out);
    }
#endif
    for (; x < bytes; ++x) {
        std::int32_t a = 0;
        for (std::uint32_t k = 0; k < count; ++k)
            a += w[k] * first[k * bytes + x];
        dst[x] = from_fixed(a);
    }
}

} // namespace

RgbaFrame downscale(RgbaFrame frame, std::uint32_t max_width) {
    if (max_width == 0 || frame.width <= max_width || frame.height == 0) return frame;
    const std::uint32_t in_w = frame.width, in_h = frame.height;
    const std::uint32_t out_w = max_width;
    const auto out_h =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{max_width} * in_h / in_w));

    const Taps hx = triangle_taps(in_w, out_w);
    const Taps vy = triangle_taps(in_h, out_h);

    // Vertical pass first, whole rows at a time (the cheap one), then the horizontal pass over only the
    // out_h rows left.
    const std::size_t in_bytes = std::size_t{in_w} * 4;
    // Kept per thread: a fresh buffer per picture costs more in page faults than the pass itself.
    thread_local std::vector<std::uint8_t> mid;
    if (mid.size() < in_bytes * out_h) mid.resize(in_bytes * out_h);
    for (std::uint32_t j = 0; j < out_h; ++j)
        v_row(frame.rgba.data() + std::size_t{vy.first[j]} * in_bytes, in_bytes,
              vy.weight.data() + vy.offset[j], vy.count[j], mid.data() + std::size_t{j} * in_bytes);

    capture::recycle(std::move(frame));
    RgbaFrame out{util::thread_picture_pool().take(std::size_t{out_w} * out_h * 4), out_w, out_h};
    for (std::uint32_t row = 0; row < out_h; ++row) {
        const std::uint8_t* src = mid.data() + std::size_t{row} * in_bytes;
        std::uint8_t* dst = out.rgba.data() + std::size_t{row} * out_w * 4;
        for (std::uint32_t i = 0; i < out_w; ++i)
            h_pixel(src + std::size_t{hx.first[i]} * 4, hx.weight.data() + hx.offset[i], hx.count[i],
                    dst + 4 * i);
    }
    return out;
}

} // namespace codec
