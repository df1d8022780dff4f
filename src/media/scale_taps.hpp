#pragma once
// What the RGBA and the planar scalers share: triangle weights in whole units, their table in an axis,
// and the dispatch that fixes small tap counts at compile time.

#include <cstdint>
#include <vector>

#include "media/scale.hpp"

namespace scale::detail {

// One output position's weights in whole units, its first source position and the count of them.
struct Support {
    std::uint32_t first = 0;
    std::vector<std::int32_t> w;
};

std::vector<Support> quantised(std::uint32_t s, std::uint32_t d, int bits);
void lay_out(Scaler::Axis& a, std::uint32_t s, const std::vector<Support>& sup, std::uint32_t multiple);

// Whether the processor has AVX2.
bool wide_simd();

// The tap loops, with the count fixed for the common small supports (0: as given) so the compiler
// unrolls them and keeps the weights in registers.
template <template <std::uint32_t> class F, typename... A> void with_taps(std::uint32_t n, A&&... args) {
    switch (n) {
    case 1:
        return F<1>::run(args...);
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

} // namespace scale::detail
