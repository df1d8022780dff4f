#pragma once
// The controller's earlier picture path, kept as the yardstick for the current one: the 16-byte
// I420 to RGBA conversion into a new picture per frame, and the scaler in single-precision floats.
// The drawing tests hold the new output to it and the benchmarks time both in one run.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/codec_prepare.hpp"
#include "media/scale.hpp"

namespace reference {

RgbaFrame i420_to_rgba(const codec::PlanesView& p);

class FloatScaler {
public:
    void resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                        std::size_t pitch, std::uint32_t dw, std::uint32_t dh);

    using Lanes = float __attribute__((vector_size(16)));
    struct Axis {
        std::uint32_t src = 0;
        std::uint32_t dst = 0;
        std::uint32_t taps = 0;
        std::vector<std::uint32_t> start;
        std::vector<Lanes> weight; // dst * taps
        void build(std::uint32_t s, std::uint32_t d);
    };

private:
    void filter_row(const std::uint8_t* row, Lanes* out);

    Axis across_;
    Axis down_;
    std::vector<Lanes> line_;
    std::vector<Lanes> ring_;
    std::vector<std::uint32_t> ring_row_;
    std::vector<const Lanes*> rows_;
};

} // namespace reference
