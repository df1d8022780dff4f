#pragma once
// Picture scaling with a triangle filter. One tap builder serves both users: the encoder's downscale
// to the profile width (codec_prepare) and the viewer's scaler, which fits a picture to the window.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace codec {
struct PlanesView;
}

namespace scale {

// The triangle filter along one axis of a resize from `src` to `dst` samples. Output sample i reads the
// source samples at[i].first .. at[i].first + at[i].count - 1 with the raw weights weight[at[i].offset
// ...] (1 less the distance over the support, 0 past it), which add up to at[i].sum; dividing by the
// sum normalises them. The support widens when shrinking, so every source sample contributes. A
// support may begin or end with zero weights, which a user that wants none trims. Both sizes are at
// least 1.
struct TriangleTaps {
    struct Support {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        std::size_t offset = 0;
        double sum = 0;
    };
    std::vector<Support> at;
    std::vector<double> weight;
};
TriangleTaps triangle_taps(std::uint32_t src, std::uint32_t dst);

// A Scaler keeps its filter tables and row buffer from one call to the next, so redrawing at unchanged
// sizes allocates nothing; its results are those of a fresh one. It works in fixed point, the
// vertical pass first, so the horizontal pass runs on the output rows only. Every channel lands
// within 1 of the float filter's rounded value.
class Scaler {
public:
    void resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                        std::size_t pitch, std::uint32_t dw, std::uint32_t dh);

    // The same from a picture whose RGBA rows are made on demand: make_row(r, out) writes row r
    // (sw pixels, 4 bytes each) to out. Each row is made once, into a few rows of the scaler's own, so
    // a picture in another form is scaled without a whole RGBA copy of it; the result is the one the
    // packed picture of those rows gives.
    using RowMaker = std::function<void(std::uint32_t row, std::uint8_t* out)>;
    void resize_rows_to_xrgb(const RowMaker& make_row, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                             std::size_t pitch, std::uint32_t dw, std::uint32_t dh);

    // The same from a decoder's 4:2:0 planes, filtered in them and converted once per output pixel
    // (at the window's size rather than the picture's). The chroma planes are filtered with the
    // luma taps merged per chroma sample, which is what converting first and then filtering would
    // give them, so the result is that of resize_rows_to_xrgb over the converted rows up to the
    // conversion's and the filter's roundings (each channel within 1 where no colour clamps). At
    // its own size the picture is converted row by row, exactly.
    void resize_planes_to_xrgb(const codec::PlanesView& p, std::uint32_t* dst, std::size_t pitch,
                               std::uint32_t dw, std::uint32_t dh);

    // Every output position reads `taps` source positions from `start`, short supports padded with
    // zero weights so the loops have one length; the weights of a position add up to 1 << bits.
    struct Axis {
        std::uint32_t src = 0;
        std::uint32_t dst = 0;
        std::uint32_t taps = 0;
        std::vector<std::uint32_t> start;
        std::vector<std::int32_t> weight; // dst * taps
        // False when the sizes are those of the last build, which then stands.
        bool build(std::uint32_t s, std::uint32_t d, int bits, std::uint32_t multiple);
    };

    // One plane's taps in the planar path: both axes without zero weights at their ends, and for
    // the wide horizontal pass, per block of outputs, the source window it reads (NO_WINDOW where
    // its taps reach past one) and per tap pair each output's place in it and weights; for the
    // blocks past a window, each output's weights in runs of 8 (`runs` of them), the block's
    // outputs side by side per run.
    struct PlaneTaps {
        Axis across, down;
        std::vector<std::uint32_t> window;
        std::vector<std::int32_t> pick;
        std::uint32_t runs = 0;
        std::vector<std::int16_t> spread;
        void build(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh, bool chroma);
    };

private:
    Axis across_;
    Axis down_;
    std::vector<std::int16_t> pairs_;       // across_ weights, each tap pair spread over the channels
    std::vector<std::uint16_t> down_w_;     // down_ weights
    std::vector<std::uint16_t> column_;     // one vertically filtered row, 4 channels, 7 fraction bits
    std::vector<const std::uint8_t*> rows_; // the source rows of the current output row
    std::vector<std::uint32_t> sums_;       // the vertical sums of a long support
    std::vector<std::uint8_t> ring_;        // made rows: row r in slot r % slots
    std::vector<std::int64_t> ring_row_;    // which row each slot holds, -1 for none
    std::uint32_t ring_slots_ = 1;          // rows an output row reads at most

    PlaneTaps luma_, chroma_;
    std::uint32_t planar_size_[4] = {};          // sw, sh, dw, dh of the tables above
    std::vector<std::uint16_t> plane_column_[3]; // one vertically filtered row of Y, U, V
    std::vector<std::int32_t> plane_sums_[3];    // one output row of each, not yet converted
    std::vector<std::int32_t> plane_pairs_;      // the vertical weights of one output row, in pairs

    // The scaling itself, over source rows that row(r) points to.
    template <class RowAt>
    void scale_rows(RowAt&& row, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst, std::size_t pitch,
                    std::uint32_t dw, std::uint32_t dh);
};

// Separable triangle-filter resize of a packed RGBA picture to dw x dh (aspect not kept); the result
// is 0RGB words, rows top to bottom, `pitch` words apart. An empty source paints black.
void resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                    std::size_t pitch, std::uint32_t dw, std::uint32_t dh);

} // namespace scale
