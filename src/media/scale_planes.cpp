#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/codec_prepare.hpp"
#include "media/scale.hpp"
#include "media/scale_taps.hpp"

namespace scale {

namespace {
using detail::lay_out;
using detail::quantised;
using detail::Support;
using detail::with_taps;
#if defined(__x86_64__)
const bool PLANES_WIDE = detail::wide_simd();
#endif
} // namespace

// ---- the planar path ----

namespace {

// Both passes weigh with 14 fraction bits, in exact integer sums, so a flat plane stays exactly
// flat; the vertical one gives rows with 7, the horizontal one sums with the conversion's 21.
constexpr int PLANE_BITS = 14;
constexpr int PLANE_MID = 7;
static_assert(PLANE_BITS + PLANE_MID == codec::FILTERED_BITS);
// The wide horizontal pass makes this many outputs at once from a window of 16 source samples.
constexpr std::uint32_t BLOCK = 8;
constexpr std::uint32_t WINDOW = 16;
constexpr std::uint32_t NO_WINDOW = ~0u;
// Room after a row for the window reads past its end, which only zero weights see.
constexpr std::size_t COLUMN_PAD = 2 * WINDOW;

// The triangle taps without their zero ends; for a chroma plane, at half resolution with the weights
// of the two samples that share one chroma sample added up.
std::vector<Support> plane_supports(std::uint32_t s, std::uint32_t d, bool chroma) {
    std::vector<Support> sup = quantised(s, d, PLANE_BITS);
    for (Support& p : sup) {
        std::size_t lo = 0, hi = p.w.size();
        while (hi > lo + 1 && p.w[hi - 1] == 0)
            --hi;
        while (lo + 1 < hi && p.w[lo] == 0)
            ++lo;
        p.first += static_cast<std::uint32_t>(lo);
        p.w = std::vector<std::int32_t>(p.w.begin() + static_cast<std::ptrdiff_t>(lo),
                                        p.w.begin() + static_cast<std::ptrdiff_t>(hi));
        if (!chroma) continue;
        const std::uint32_t first = p.first / 2;
        std::vector<std::int32_t> merged((p.first + p.w.size() - 1) / 2 - first + 1, 0);
        for (std::size_t k = 0; k < p.w.size(); ++k)
            merged[(p.first + k) / 2 - first] += p.w[k];
        p.first = first;
        p.w = std::move(merged);
    }
    return sup;
}

// A weight pair as one 32-bit lane of a multiply-add.
inline std::int32_t pair_of(std::int32_t w0, std::int32_t w1) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(w0)) |
                                     (static_cast<std::uint32_t>(static_cast<std::uint16_t>(w1)) << 16));
}

// One vertically filtered row over n samples of the rows (taps of them, even), plainly from i on.
void plane_down_plain(const std::uint8_t* const* rows, const std::int32_t* w, std::uint32_t taps,
                      std::size_t n, std::uint16_t* out, std::size_t i = 0) {
    for (; i < n; ++i) {
        std::int32_t acc = 1 << (PLANE_BITS - PLANE_MID - 1);
        for (std::uint32_t k = 0; k < taps; ++k)
            acc += rows[k][i] * w[k];
        out[i] = static_cast<std::uint16_t>(acc >> (PLANE_BITS - PLANE_MID));
    }
}

// The same 16 samples at a time: two rows' bytes interleaved, widened, weighed in pairs by one
// multiply-add. `pairs` holds each tap pair's weights as pair_of gives them.
template <std::uint32_t P>
void plane_down(const std::uint8_t* const* rows, const std::int32_t* w, const std::int32_t* pairs,
                std::uint32_t taps, std::size_t n, std::uint16_t* out, std::size_t i = 0) {
#if defined(__SSE2__)
    const std::uint32_t np = P ? P : taps / 2;
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(1 << (PLANE_BITS - PLANE_MID - 1));
    for (; i + 16 <= n; i += 16) {
        __m128i acc[4] = {round, round, round, round};
        for (std::uint32_t j = 0; j < np; ++j) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * j] + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * j + 1] + i));
            const __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
            const __m128i wk = _mm_set1_epi32(pairs[j]);
            acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wk));
            acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wk));
            acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wk));
            acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wk));
        }
        // Below 1 << 15, so the signed packs keep them.
        for (__m128i& sum : acc)
            sum = _mm_srli_epi32(sum, PLANE_BITS - PLANE_MID);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(acc[0], acc[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_packs_epi32(acc[2], acc[3]));
    }
#else
    (void)pairs;
#endif
    plane_down_plain(rows, w, taps, n, out, i);
}

// One output row of sums from a vertically filtered row, plainly, outputs from .. to.
void plane_across_plain(const std::uint16_t* line, const Scaler::Axis& a, std::uint32_t from,
                        std::uint32_t to, std::int32_t* out) {
    for (std::uint32_t x = from; x < to; ++x) {
        const std::uint16_t* p = line + a.start[x];
        const std::int32_t* w = a.weight.data() + static_cast<std::size_t>(x) * a.taps;
        std::int32_t acc = 0;
        for (std::uint32_t k = 0; k < a.taps; ++k)
            acc += w[k] * p[k];
        out[x] = acc;
    }
}

// The same four outputs at a time, each output's pairs loaded one by one, with the weight pairs of
// the wide pass's table.
template <std::uint32_t P>
void plane_across(const std::uint16_t* line, const Scaler::PlaneTaps& t, std::int32_t* out) {
    const Scaler::Axis& a = t.across;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    const std::uint32_t np = P ? P : a.taps / 2;
    for (; x + 4 <= a.dst / BLOCK * BLOCK; x += 4) {
        const std::int32_t* k =
            t.pick.data() + static_cast<std::size_t>(x / BLOCK) * np * 2 * BLOCK + BLOCK + x % BLOCK;
        __m128i acc = _mm_setzero_si128();
        for (std::uint32_t j = 0; j < np; ++j, k += 2 * BLOCK) {
            const auto two = [&](std::uint32_t i) {
                std::int32_t v;
                std::memcpy(&v, line + a.start[x + i] + 2 * j, sizeof v);
                return v;
            };
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_setr_epi32(two(0), two(1), two(2), two(3)),
                                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(k))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), acc);
    }
#endif
    plane_across_plain(line, a, x, a.dst, out);
}

#if defined(__x86_64__)
template <std::uint32_t P>
__attribute__((target("avx2"))) void plane_down_wide(const std::uint8_t* const* rows, const std::int32_t* w,
                                                     const std::int32_t* pairs, std::uint32_t taps,
                                                     std::size_t n, std::uint16_t* out) {
    const std::uint32_t np = P ? P : taps / 2;
    const __m256i zero = _mm256_setzero_si256(), round = _mm256_set1_epi32(1 << (PLANE_BITS - PLANE_MID - 1));
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i acc[4] = {round, round, round, round};
        for (std::uint32_t j = 0; j < np; ++j) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * j] + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * j + 1] + i));
            const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
            const __m256i wk = _mm256_set1_epi32(pairs[j]);
            acc[0] = _mm256_add_epi32(acc[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wk));
            acc[1] = _mm256_add_epi32(acc[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wk));
            acc[2] = _mm256_add_epi32(acc[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wk));
            acc[3] = _mm256_add_epi32(acc[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wk));
        }
        for (__m256i& sum : acc)
            sum = _mm256_srli_epi32(sum, PLANE_BITS - PLANE_MID);
        // Per half, samples 0-7 and 8-15 of that half's 16: put the four eighths back in order.
        const __m256i first = _mm256_packs_epi32(acc[0], acc[1]), second = _mm256_packs_epi32(acc[2], acc[3]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16),
                            _mm256_permute2x128_si256(first, second, 0x31));
    }
    plane_down<P>(rows, w, pairs, taps, n, out, i);
}

// Eight outputs at a time from the window of 16 samples their taps lie in: a pair of neighbouring
// samples is a 32-bit lane of the window itself (from an even place in it) or of the window one
// sample on (from an odd place), so two lane permutations and a blend gather each output's pair.
// Eight outputs whose taps reach past one window: each output's run of 8 samples from its own start,
// two outputs to a register, weighed and summed across.
__attribute__((target("avx2"))) void plane_across_spread(const std::uint16_t* line,
                                                         const Scaler::PlaneTaps& t, std::uint32_t b,
                                                         std::int32_t* out) {
    const std::uint32_t* start = t.across.start.data() + b * BLOCK;
    const std::int16_t* w = t.spread.data() + static_cast<std::size_t>(b) * t.runs * BLOCK * BLOCK;
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256()};
    for (std::uint32_t r = 0; r < t.runs; ++r, w += BLOCK * BLOCK)
        for (std::uint32_t q = 0; q < 4; ++q) {
            const __m256i two =
                _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(line + start[2 * q + 1] + BLOCK * r),
                                    reinterpret_cast<const __m128i*>(line + start[2 * q] + BLOCK * r));
            acc[q] = _mm256_add_epi32(
                acc[q],
                _mm256_madd_epi16(two, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * q))));
        }
    // Halves hold outputs 0 2 4 6 and 1 3 5 7 after the sums across; the permutation restores the order.
    const __m256i sums =
        _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * BLOCK),
                        _mm256_permutevar8x32_epi32(sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

template <std::uint32_t P>
__attribute__((target("avx2"))) void plane_across_wide(const std::uint16_t* line, const Scaler::PlaneTaps& t,
                                                       std::int32_t* out) {
    const Scaler::Axis& a = t.across;
    const std::uint32_t np = P ? P : a.taps / 2;
    const std::uint32_t blocks = a.dst / BLOCK;
    const std::uint32_t* window = t.window.data();
    const std::int32_t* pick = t.pick.data();
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (window[b] == NO_WINDOW) {
            plane_across_spread(line, t, b, out);
            continue;
        }
        const std::uint16_t* p = line + window[b];
        const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const std::int32_t* k = pick + static_cast<std::size_t>(b) * np * 2 * BLOCK;
        __m256i acc = _mm256_setzero_si256();
        for (std::uint32_t j = 0; j < np; ++j, k += 2 * BLOCK) {
            // The place in the low bits, the odd flag in the sign bit, which the blend reads.
            const __m256i place = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k));
            const __m256 from_even = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(even, place));
            const __m256 from_odd = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(odd, place));
            const __m256i two =
                _mm256_castps_si256(_mm256_blendv_ps(from_even, from_odd, _mm256_castsi256_ps(place)));
            acc = _mm256_add_epi32(
                acc, _mm256_madd_epi16(two, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + BLOCK))));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * BLOCK), acc);
    }
    plane_across_plain(line, a, blocks * BLOCK, a.dst, out);
}
#endif

template <std::uint32_t P> struct PlaneDown {
    static void run(const std::uint8_t* const* rows, const std::int32_t* w, const std::int32_t* pairs,
                    std::uint32_t taps, std::size_t n, std::uint16_t* out) {
#if defined(__x86_64__)
        if (PLANES_WIDE) return plane_down_wide<P>(rows, w, pairs, taps, n, out);
#endif
        plane_down<P>(rows, w, pairs, taps, n, out);
    }
};

template <std::uint32_t P> struct PlaneAcross {
    static void run(const std::uint16_t* line, const Scaler::PlaneTaps& t, std::int32_t* out) {
#if defined(__x86_64__)
        if (PLANES_WIDE) return plane_across_wide<P>(line, t, out);
#endif
        plane_across<P>(line, t, out);
    }
};

} // namespace
void Scaler::PlaneTaps::build(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh,
                              bool chroma) {
    const auto side = [&](std::uint32_t n) { return chroma ? (n + 1) / 2 : n; };
    lay_out(across, side(sw), plane_supports(sw, dw, chroma), 2);
    lay_out(down, side(sh), plane_supports(sh, dh, chroma), 2);
    const std::uint32_t np = across.taps / 2, blocks = dw / BLOCK;
    window.assign(blocks, NO_WINDOW);
    pick.assign(static_cast<std::size_t>(blocks) * np * 2 * BLOCK, 0);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const std::uint32_t base = across.start[b * BLOCK];
        bool fits = true;
        for (std::uint32_t lane = 0; lane < BLOCK; ++lane) {
            const std::uint32_t x = b * BLOCK + lane;
            const std::int32_t* w = across.weight.data() + static_cast<std::size_t>(x) * across.taps;
            for (std::uint32_t j = 0; j < np; ++j) {
                if (w[2 * j] == 0 && w[2 * j + 1] == 0) continue;
                const std::uint32_t at = across.start[x] + 2 * j - base;
                if (at / 2 >= WINDOW / 2) fits = false;
                std::int32_t* k = pick.data() + (static_cast<std::size_t>(b) * np + j) * 2 * BLOCK + lane;
                k[0] = static_cast<std::int32_t>((at / 2) | (at % 2 ? 0x80000000u : 0u));
                k[BLOCK] = pair_of(w[2 * j], w[2 * j + 1]);
            }
        }
        if (fits) window[b] = base;
    }
    runs = 0;
    spread.clear();
    if (std::find(window.begin(), window.end(), NO_WINDOW) == window.end()) return;
    runs = (across.taps + BLOCK - 1) / BLOCK;
    spread.assign(static_cast<std::size_t>(blocks) * runs * BLOCK * BLOCK, 0);
    for (std::uint32_t x = 0; x < blocks * BLOCK; ++x)
        for (std::uint32_t k = 0; k < across.taps; ++k)
            spread[((static_cast<std::size_t>(x / BLOCK) * runs + k / BLOCK) * BLOCK + x % BLOCK) * BLOCK +
                   k % BLOCK] =
                static_cast<std::int16_t>(across.weight[static_cast<std::size_t>(x) * across.taps + k]);
}

void Scaler::resize_planes_to_xrgb(const codec::PlanesView& p, std::uint32_t* dst, std::size_t pitch,
                                   std::uint32_t dw, std::uint32_t dh) {
    if (dw == 0 || dh == 0) return;
    const std::uint32_t sw = p.width, sh = p.height;
    if (sw == 0 || sh == 0) {
        for (std::uint32_t y = 0; y < dh; ++y)
            std::fill_n(dst + y * pitch, dw, 0u);
        return;
    }
    if (sw == dw && sh == dh) {
        // The filter keeps every pixel at the same size.
        for (std::uint32_t row = 0; row < dh; ++row)
            codec::i420_row_to_xrgb(p, row, dst + row * pitch);
        return;
    }
    const std::uint32_t cw = (sw + 1) / 2, ch = (sh + 1) / 2;
    if (planar_size_[0] != sw || planar_size_[1] != sh || planar_size_[2] != dw || planar_size_[3] != dh) {
        luma_.build(sw, sh, dw, dh, false);
        chroma_.build(sw, sh, dw, dh, true);
        plane_column_[0].assign(std::max(sw, luma_.across.taps) + COLUMN_PAD, 0);
        for (int c : {1, 2})
            plane_column_[c].assign(std::max(cw, chroma_.across.taps) + COLUMN_PAD, 0);
        for (auto& sums : plane_sums_)
            sums.assign(dw, 0);
        planar_size_[0] = sw;
        planar_size_[1] = sh;
        planar_size_[2] = dw;
        planar_size_[3] = dh;
    }
    std::vector<std::int32_t>& pairs = plane_pairs_;
    const auto down = [&](const PlaneTaps& t, std::uint32_t y, const std::uint8_t* plane, std::size_t stride,
                          std::uint32_t rows, std::uint32_t n, std::uint16_t* out) {
        const std::uint32_t taps = t.down.taps, base = t.down.start[y];
        rows_.resize(taps);
        // A support longer than the plane reads past its end with zero weights only: its last row
        // stands in.
        for (std::uint32_t k = 0; k < taps; ++k)
            rows_[k] = plane + std::min(base + k, rows - 1) * stride;
        const std::int32_t* w = t.down.weight.data() + static_cast<std::size_t>(y) * taps;
        pairs.resize(taps / 2);
        for (std::uint32_t j = 0; j < taps / 2; ++j)
            pairs[j] = pair_of(w[2 * j], w[2 * j + 1]);
        with_taps<PlaneDown>(taps / 2, rows_.data(), w, pairs.data(), taps, std::size_t{n}, out);
    };
    const auto across = [&](const PlaneTaps& t, int c) {
        with_taps<PlaneAcross>(t.across.taps / 2, plane_column_[c].data(), t, plane_sums_[c].data());
    };
    for (std::uint32_t y = 0; y < dh; ++y) {
        down(luma_, y, p.y, p.y_stride, sh, sw, plane_column_[0].data());
        down(chroma_, y, p.u, p.uv_stride, ch, cw, plane_column_[1].data());
        down(chroma_, y, p.v, p.uv_stride, ch, cw, plane_column_[2].data());
        across(luma_, 0);
        across(chroma_, 1);
        across(chroma_, 2);
        codec::xrgb_from_filtered(plane_sums_[0].data(), plane_sums_[1].data(), plane_sums_[2].data(), dw,
                                  dst + y * pitch);
    }
}

} // namespace scale
