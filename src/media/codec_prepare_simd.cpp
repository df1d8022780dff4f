// The vector paths of the colour conversions (SSE2, AVX2, AVX-512 where the processor has them), each
// giving exactly the values of the reference formulas.

#include "media/codec_prepare_simd.hpp"

#include <array>
#include <atomic>
#include <cstring>

namespace codec {

namespace simd {

// ---- RGBA to I420 --------------------------------------------------------------------------------------

namespace {

// The two byte orders of 4-byte pixels the conversion reads: red, green, blue, alpha as pictures hold
// them, or blue, green, red, pad as the screen's capture leaves them. Red sits at byte R.
template <bool Bgrx> constexpr int R = Bgrx ? 2 : 0;
template <bool Bgrx> constexpr int B = Bgrx ? 0 : 2;

template <bool Bgrx> inline std::uint8_t luma_i(const std::uint8_t* p) {
    return luma_fixed(p[R<Bgrx>], p[1], p[B<Bgrx>]);
}

// One 2x2 block from the pixels a (top-left), b (top-right), c, d (bottom row).
template <bool Bgrx>
inline void block_i(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                    const std::uint8_t* d, std::uint8_t* u, std::uint8_t* v) {
    constexpr int r = R<Bgrx>, bl = B<Bgrx>;
    const int sr = a[r] + b[r] + c[r] + d[r];
    const int sg = a[1] + b[1] + c[1] + d[1];
    const int sb = a[bl] + b[bl] + c[bl] + d[bl];
    *u = cb_fixed(sr, sg, sb);
    *v = cr_fixed(sr, sg, sb);
}

#if defined(__SSE2__)
// Red, green and blue of 8 pixels as 16-bit lanes.
struct Channels {
    __m128i r, g, b;
};
template <bool Bgrx> inline Channels split8(const std::uint8_t* p) {
    const __m128i m = _mm_set1_epi32(0xff);
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const auto channel = [&](int shift) {
        return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, shift), m),
                               _mm_and_si128(_mm_srli_epi32(p1, shift), m));
    };
    return {channel(8 * R<Bgrx>), channel(8), channel(8 * B<Bgrx>)};
}
// 66R + 129G + 25B stays below 65536, so 16-bit lanes hold it without loss.
inline __m128i luma8(const Channels& c) {
    __m128i s =
        _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)), _mm_mullo_epi16(c.g, _mm_set1_epi16(129)));
    s = _mm_add_epi16(s, _mm_mullo_epi16(c.b, _mm_set1_epi16(25)));
    return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}
// Cb and Cr of the 4 blocks under 8 columns of two rows, as 32-bit lanes.
inline void chroma4(const Channels& t, const Channels& b, __m128i& u, __m128i& v) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i sr = _mm_madd_epi16(_mm_add_epi16(t.r, b.r), one);
    const __m128i sg = _mm_madd_epi16(_mm_add_epi16(t.g, b.g), one);
    const __m128i sb = _mm_madd_epi16(_mm_add_epi16(t.b, b.b), one);
    // Sums fit in 16 bits: pair red and green in one 32-bit lane for one multiply-add.
    const __m128i rg = _mm_or_si128(sr, _mm_slli_epi32(sg, 16));
    const __m128i ku_rg =
        _mm_set1_epi32(static_cast<int>((std::uint32_t(std::uint16_t(-74)) << 16) | std::uint16_t(-38)));
    const __m128i kv_rg = _mm_set1_epi32(static_cast<int>((std::uint32_t(std::uint16_t(-94)) << 16) | 112u));
    const __m128i ku_b = _mm_set1_epi32(112), kv_b = _mm_set1_epi32(std::uint16_t(-18));
    const __m128i nu = _mm_add_epi32(_mm_madd_epi16(rg, ku_rg), _mm_madd_epi16(sb, ku_b));
    const __m128i nv = _mm_add_epi32(_mm_madd_epi16(rg, kv_rg), _mm_madd_epi16(sb, kv_b));
    const __m128i c128 = _mm_set1_epi32(128);
    u = _mm_add_epi32(_mm_srai_epi32(nu, 10), c128);
    v = _mm_add_epi32(_mm_srai_epi32(nv, 10), c128);
}
#endif

#if defined(__x86_64__)
#define QLM_AVX2_PATH 1
#define QLM_AVX512_PATH 1
// GCC 12 takes the intrinsics' deliberately undefined pass-through registers for uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define QLM_AVX2 __attribute__((target("avx2")))
#define QLM_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
// The same integer forms with fewer steps, 32 (AVX2) or 64 (AVX-512) columns of two rows at a time,
// the channels never split:
// - luma: each pixel's bytes gathered as (B, G, R, G) and multiplied by (25, 80, 66, 49) in byte pairs
//   (25B + 80G and 66R + 49G each fit a signed word), the pairs summed into one dword whose second
//   byte is the luma less 16;
// - chroma: every coefficient of the block sums is even, so the halves (56, -37, -19 for Cb; 56, -47,
//   -9 for Cr) are multiplied in byte pairs, their words summed down the two rows and over each
//   column, then over the block's two columns, and shifted by 9 instead of 10. No word overflows:
//   each stays within 2 x 14280.
using Bytes64 = std::array<std::uint8_t, 64>;
template <bool Bgrx> constexpr Bytes64 luma_gather() { // byte shuffles index within each 16 bytes
    Bytes64 t{};
    for (int i = 0; i < 64; i += 4) {
        const int at = i & 15;
        t[i] = std::uint8_t(at + B<Bgrx>);
        t[i + 1] = t[i + 3] = std::uint8_t(at + 1);
        t[i + 2] = std::uint8_t(at + R<Bgrx>);
    }
    return t;
}
// Byte 1 of each of 32 dwords of two registers; the same table puts them in either half.
constexpr Bytes64 luma_pick() {
    Bytes64 t{};
    for (int j = 0; j < 64; ++j)
        t[j] = std::uint8_t((4 * j + 1) & 127);
    return t;
}
// From the bytes the packs leave (lane l, byte 4i + m: Cb of blocks 2l, 2l+1 of the 16 columns i,
// then their Cr) to the 32 Cb bytes of the 64 columns in order, then the 32 Cr bytes.
constexpr Bytes64 chroma_order() {
    Bytes64 t{};
    for (int b = 0; b < 32; ++b) {
        const int i = b / 8, l = (b % 8) / 2, k = b % 2;
        t[b] = std::uint8_t(16 * l + 4 * i + k);
        t[32 + b] = std::uint8_t(16 * l + 4 * i + 2 + k);
    }
    return t;
}
constexpr std::uint32_t byte_quad(int a, int b, int c, int d) {
    return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
           std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}
// Coefficient bytes for a pixel's four bytes, blue at byte B and red at byte R.
template <bool Bgrx> constexpr std::uint32_t pixel_coeffs(int kb, int kg, int kr) {
    return Bgrx ? byte_quad(kb, kg, kr, 0) : byte_quad(kr, kg, kb, 0);
}

// Per 128-bit half, from the bytes the packs leave (for each of the four registers, the Cb of its two
// blocks there, then their Cr) to the half's 8 Cb bytes, then its 8 Cr bytes.
constexpr Bytes64 chroma_halves() {
    Bytes64 t{};
    for (int j = 0; j < 32; ++j) {
        const int k = j & 15, i = (k & 7) / 2;
        t[j] = std::uint8_t(4 * i + (k & 1) + (k < 8 ? 0 : 2));
    }
    return t;
}

QLM_AVX2 inline __m256i load32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// Luma of 8 pixels: per dword 256 x (luma - 16) plus the part below 1, shifted down to the luma less 16.
QLM_AVX2 inline __m256i luma8x(__m256i p, __m256i gather, __m256i k, __m256i ones) {
    return _mm256_srli_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(p, gather), k), ones),
                             8);
}
// Cb and Cr sums of the 4 blocks under 8 columns of rows t and b: per lane the dwords Cb, Cb, Cr, Cr.
QLM_AVX2 inline __m256i chroma8x(__m256i t, __m256i b, __m256i kcb, __m256i kcr, __m256i ones) {
    const __m256i cb =
        _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(t, kcb), _mm256_maddubs_epi16(b, kcb)), ones);
    const __m256i cr =
        _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(t, kcr), _mm256_maddubs_epi16(b, kcr)), ones);
    return _mm256_srai_epi32(_mm256_madd_epi16(_mm256_packs_epi32(cb, cr), ones), 9);
}
// The 32 luma bytes of the 32 pixels p[0..3]; the packs work per 128-bit half, the permute restores
// the order.
QLM_AVX2 inline __m256i luma32(const __m256i* p, __m256i gather, __m256i k, __m256i ones) {
    const __m256i w01 = _mm256_packus_epi32(luma8x(p[0], gather, k, ones), luma8x(p[1], gather, k, ones));
    const __m256i w23 = _mm256_packus_epi32(luma8x(p[2], gather, k, ones), luma8x(p[3], gather, k, ones));
    return _mm256_add_epi8(
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w01, w23), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)),
        _mm256_set1_epi8(16));
}
template <bool Bgrx>
QLM_AVX2 std::uint32_t convert_rows_avx2(const std::uint8_t* s0, const std::uint8_t* s1, const Ahead& ahead,
                                         std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                                         std::uint8_t* v) {
    static constexpr Bytes64 gather = luma_gather<Bgrx>(), halves = chroma_halves();
    const __m256i lg = load32(gather.data()), ch = load32(halves.data());
    const __m256i kl = _mm256_set1_epi32(static_cast<int>(byte_quad(25, 80, 66, 49)));
    const __m256i kcb = _mm256_set1_epi32(static_cast<int>(pixel_coeffs<Bgrx>(56, -37, -19)));
    const __m256i kcr = _mm256_set1_epi32(static_cast<int>(pixel_coeffs<Bgrx>(-9, -47, 56)));
    const __m256i ones = _mm256_set1_epi16(1);
    const __m128i c128 = _mm_set1_epi8(-128);
    std::uint32_t x = 0;
    for (; x + 32 <= w; x += 32) {
        ahead.fetch(4 * x, 128);
        __m256i t[4], b[4];
        for (int i = 0; i < 4; ++i) {
            t[i] = load32(s0 + 4 * x + 32 * i);
            b[i] = load32(s1 + 4 * x + 32 * i);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(t, lg, kl, ones));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(b, lg, kl, ones));
        const __m256i q0 = chroma8x(t[0], b[0], kcb, kcr, ones), q1 = chroma8x(t[1], b[1], kcb, kcr, ones);
        const __m256i q2 = chroma8x(t[2], b[2], kcb, kcr, ones), q3 = chroma8x(t[3], b[3], kcb, kcr, ones);
        // Each half holds the Cb then the Cr of blocks 2h, 2h + 1, 4 + 2h, ...: interleaved in pairs,
        // the halves give all 16 in order.
        const __m256i c = _mm256_shuffle_epi8(
            _mm256_packs_epi16(_mm256_packs_epi32(q0, q1), _mm256_packs_epi32(q2, q3)), ch);
        const __m128i lo = _mm256_castsi256_si128(c), hi = _mm256_extracti128_si256(c, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2),
                         _mm_xor_si128(_mm_unpacklo_epi16(lo, hi), c128));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2),
                         _mm_xor_si128(_mm_unpackhi_epi16(lo, hi), c128));
    }
    return x;
}

QLM_AVX512 inline __m512i load64(const std::uint8_t* p) {
    return _mm512_loadu_si512(reinterpret_cast<const void*>(p));
}
// Cb and Cr sums of the 8 blocks under 16 columns of rows t and b: per lane the dwords Cb, Cb, Cr, Cr.
QLM_AVX512 inline __m512i chroma16(__m512i t, __m512i b, __m512i kcb, __m512i kcr, __m512i ones) {
    const __m512i cb =
        _mm512_madd_epi16(_mm512_add_epi16(_mm512_maddubs_epi16(t, kcb), _mm512_maddubs_epi16(b, kcb)), ones);
    const __m512i cr =
        _mm512_madd_epi16(_mm512_add_epi16(_mm512_maddubs_epi16(t, kcr), _mm512_maddubs_epi16(b, kcr)), ones);
    return _mm512_srai_epi32(_mm512_madd_epi16(_mm512_packs_epi32(cb, cr), ones), 9);
}
// Luma of 16 pixels: per dword 256 x (luma - 16) plus the part below 1.
QLM_AVX512 inline __m512i luma16x(__m512i p, __m512i gather, __m512i k, __m512i ones) {
    return _mm512_madd_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(p, gather), k), ones);
}
// The 64 luma bytes of the 64 pixels p[0..3].
QLM_AVX512 inline __m512i luma64(const __m512i* p, __m512i gather, __m512i k, __m512i pick, __m512i ones) {
    const __m512i lo =
        _mm512_permutex2var_epi8(luma16x(p[0], gather, k, ones), pick, luma16x(p[1], gather, k, ones));
    const __m512i hi =
        _mm512_permutex2var_epi8(luma16x(p[2], gather, k, ones), pick, luma16x(p[3], gather, k, ones));
    return _mm512_add_epi8(_mm512_mask_blend_epi8(0xffffffff00000000ull, lo, hi), _mm512_set1_epi8(16));
}
template <bool Bgrx>
QLM_AVX512 std::uint32_t convert_rows_avx512(const std::uint8_t* s0, const std::uint8_t* s1,
                                             const Ahead& ahead, std::uint32_t w, std::uint8_t* y0,
                                             std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    static constexpr Bytes64 gather = luma_gather<Bgrx>(), pick = luma_pick(), order = chroma_order();
    const __m512i lg = load64(gather.data()), lp = load64(pick.data()), co = load64(order.data());
    const __m512i kl = _mm512_set1_epi32(static_cast<int>(byte_quad(25, 80, 66, 49)));
    const __m512i kcb = _mm512_set1_epi32(static_cast<int>(pixel_coeffs<Bgrx>(56, -37, -19)));
    const __m512i kcr = _mm512_set1_epi32(static_cast<int>(pixel_coeffs<Bgrx>(-9, -47, 56)));
    const __m512i ones = _mm512_set1_epi16(1), c128 = _mm512_set1_epi8(-128);
    std::uint32_t x = 0;
    for (; x + 64 <= w; x += 64) {
        ahead.fetch(4 * x, 256);
        __m512i t[4], b[4];
        for (int i = 0; i < 4; ++i) {
            t[i] = load64(s0 + 4 * x + 64 * i);
            b[i] = load64(s1 + 4 * x + 64 * i);
        }
        _mm512_storeu_si512(y0 + x, luma64(t, lg, kl, lp, ones));
        _mm512_storeu_si512(y1 + x, luma64(b, lg, kl, lp, ones));
        const __m512i q0 = chroma16(t[0], b[0], kcb, kcr, ones), q1 = chroma16(t[1], b[1], kcb, kcr, ones);
        const __m512i q2 = chroma16(t[2], b[2], kcb, kcr, ones), q3 = chroma16(t[3], b[3], kcb, kcr, ones);
        const __m512i c =
            _mm512_xor_si512(_mm512_permutexvar_epi8(co, _mm512_packs_epi16(_mm512_packs_epi32(q0, q1),
                                                                            _mm512_packs_epi32(q2, q3))),
                             c128);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2), _mm512_castsi512_si256(c));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2), _mm512_extracti64x4_epi64(c, 1));
    }
    return x;
}
#pragma GCC diagnostic pop
#endif

ForwardPath widest_forward_path() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
        return ForwardPath::Avx512;
    if (__builtin_cpu_supports("avx2")) return ForwardPath::Avx2;
#endif
#if defined(__SSE2__)
    return ForwardPath::Sse2;
#else
    return ForwardPath::Scalar;
#endif
}
const ForwardPath WIDEST_FORWARD = widest_forward_path();
std::atomic<ForwardPath> forward_in_use{WIDEST_FORWARD};

} // namespace

template <bool Bgrx>
void convert_rows(const std::uint8_t* s0, const std::uint8_t* s1, const Ahead& ahead, std::uint32_t w,
                  std::uint32_t pw, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    std::uint32_t x = 0;
    const ForwardPath path = forward_in_use.load(std::memory_order_relaxed);
#if defined(QLM_AVX512_PATH)
    if (path >= ForwardPath::Avx512) x = convert_rows_avx512<Bgrx>(s0, s1, ahead, w, y0, y1, u, v);
#endif
#if defined(QLM_AVX2_PATH)
    if (path >= ForwardPath::Avx2)
        x += convert_rows_avx2<Bgrx>(s0 + 4 * x, s1 + 4 * x, ahead.from(4 * x), w - x, y0 + x, y1 + x,
                                     u + x / 2, v + x / 2);
#endif
#if defined(__SSE2__)
    for (; path >= ForwardPath::Sse2 && x + 16 <= w; x += 16) {
        ahead.fetch(4 * x, 64);
        const Channels a0 = split8<Bgrx>(s0 + 4 * x), b0 = split8<Bgrx>(s0 + 4 * x + 32);
        const Channels a1 = split8<Bgrx>(s1 + 4 * x), b1 = split8<Bgrx>(s1 + 4 * x + 32);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(luma8(a0), luma8(b0)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(luma8(a1), luma8(b1)));
        __m128i ua, va, ub, vb;
        chroma4(a0, a1, ua, va);
        chroma4(b0, b1, ub, vb);
        const __m128i uu = _mm_packs_epi32(ua, ub), vv = _mm_packs_epi32(va, vb);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(uu, uu));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(vv, vv));
    }
#endif
    for (; x + 2 <= w; x += 2) {
        const std::uint8_t *a = s0 + 4 * x, *c = s1 + 4 * x;
        y0[x] = luma_i<Bgrx>(a);
        y0[x + 1] = luma_i<Bgrx>(a + 4);
        y1[x] = luma_i<Bgrx>(c);
        y1[x + 1] = luma_i<Bgrx>(c + 4);
        block_i<Bgrx>(a, a + 4, c, c + 4, u + x / 2, v + x / 2);
    }
    if (x < pw) { // padding: the last column counts again
        const std::uint8_t *a = s0 + 4 * (w - 1), *c = s1 + 4 * (w - 1);
        const std::uint8_t la = luma_i<Bgrx>(a), lc = luma_i<Bgrx>(c);
        std::uint8_t pu, pv;
        block_i<Bgrx>(a, a, c, c, &pu, &pv);
        if (x < w) { // odd width: the last block holds the last column and its copy
            y0[x] = la;
            y1[x] = lc;
            block_i<Bgrx>(a, a, c, c, u + x / 2, v + x / 2);
            x += 1;
            y0[x] = la;
            y1[x] = lc;
            x += 1;
        }
        for (; x < pw; x += 2) {
            y0[x] = y0[x + 1] = la;
            y1[x] = y1[x + 1] = lc;
            u[x / 2] = pu;
            v[x / 2] = pv;
        }
    }
}

template void convert_rows<false>(const std::uint8_t*, const std::uint8_t*, const Ahead&, std::uint32_t,
                                  std::uint32_t, std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*);
template void convert_rows<true>(const std::uint8_t*, const std::uint8_t*, const Ahead&, std::uint32_t,
                                 std::uint32_t, std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*);

// ---- I420 to RGBA --------------------------------------------------------------------------------------

namespace {

#if defined(__SSE2__)
// Four pixels sharing two chroma samples each (c holds them duplicated), packed as RGBA words.
// Red, green and blue of four pixels as 32-bit lanes; chroma given in units of `unit` (a power of
// two) has the factors scaled by it, which rounds nothing.
struct Rgb4 {
    __m128i r, g, b;
};
inline Rgb4 rgb4(__m128 yp, __m128 cb, __m128 cr, float unit = 1.0f) {
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
    auto fix = [&](__m128 f) { return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(f, zero), top)); };
    // Same operations in the same order as rgb_from_yuv, so every lane rounds identically.
    return {fix(_mm_add_ps(yp, _mm_mul_ps(_mm_set1_ps(kRv * unit), cr))),
            fix(_mm_sub_ps(_mm_sub_ps(yp, _mm_mul_ps(_mm_set1_ps(kGu * unit), cb)),
                           _mm_mul_ps(_mm_set1_ps(kGv * unit), cr))),
            fix(_mm_add_ps(yp, _mm_mul_ps(_mm_set1_ps(kBu * unit), cb)))};
}
inline __m128i rgba4(__m128 yp, __m128 cb, __m128 cr) {
    const Rgb4 c = rgb4(yp, cb, cr);
    __m128i px = _mm_or_si128(c.r, _mm_slli_epi32(c.g, 8));
    px = _mm_or_si128(px, _mm_slli_epi32(c.b, 16));
    return _mm_or_si128(px, _mm_set1_epi32(static_cast<int>(0xff000000u)));
}
#endif

#if defined(__x86_64__)
// Eight pixels at a time where the processor has AVX2, with the same operations in the same order as
// rgba4, so every lane rounds identically. Returns how many pixels of the row it converted.
// With `Xrgb`, 0RGB words instead of RGBA bytes.
// Chroma given in units of `unit` (a power of two) has the factors scaled by it, which rounds nothing.
template <bool Xrgb>
__attribute__((target("avx2"))) inline __m256i rgba8(__m256 yp, __m256 cb, __m256 cr, float unit = 1.0f) {
    // The sums lie within -300..600, so truncating first and letting the packs saturate to 0..255
    // gives what clamping first and truncating gives.
    const __m256i r = _mm256_cvttps_epi32(_mm256_add_ps(yp, _mm256_mul_ps(_mm256_set1_ps(kRv * unit), cr)));
    const __m256i g =
        _mm256_cvttps_epi32(_mm256_sub_ps(_mm256_sub_ps(yp, _mm256_mul_ps(_mm256_set1_ps(kGu * unit), cb)),
                                          _mm256_mul_ps(_mm256_set1_ps(kGv * unit), cr)));
    const __m256i b = _mm256_cvttps_epi32(_mm256_add_ps(yp, _mm256_mul_ps(_mm256_set1_ps(kBu * unit), cb)));
    // Per half: r0-3 g0-3 b0-3 a0-3 as bytes, then each pixel's four gathered.
    const __m256i planar = _mm256_packus_epi16(_mm256_packus_epi32(r, g),
                                               _mm256_packus_epi32(b, _mm256_set1_epi32(Xrgb ? 0 : 255)));
    const __m256i order = Xrgb ? _mm256_setr_epi8(8, 4, 0, 12, 9, 5, 1, 13, 10, 6, 2, 14, 11, 7, 3, 15, 8, 4,
                                                  0, 12, 9, 5, 1, 13, 10, 6, 2, 14, 11, 7, 3, 15)
                               : _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4,
                                                  8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm256_shuffle_epi8(planar, order);
}

template <bool Xrgb = false>
__attribute__((target("avx2"))) std::uint32_t rgba_row_wide(const std::uint8_t* y, const std::uint8_t* u,
                                                            const std::uint8_t* v, std::uint32_t w,
                                                            std::uint8_t* out) {
    std::uint32_t x = 0;
    const __m256i c16 = _mm256_set1_epi32(16), c128 = _mm256_set1_epi32(128);
    const __m256 ys = _mm256_set1_ps(kYs);
    for (; x + 8 <= w; x += 8) {
        const __m256i y32 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)));
        const __m128i u2 = _mm_loadu_si32(u + x / 2), v2 = _mm_loadu_si32(v + x / 2);
        // Each chroma sample serves two neighbouring pixels.
        const __m256i u32 = _mm256_cvtepu8_epi32(_mm_unpacklo_epi8(u2, u2));
        const __m256i v32 = _mm256_cvtepu8_epi32(_mm_unpacklo_epi8(v2, v2));
        const __m256 yp = _mm256_mul_ps(ys, _mm256_cvtepi32_ps(_mm256_sub_epi32(y32, c16)));
        const __m256 cb = _mm256_cvtepi32_ps(_mm256_sub_epi32(u32, c128));
        const __m256 cr = _mm256_cvtepi32_ps(_mm256_sub_epi32(v32, c128));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), rgba8<Xrgb>(yp, cb, cr));
    }
    return x;
}

__attribute__((target("avx2"))) std::uint32_t xrgb_filtered_wide(const std::int32_t* y, const std::int32_t* u,
                                                                 const std::int32_t* v, std::uint32_t n,
                                                                 std::uint32_t* out) {
    std::uint32_t x = 0;
    const __m256i c16 = _mm256_set1_epi32(16 << FILTERED_BITS),
                  c128 = _mm256_set1_epi32(128 << FILTERED_BITS);
    const __m256 ys = _mm256_set1_ps(kYs * FILTERED_UNIT);
    for (; x + 8 <= n; x += 8) {
        const __m256i y8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
        const __m256i u8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + x));
        const __m256i v8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x));
        const __m256 yp = _mm256_mul_ps(ys, _mm256_cvtepi32_ps(_mm256_sub_epi32(y8, c16)));
        const __m256 cb = _mm256_cvtepi32_ps(_mm256_sub_epi32(u8, c128));
        const __m256 cr = _mm256_cvtepi32_ps(_mm256_sub_epi32(v8, c128));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), rgba8<true>(yp, cb, cr, FILTERED_UNIT));
    }
    return x;
}

// Static initialisers may run before the library sets up its processor flags.
const bool WIDE = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

void rgba_row(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint32_t w,
              std::uint8_t* out) {
    std::uint32_t x = 0;
#if defined(__x86_64__)
    if (WIDE) x = rgba_row_wide(y, u, v, w, out);
#endif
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
        const Rgb c = rgb_from_yuv(y[x], u[x / 2], v[x / 2]);
        std::uint8_t* o = out + 4 * x;
        o[0] = c.r;
        o[1] = c.g;
        o[2] = c.b;
        o[3] = 255;
    }
}

} // namespace

} // namespace simd

ForwardPath forward_path() {
    return simd::forward_in_use.load();
}
ForwardPath use_forward_path(ForwardPath widest) {
    const ForwardPath p = std::min(widest, simd::WIDEST_FORWARD);
    simd::forward_in_use.store(p);
    return p;
}

void i420_row_to_rgba(const PlanesView& p, std::uint32_t row, std::uint8_t* out) {
    simd::rgba_row(p.y + std::size_t{row} * p.y_stride, p.u + std::size_t{row / 2} * p.uv_stride,
                   p.v + std::size_t{row / 2} * p.uv_stride, p.width, out);
}

void i420_row_to_xrgb(const PlanesView& p, std::uint32_t row, std::uint32_t* out) {
    const std::uint8_t* y = p.y + std::size_t{row} * p.y_stride;
    const std::uint8_t* u = p.u + std::size_t{row / 2} * p.uv_stride;
    const std::uint8_t* v = p.v + std::size_t{row / 2} * p.uv_stride;
    std::uint32_t x = 0;
#if defined(__x86_64__)
    if (simd::WIDE) x = simd::rgba_row_wide<true>(y, u, v, p.width, reinterpret_cast<std::uint8_t*>(out));
#endif
    for (; x < p.width; ++x) {
        const Rgb c = rgb_from_yuv(y[x], u[x / 2], v[x / 2]);
        out[x] = (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
    }
}

void xrgb_from_filtered(const std::int32_t* y, const std::int32_t* u, const std::int32_t* v, std::uint32_t n,
                        std::uint32_t* out) {
    using namespace simd;
    std::uint32_t x = 0;
#if defined(__x86_64__)
    if (WIDE) x = xrgb_filtered_wide(y, u, v, n, out);
#endif
#if defined(__SSE2__)
    {
        const __m128i c16 = _mm_set1_epi32(16 << FILTERED_BITS), c128 = _mm_set1_epi32(128 << FILTERED_BITS);
        const __m128 ys = _mm_set1_ps(kYs * FILTERED_UNIT);
        for (; x + 4 <= n; x += 4) {
            const auto at = [&](const std::int32_t* p, __m128i offset) {
                return _mm_cvtepi32_ps(
                    _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x)), offset));
            };
            const Rgb4 c = rgb4(_mm_mul_ps(ys, at(y, c16)), at(u, c128), at(v, c128), FILTERED_UNIT);
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out + x),
                _mm_or_si128(_mm_or_si128(_mm_slli_epi32(c.r, 16), _mm_slli_epi32(c.g, 8)), c.b));
        }
    }
#endif

    // The offsets come off in whole numbers and the factors take the unit, so a whole sample rounds
    // as in rgb_from_yuv.
    constexpr float unit = FILTERED_UNIT;
    for (; x < n; ++x) {
        const float yp = (kYs * unit) * float(y[x] - (16 << FILTERED_BITS));
        const float cb = float(u[x] - (128 << FILTERED_BITS)), cr = float(v[x] - (128 << FILTERED_BITS));
        const std::uint32_t r = clamp_trunc(yp + (kRv * unit) * cr);
        const std::uint32_t g = clamp_trunc(yp - (kGu * unit) * cb - (kGv * unit) * cr);
        const std::uint32_t b = clamp_trunc(yp + (kBu * unit) * cb);
        out[x] = (r << 16) | (g << 8) | b;
    }
}

} // namespace codec
