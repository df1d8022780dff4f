#include "media/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/scale_taps.hpp"

namespace scale {

TriangleTaps triangle_taps(std::uint32_t src, std::uint32_t dst) {
    TriangleTaps t;
    t.at.resize(dst);
    const double ratio = static_cast<double>(src) / dst;
    // The support widens when shrinking, so every source sample contributes.
    const double radius = std::max(ratio, 1.0);
    for (std::uint32_t x = 0; x < dst; ++x) {
        const double centre = (x + 0.5) * ratio;
        const auto left = static_cast<std::int64_t>(
            std::clamp(std::floor(centre - radius), 0.0, static_cast<double>(src - 1)));
        auto right = static_cast<std::int64_t>(std::ceil(centre + radius));
        right = std::clamp<std::int64_t>(right, left + 1, src);
        TriangleTaps::Support& at = t.at[x];
        at.first = static_cast<std::uint32_t>(left);
        at.count = static_cast<std::uint32_t>(right - left);
        at.offset = t.weight.size();
        for (std::int64_t i = left; i < right; ++i) {
            const double dist = std::abs((i + 0.5 - centre) / radius);
            const double v = dist < 1.0 ? 1.0 - dist : 0.0;
            t.weight.push_back(v);
            at.sum += v;
        }
    }
    return t;
}

namespace {

// Vertical weights carry 15 fraction bits and give a row with 7; horizontal weights carry 14.
constexpr int DOWN_BITS = 15;
constexpr int ACROSS_BITS = 14;
constexpr int MID_BITS = 7;
constexpr int OUT_SHIFT = ACROSS_BITS + MID_BITS;
// Up to this many taps the vertical pass's truncations cost less than 1/16 of a step.
constexpr std::uint32_t LONG_SUPPORT = 16;

} // namespace

namespace detail {

std::vector<Support> quantised(std::uint32_t s, std::uint32_t d, int bits) {
    const TriangleTaps t = triangle_taps(s, d);
    const std::int64_t one = std::int64_t{1} << bits;
    std::vector<Support> out(d);
    for (std::uint32_t x = 0; x < d; ++x) {
        const TriangleTaps::Support& at = t.at[x];
        Support& o = out[x];
        o.first = at.first;
        o.w.resize(at.count);
        std::int64_t total = 0;
        std::uint32_t big = 0;
        for (std::uint32_t k = 0; k < at.count; ++k) {
            const double v = t.weight[at.offset + k];
            o.w[k] = static_cast<std::int32_t>(
                at.sum > 0 ? std::llround(v / at.sum * static_cast<double>(one)) : (k == 0 ? one : 0));
            total += o.w[k];
            if (o.w[k] > o.w[big]) big = k;
        }
        // The rounding rest goes onto the largest tap, so a flat picture stays exactly flat.
        o.w[big] += static_cast<std::int32_t>(one - total);
    }
    return out;
}

void lay_out(Scaler::Axis& a, std::uint32_t s, const std::vector<Support>& sup, std::uint32_t multiple) {
    const auto d = static_cast<std::uint32_t>(sup.size());
    std::uint32_t most = 1;
    for (const Support& at : sup)
        most = std::max(most, static_cast<std::uint32_t>(at.w.size()));
    a.taps = (most + multiple - 1) / multiple * multiple;
    a.start.assign(d, 0);
    a.weight.assign(static_cast<std::size_t>(d) * a.taps, 0);
    for (std::uint32_t x = 0; x < d; ++x) {
        const Support& at = sup[x];
        // Padding goes after the real taps, or before them at the far edge; a support longer than
        // the source reads past its end, into zero weights only.
        std::uint32_t st = at.first;
        if (std::uint64_t{st} + a.taps > s) st = s >= a.taps ? s - a.taps : 0;
        a.start[x] = st;
        std::copy(at.w.begin(), at.w.end(),
                  a.weight.begin() + static_cast<std::ptrdiff_t>(std::size_t{x} * a.taps + (at.first - st)));
    }
    a.src = s;
    a.dst = d;
}

bool wide_simd() {
#if defined(__x86_64__)
    // Static initialisers may run before the library sets up its processor flags.
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
#else
    return false;
#endif
}

} // namespace detail

namespace {
using detail::lay_out;
using detail::quantised;
using detail::with_taps;
} // namespace

bool Scaler::Axis::build(std::uint32_t s, std::uint32_t d, int bits, std::uint32_t multiple) {
    if (src == s && dst == d) return false;
    lay_out(*this, s, quantised(s, d, bits), multiple);
    return true;
}

namespace {

// The tap loops, with the count fixed for the common small supports (0: as given) so the compiler
// unrolls them and keeps the weights in registers.

// One output row of the vertical pass over `bytes` bytes of the source rows: each product is
// truncated, so the sum starts at half a unit per tap.
template <std::uint32_t N>
void filter_down(const std::uint8_t* const* rows, const std::uint16_t* w, std::uint32_t taps_given,
                 std::size_t bytes, std::uint16_t* out, std::size_t i = 0) {
    const std::uint32_t taps = N ? N : taps_given;
    const auto bias = static_cast<std::uint16_t>(taps / 2);
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= bytes; i += 16) {
        __m128i lo = _mm_set1_epi16(static_cast<short>(bias)), hi = lo;
        for (std::uint32_t k = 0; k < taps; ++k) {
            const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
            const __m128i wk = _mm_set1_epi16(static_cast<short>(w[k]));
            // A byte in the high half is the sample times 256; the high half of the product is then
            // the sample times the weight, with 7 fraction bits.
            lo = _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, px), wk));
            hi = _mm_add_epi16(hi, _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, px), wk));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), hi);
    }
#endif
    for (; i < bytes; ++i) {
        std::uint32_t acc = bias;
        for (std::uint32_t k = 0; k < taps; ++k)
            acc += ((std::uint32_t{rows[k][i]} << 8) * w[k]) >> 16;
        out[i] = static_cast<std::uint16_t>(acc);
    }
}

// The vertical pass for long supports, where the truncations above would add up: whole products
// summed, rounded once. The loops run along the row, which the compiler vectorises.
void filter_down_exact(const std::uint8_t* const* rows, const std::uint16_t* w, std::uint32_t taps,
                       std::size_t bytes, std::uint16_t* out, std::uint32_t* sums) {
    std::fill_n(sums, bytes, 1u << (DOWN_BITS - MID_BITS - 1));
    for (std::uint32_t k = 0; k < taps; ++k) {
        const std::uint8_t* row = rows[k];
        const std::uint32_t wk = w[k];
        for (std::size_t i = 0; i < bytes; ++i)
            sums[i] += row[i] * wk;
    }
    for (std::size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint16_t>(sums[i] >> (DOWN_BITS - MID_BITS));
}

inline std::uint32_t clamp_byte(std::int32_t v) {
    return static_cast<std::uint32_t>(std::clamp(v, 0, 255));
}

// One output pixel of the horizontal pass, plainly.
inline std::uint32_t across_pixel(const std::uint16_t* p, const std::int32_t* w, std::uint32_t taps) {
    std::int32_t acc[3] = {1 << (OUT_SHIFT - 1), 1 << (OUT_SHIFT - 1), 1 << (OUT_SHIFT - 1)};
    for (std::uint32_t k = 0; k < taps; ++k, p += 4)
        for (int c = 0; c < 3; ++c)
            acc[c] += w[k] * p[c];
    return (clamp_byte(acc[0] >> OUT_SHIFT) << 16) | (clamp_byte(acc[1] >> OUT_SHIFT) << 8) |
           clamp_byte(acc[2] >> OUT_SHIFT);
}

// The horizontal pass over one vertically filtered row. `pairs` holds, per pair of taps, the two
// weights repeated for red, green and blue and zero for alpha; output pixels go in twos, the pairs
// of both interleaved, so a wide register takes the same pair of two neighbours at once.
template <std::uint32_t P>
void filter_across(const std::uint16_t* line, const Scaler::Axis& a, const std::int16_t* pairs,
                   std::uint32_t* out) {
    const std::uint32_t np = P ? P : a.taps / 2;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i round = _mm_set1_epi32(1 << (OUT_SHIFT - 1));
    const auto pixel = [&](std::uint32_t at) {
        const std::uint16_t* p = line + 4 * static_cast<std::size_t>(a.start[at]);
        const std::int16_t* w = pairs + (static_cast<std::size_t>(at / 2) * np * 2 + (at & 1)) * 8;
        __m128i acc = round;
        for (std::uint32_t j = 0; j < np; ++j) {
            const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * j));
            // r0 g0 b0 a0 r1 g1 b1 a1 -> r0 r1 g0 g1 b0 b1 a0 a1, so one multiply-add weighs a pair.
            const __m128i paired = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
            acc = _mm_add_epi32(
                acc, _mm_madd_epi16(paired, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * j))));
        }
        return _mm_srai_epi32(acc, OUT_SHIFT);
    };
    const __m128i low = _mm_set1_epi32(0xff), mid = _mm_set1_epi32(0xff00);
    for (; x + 4 <= a.dst; x += 4) {
        const __m128i p0 = pixel(x), p1 = pixel(x + 1), p2 = pixel(x + 2), p3 = pixel(x + 3);
        // Bytes r g b 0 per pixel, turned into 0RGB words.
        const __m128i rgb = _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
        const __m128i xrgb =
            _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(rgb, low), 16), _mm_and_si128(rgb, mid)),
                         _mm_and_si128(_mm_srli_epi32(rgb, 16), low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), xrgb);
    }
#else
    (void)pairs;
#endif
    for (; x < a.dst; ++x)
        out[x] = across_pixel(line + 4 * static_cast<std::size_t>(a.start[x]),
                              a.weight.data() + static_cast<std::size_t>(x) * a.taps, a.taps);
}

#if defined(__x86_64__)
// The same passes 32 bytes and two output pixels at a time, where the processor has AVX2; they
// compute exactly what the 16-byte forms compute.
template <std::uint32_t N>
__attribute__((target("avx2"))) void filter_down_wide(const std::uint8_t* const* rows, const std::uint16_t* w,
                                                      std::uint32_t taps_given, std::size_t bytes,
                                                      std::uint16_t* out) {
    const std::uint32_t taps = N ? N : taps_given;
    const auto bias = static_cast<short>(taps / 2);
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        __m256i lo = _mm256_set1_epi16(bias), hi = lo;
        for (std::uint32_t k = 0; k < taps; ++k) {
            const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
            const __m256i wk = _mm256_set1_epi16(static_cast<short>(w[k]));
            lo = _mm256_add_epi16(lo, _mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, px), wk));
            hi = _mm256_add_epi16(hi, _mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, px), wk));
        }
        // The unpacks work within each half: put the four eighths back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    filter_down<N>(rows, w, taps, bytes, out, i);
}

template <std::uint32_t P>
__attribute__((target("avx2"))) inline __m256i
across_two(const std::uint16_t* line, const std::uint32_t* start, const std::int16_t* w, std::uint32_t np) {
    const std::uint16_t* p0 = line + 4 * static_cast<std::size_t>(start[0]);
    const std::uint16_t* p1 = line + 4 * static_cast<std::size_t>(start[1]);
    __m256i acc = _mm256_set1_epi32(1 << (OUT_SHIFT - 1));
    for (std::uint32_t j = 0; j < (P ? P : np); ++j) {
        const __m256i two = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p1 + 8 * j),
                                                reinterpret_cast<const __m128i*>(p0 + 8 * j));
        const __m256i paired = _mm256_unpacklo_epi16(two, _mm256_srli_si256(two, 8));
        acc = _mm256_add_epi32(
            acc, _mm256_madd_epi16(paired, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * j))));
    }
    return _mm256_srai_epi32(acc, OUT_SHIFT);
}

template <std::uint32_t P>
__attribute__((target("avx2"))) void filter_across_wide(const std::uint16_t* line, const Scaler::Axis& a,
                                                        const std::int16_t* pairs, std::uint32_t* out) {
    const std::uint32_t np = P ? P : a.taps / 2;
    const std::size_t block = static_cast<std::size_t>(np) * 16;
    const __m256i low = _mm256_set1_epi32(0xff), mid = _mm256_set1_epi32(0xff00);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::uint32_t x = 0;
    for (; x + 8 <= a.dst; x += 8) {
        const std::int16_t* w = pairs + static_cast<std::size_t>(x / 2) * block;
        const __m256i p01 = across_two<P>(line, a.start.data() + x, w, np);
        const __m256i p23 = across_two<P>(line, a.start.data() + x + 2, w + block, np);
        const __m256i p45 = across_two<P>(line, a.start.data() + x + 4, w + 2 * block, np);
        const __m256i p67 = across_two<P>(line, a.start.data() + x + 6, w + 3 * block, np);
        // Halves hold pixels 0 2 4 6 and 1 3 5 7 after the packs; the permutation restores the order.
        const __m256i rgb = _mm256_permutevar8x32_epi32(
            _mm256_packus_epi16(_mm256_packs_epi32(p01, p23), _mm256_packs_epi32(p45, p67)), order);
        const __m256i xrgb = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(rgb, low), 16), _mm256_and_si256(rgb, mid)),
            _mm256_and_si256(_mm256_srli_epi32(rgb, 16), low));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), xrgb);
    }
    for (; x < a.dst; ++x)
        out[x] = across_pixel(line + 4 * static_cast<std::size_t>(a.start[x]),
                              a.weight.data() + static_cast<std::size_t>(x) * a.taps, a.taps);
}

const bool WIDE = detail::wide_simd();
#else
constexpr bool WIDE = false;
#endif

template <std::uint32_t N> struct FilterDown {
    static void run(const std::uint8_t* const* rows, const std::uint16_t* w, std::uint32_t taps,
                    std::size_t bytes, std::uint16_t* out) {
#if defined(__x86_64__)
        if (WIDE) return filter_down_wide<N>(rows, w, taps, bytes, out);
#endif
        filter_down<N>(rows, w, taps, bytes, out);
    }
};

template <std::uint32_t P> struct FilterAcross {
    static void run(const std::uint16_t* line, const Scaler::Axis& a, const std::int16_t* pairs,
                    std::uint32_t* out) {
#if defined(__x86_64__)
        if (WIDE) return filter_across_wide<P>(line, a, pairs, out);
#endif
        filter_across<P>(line, a, pairs, out);
    }
};

} // namespace

void Scaler::resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                            std::size_t pitch, std::uint32_t dw, std::uint32_t dh) {
    const std::size_t src_row = static_cast<std::size_t>(sw) * 4;
    scale_rows([&](std::uint32_t r) { return rgba + r * src_row; }, sw, sh, dst, pitch, dw, dh);
}

void Scaler::resize_rows_to_xrgb(const RowMaker& make_row, std::uint32_t sw, std::uint32_t sh,
                                 std::uint32_t* dst, std::size_t pitch, std::uint32_t dw, std::uint32_t dh) {
    // A row is asked for again only while it is among the last `ring_slots_` rows asked for, since
    // every output row reads a run of consecutive rows that starts no earlier than the one before it.
    const std::size_t src_row = static_cast<std::size_t>(sw) * 4;
    bool fresh = true;
    scale_rows(
        [&](std::uint32_t r) {
            const std::size_t slots = ring_slots_;
            if (fresh) {
                fresh = false;
                if (ring_.size() < slots * src_row) ring_.resize(slots * src_row);
                ring_row_.assign(slots, -1);
            }
            std::uint8_t* at = ring_.data() + (r % slots) * src_row;
            if (ring_row_[r % slots] != r) {
                make_row(r, at);
                ring_row_[r % slots] = r;
            }
            return static_cast<const std::uint8_t*>(at);
        },
        sw, sh, dst, pitch, dw, dh);
}

template <class RowAt>
void Scaler::scale_rows(RowAt&& row, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                        std::size_t pitch, std::uint32_t dw, std::uint32_t dh) {
    if (dw == 0 || dh == 0) return;
    if (sw == 0 || sh == 0) {
        for (std::uint32_t y = 0; y < dh; ++y)
            std::fill_n(dst + y * pitch, dw, 0u);
        return;
    }
    const std::size_t src_row = static_cast<std::size_t>(sw) * 4;
    if (sw == dw && sh == dh) {
        // The filter keeps every pixel at the same size.
        ring_slots_ = 1;
        for (std::uint32_t y = 0; y < dh; ++y) {
            const std::uint8_t* p = row(y);
            std::uint32_t* out = dst + y * pitch;
            for (std::uint32_t x = 0; x < dw; ++x, p += 4)
                out[x] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
        return;
    }
    if (across_.build(sw, dw, ACROSS_BITS, 2)) {
        const std::uint32_t np = across_.taps / 2;
        pairs_.assign((static_cast<std::size_t>(dw) + 1) / 2 * np * 16, 0);
        for (std::uint32_t x = 0; x < dw; ++x)
            for (std::uint32_t j = 0; j < np; ++j) {
                std::int16_t* p =
                    pairs_.data() + ((static_cast<std::size_t>(x / 2) * np + j) * 2 + (x & 1)) * 8;
                const std::int32_t* w =
                    across_.weight.data() + static_cast<std::size_t>(x) * across_.taps + 2 * j;
                for (int c = 0; c < 3; ++c) {
                    p[2 * c] = static_cast<std::int16_t>(w[0]);
                    p[2 * c + 1] = static_cast<std::int16_t>(w[1]);
                }
            }
        // Room for the reads past the row's end that only zero weights see.
        column_.assign((static_cast<std::size_t>(std::max(sw, across_.taps)) + across_.taps) * 4, 0);
    }
    if (down_.build(sh, dh, DOWN_BITS, 1)) down_w_.assign(down_.weight.begin(), down_.weight.end());
    const std::uint32_t taps = down_.taps;
    ring_slots_ = taps;
    rows_.resize(taps);
    if (taps > LONG_SUPPORT) sums_.resize(src_row);
    for (std::uint32_t y = 0; y < dh; ++y) {
        const std::uint32_t base = down_.start[y];
        // A support longer than the source (a picture of fewer rows than taps) reads past its end
        // with zero weights only: its last row stands in.
        for (std::uint32_t k = 0; k < taps; ++k)
            rows_[k] = row(std::min(base + k, sh - 1));
        const std::uint16_t* w = down_w_.data() + static_cast<std::size_t>(y) * taps;
        if (taps > LONG_SUPPORT)
            filter_down_exact(rows_.data(), w, taps, src_row, column_.data(), sums_.data());
        else
            with_taps<FilterDown>(taps, rows_.data(), w, taps, src_row, column_.data());
        with_taps<FilterAcross>(across_.taps / 2, column_.data(), across_, pairs_.data(), dst + y * pitch);
    }
}

void resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                    std::size_t pitch, std::uint32_t dw, std::uint32_t dh) {
    Scaler scaler;
    scaler.resize_to_xrgb(rgba, sw, sh, dst, pitch, dw, dh);
}

} // namespace scale
