#pragma once
// Internal to the frame preparation: the row kernels of its colour conversions, vector paths included,
// and what they share with the reference formulas.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/codec_prepare.hpp"

namespace codec::simd {

inline constexpr float kYs = 1.164384f, kRv = 1.596027f, kGu = 0.391762f, kGv = 0.812968f, kBu = 2.017232f;
inline constexpr float FILTERED_UNIT = 1.0f / float(1 << FILTERED_BITS);

inline std::uint8_t clamp_trunc(float f) {
    return static_cast<std::uint8_t>(std::clamp(f, 0.0f, 255.0f));
}

// The pair of source rows after the one being converted, fetched into the cache while this one is: a
// capture is read just after the X server wrote it, and the hardware's own prefetch does not run far
// enough ahead to hide where that leaves it. No rows when this pair is the last.
struct Ahead {
    const std::uint8_t* n0 = nullptr;
    const std::uint8_t* n1 = nullptr;
    // The lines of both rows under the `bytes` from byte `at`.
    void fetch([[maybe_unused]] std::size_t at, [[maybe_unused]] std::size_t bytes) const {
#if defined(__SSE2__)
        if (!n0) return;
        for (std::size_t i = 0; i < bytes; i += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(n0 + at + i), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(n1 + at + i), _MM_HINT_T0);
        }
#endif
    }
    Ahead from(std::size_t at) const {
        return n0 ? Ahead{n0 + at, n1 + at} : Ahead{};
    }
};

// Converts one pair of source rows (s1 may equal s0) of `w` pixels into two luma rows and one row of
// each chroma plane of the padded width `pw`; columns past the picture repeat its last column. The
// vector paths fetch the next pair into the cache as they go. `Bgrx` reads the capture's blue, green,
// red, pad order instead of RGBA.
template <bool Bgrx>
void convert_rows(const std::uint8_t* s0, const std::uint8_t* s1, const Ahead& ahead, std::uint32_t w,
                  std::uint32_t pw, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v);
extern template void convert_rows<false>(const std::uint8_t*, const std::uint8_t*, const Ahead&,
                                         std::uint32_t, std::uint32_t, std::uint8_t*, std::uint8_t*,
                                         std::uint8_t*, std::uint8_t*);
extern template void convert_rows<true>(const std::uint8_t*, const std::uint8_t*, const Ahead&, std::uint32_t,
                                        std::uint32_t, std::uint8_t*, std::uint8_t*, std::uint8_t*,
                                        std::uint8_t*);

} // namespace codec::simd
