#include "media/codec_prepare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "support/pictures.hpp"

namespace {

using codec::Rgb;

using testpic::solid;

RgbaFrame noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    RgbaFrame f{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
    for (auto& b : f.rgba)
        b = static_cast<std::uint8_t>(rng());
    return f;
}

const std::uint8_t* px(const RgbaFrame& f, std::uint32_t x, std::uint32_t y) {
    return f.rgba.data() + (std::size_t{y} * f.width + x) * 4;
}

// The picture through the per-sample reference formulas, with odd sides padded by repetition.
codec::I420 reference_i420(const RgbaFrame& f, std::uint32_t min_side = 0) {
    codec::I420 o;
    o.width = std::max(f.width + (f.width & 1), min_side);
    o.height = std::max(f.height + (f.height & 1), min_side);
    o.data.resize(std::size_t{o.width} * o.height * 3 / 2);
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        return px(f, std::min(x, f.width - 1), std::min(y, f.height - 1));
    };
    std::uint8_t* yp = o.data.data();
    std::uint8_t* up = yp + std::size_t{o.width} * o.height;
    std::uint8_t* vp = up + std::size_t{o.width / 2} * (o.height / 2);
    for (std::uint32_t y = 0; y < o.height; ++y)
        for (std::uint32_t x = 0; x < o.width; ++x) {
            const auto* p = at(x, y);
            yp[std::size_t{y} * o.width + x] = codec::luma_from_rgb(p[0], p[1], p[2]);
        }
    for (std::uint32_t by = 0; by < o.height / 2; ++by)
        for (std::uint32_t bx = 0; bx < o.width / 2; ++bx) {
            std::uint32_t s[3] = {0, 0, 0};
            for (int k = 0; k < 4; ++k) {
                const auto* p = at(2 * bx + (k & 1), 2 * by + (k >> 1));
                for (int c = 0; c < 3; ++c)
                    s[c] += p[c];
            }
            up[std::size_t{by} * (o.width / 2) + bx] = codec::cb_from_sums(s[0], s[1], s[2]);
            vp[std::size_t{by} * (o.width / 2) + bx] = codec::cr_from_sums(s[0], s[1], s[2]);
        }
    return o;
}

// Runs `check` once on each vector path of the conversion to I420 that this machine has, then goes back
// to the widest.
template <class Check> void on_every_forward_path(Check&& check) {
    const codec::ForwardPath widest = codec::use_forward_path(codec::ForwardPath::Avx512);
    for (auto want : {codec::ForwardPath::Scalar, codec::ForwardPath::Sse2, codec::ForwardPath::Avx2,
                      codec::ForwardPath::Avx512}) {
        if (codec::use_forward_path(want) != want) continue;
        SCOPED_TRACE("vector path " + std::to_string(static_cast<int>(want)));
        check();
    }
    codec::use_forward_path(widest);
}

// ---- forward conversion ------------------------------------------------------------------------------

struct ForwardCase {
    const char* name;
    std::uint8_t pixels[4][3]; // top-left, top-right, bottom-left, bottom-right
    std::uint8_t y[4];
    std::uint8_t u, v;
};

class ForwardTable : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardTable, HandComputedSamples) {
    const auto& c = GetParam();
    RgbaFrame f{std::vector<std::uint8_t>(16), 2, 2};
    for (int k = 0; k < 4; ++k)
        for (int ch = 0; ch < 3; ++ch)
            f.rgba[k * 4 + ch] = c.pixels[k][ch];
    const codec::I420 out = codec::rgba_to_i420(f);
    ASSERT_EQ(out.data.size(), 6u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(out.y()[k], c.y[k]) << k;
    EXPECT_EQ(out.u()[0], c.u);
    EXPECT_EQ(out.v()[0], c.v);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardTable,
    ::testing::Values(
        ForwardCase{"white",
                    {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
                    {235, 235, 235, 235},
                    128,
                    128},
        ForwardCase{"black", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {16, 16, 16, 16}, 128, 128},
        ForwardCase{"red", {{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}, {81, 81, 81, 81}, 90, 239},
        ForwardCase{
            "green", {{0, 255, 0}, {0, 255, 0}, {0, 255, 0}, {0, 255, 0}}, {144, 144, 144, 144}, 54, 34},
        ForwardCase{"blue", {{0, 0, 255}, {0, 0, 255}, {0, 0, 255}, {0, 0, 255}}, {40, 40, 40, 40}, 239, 110},
        // sums 338/503/208: U = 128 - 26770/1024 = 101.86, V = 128 - 13170/1024 = 115.14
        ForwardCase{"mixed",
                    {{10, 20, 30}, {200, 100, 50}, {0, 255, 0}, {128, 128, 128}},
                    {31, 122, 144, 126},
                    101,
                    115}),
    [](const auto& info) { return std::string(info.param.name); });

// The reference BT.601 formula in single precision, fused as written; compiled for FMA hardware when present
// so that the exhaustive loops below stay fast.
#if defined(__x86_64__)
#define QLM_FMA_TARGET __attribute__((target("fma")))
#else
#define QLM_FMA_TARGET
#endif

QLM_FMA_TARGET std::uint8_t float_chroma(float ar, float ag, float ab, float kr, float kg, float kb) {
    float t = __builtin_fmaf(ar, kr, ag * kg);
    t = __builtin_fmaf(ab, kb, t) + 128.0f;
    return static_cast<std::uint8_t>(std::clamp(t, 0.0f, 255.0f));
}

QLM_FMA_TARGET long chroma_mismatches() {
    long bad = 0;
    for (int sr = 0; sr <= 1020; ++sr)
        for (int sg = 0; sg <= 1020; ++sg)
            for (int sb = 0; sb <= 1020; ++sb) {
                const float ar = float(sr) * 0.25f, ag = float(sg) * 0.25f, ab = float(sb) * 0.25f;
                bad += float_chroma(ar, ag, ab, -38.0f / 256, -74.0f / 256, 112.0f / 256) !=
                       codec::cb_fixed(sr, sg, sb);
                bad += float_chroma(ar, ag, ab, 112.0f / 256, -94.0f / 256, -18.0f / 256) !=
                       codec::cr_fixed(sr, sg, sb);
            }
    return bad;
}

TEST(ForwardConversion, IntegerFormEqualsFloatFormForEveryInput) {
    long bad = 0;
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b)
                bad += codec::luma_from_rgb(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)) !=
                       codec::luma_fixed(r, g, b);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(chroma_mismatches(), 0);
    // The library's own reference agrees with the loop's formula.
    for (std::uint32_t s : {0u, 1u, 3u, 511u, 1019u, 1020u}) {
        EXPECT_EQ(codec::cb_from_sums(s, 1020 - s, s / 2),
                  codec::cb_fixed(int(s), int(1020 - s), int(s / 2)));
        EXPECT_EQ(codec::cr_from_sums(s, 1020 - s, s / 2),
                  codec::cr_fixed(int(s), int(1020 - s), int(s / 2)));
    }
}

TEST(ForwardConversion, FastPathMatchesReferenceOnEveryLumaInput) {
    // 256 pictures of 256x256 cover every (R, G, B) once; widths of 256 run the vector path only.
    std::vector<RgbaFrame> pictures;
    std::vector<std::vector<std::uint8_t>> want;
    for (int r = 0; r < 256; ++r) {
        RgbaFrame f{std::vector<std::uint8_t>(256 * 256 * 4), 256, 256};
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                auto* p = f.rgba.data() + (g * 256 + b) * 4;
                p[0] = std::uint8_t(r);
                p[1] = std::uint8_t(g);
                p[2] = std::uint8_t(b);
                p[3] = 7;
            }
        want.push_back(reference_i420(f).data);
        pictures.push_back(std::move(f));
    }
    on_every_forward_path([&] {
        for (int r = 0; r < 256; ++r)
            ASSERT_EQ(codec::rgba_to_i420(pictures[r]).data, want[r]) << "red " << r;
    });
}

// The block sums at their extremes, where a narrow lane would overflow or saturate first: every
// combination of the 8 corner colours over the 4 pixels of a block, in both byte orders.
TEST(ForwardConversion, FastPathMatchesReferenceOnExtremeBlocks) {
    constexpr std::uint32_t w = 128, h = 64; // 64 x 32 = 2048 blocks, 4096 combinations in two pictures
    for (unsigned half = 0; half < 2; ++half) {
        RgbaFrame f{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
        for (unsigned blk = 0; blk < 2048; ++blk) {
            const unsigned combo = half * 2048 + blk, bx = blk % (w / 2), by = blk / (w / 2);
            for (unsigned k = 0; k < 4; ++k) {
                const unsigned corner = (combo >> (3 * k)) & 7;
                std::uint8_t* p = f.rgba.data() + ((2 * by + k / 2) * w + 2 * bx + k % 2) * 4;
                for (unsigned c = 0; c < 3; ++c)
                    p[c] = (corner >> c) & 1 ? 255 : 0;
                p[3] = 255;
            }
        }
        const std::vector<std::uint8_t> want = reference_i420(f).data;
        std::vector<std::uint8_t> bgrx(f.rgba.size());
        for (std::size_t i = 0; i < bgrx.size(); i += 4) {
            bgrx[i] = f.rgba[i + 2];
            bgrx[i + 1] = f.rgba[i + 1];
            bgrx[i + 2] = f.rgba[i];
            bgrx[i + 3] = 0xa5;
        }
        on_every_forward_path([&] {
            EXPECT_EQ(codec::rgba_to_i420(f).data, want) << "half " << half;
            codec::I420 got;
            codec::bgrx_to_i420(BgrxView{bgrx.data(), std::size_t{w} * 4, w, h}, std::nullopt,
                                codec::CapRect{}, got);
            EXPECT_EQ(got.data, want) << "half " << half << ", captured byte order";
        });
    }
}

TEST(ForwardConversion, FastPathMatchesReferenceOnAnySize) {
    // Widths around the 16- and 32-pixel vector steps, odd sides padded by repeating the last column/row.
    for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1},
                                                                            {2, 2},
                                                                            {15, 3},
                                                                            {16, 2},
                                                                            {17, 5},
                                                                            {31, 4},
                                                                            {32, 2},
                                                                            {33, 7},
                                                                            {48, 3},
                                                                            {63, 2},
                                                                            {64, 5},
                                                                            {65, 3},
                                                                            {127, 2},
                                                                            {128, 3},
                                                                            {129, 4},
                                                                            {191, 5},
                                                                            {500, 1},
                                                                            {1366, 853}}) {
        const RgbaFrame f = noise(w, h, w * 131 + h);
        const std::vector<std::uint8_t> want = reference_i420(f).data, want16 = reference_i420(f, 16).data;
        on_every_forward_path([&] {
            const codec::I420 got = codec::rgba_to_i420(f);
            EXPECT_EQ(got.width, w + (w & 1));
            EXPECT_EQ(got.height, h + (h & 1));
            EXPECT_EQ(got.data, want) << w << "x" << h;
            const codec::I420 big = codec::rgba_to_i420(f, 16);
            EXPECT_EQ(big.width, std::max(w + (w & 1), 16u));
            EXPECT_EQ(big.height, std::max(h + (h & 1), 16u));
            EXPECT_EQ(big.data, want16) << w << "x" << h << " padded to 16";
        });
    }
}

// ---- backward conversion -----------------------------------------------------------------------------

TEST(BackwardConversion, HandComputedSamples) {
    struct Case {
        std::uint8_t y, u, v;
        Rgb want;
    };
    for (const Case& c : {
             Case{235, 128, 128, {255, 255, 255}},
             Case{16, 128, 128, {0, 0, 0}},
             Case{126, 128, 128, {128, 128, 128}}, // 128.08 truncated
             Case{81, 90, 240, {254, 0, 0}},       // 254.44 truncated, -0.48 and -0.97 clamped
             Case{0, 0, 0, {0, 135, 0}},           // -18.6 - 0.39*-128 - 0.81*-128 = 135.3
             Case{255, 255, 255, {255, 125, 255}},
         }) {
        EXPECT_EQ(codec::rgb_from_yuv(c.y, c.u, c.v), c.want)
            << int(c.y) << "," << int(c.u) << "," << int(c.v);
    }
}

TEST(BackwardConversion, FastPathMatchesReferenceOnEveryInput) {
    // One 512x128 picture per V value: U runs along the 256 block columns, the four luma samples of the
    // 64 block rows run through all 256 Y values.
    std::vector<std::uint8_t> ys(512 * 128), us(256 * 64), vs(256 * 64);
    for (std::uint32_t y = 0; y < 128; ++y)
        for (std::uint32_t x = 0; x < 512; ++x)
            ys[y * 512 + x] = std::uint8_t((y / 2) * 4 + (y % 2) * 2 + (x % 2));
    for (std::uint32_t by = 0; by < 64; ++by)
        for (std::uint32_t bx = 0; bx < 256; ++bx)
            us[by * 256 + bx] = std::uint8_t(bx);
    for (int v = 0; v < 256; ++v) {
        std::fill(vs.begin(), vs.end(), std::uint8_t(v));
        const RgbaFrame f = codec::i420_to_rgba({ys.data(), us.data(), vs.data(), 512, 256, 512, 128});
        long bad = 0;
        for (std::uint32_t y = 0; y < 128; ++y)
            for (std::uint32_t x = 0; x < 512; ++x) {
                const Rgb want = codec::rgb_from_yuv(ys[y * 512 + x], std::uint8_t(x / 2), std::uint8_t(v));
                const auto* p = px(f, x, y);
                bad += Rgb{p[0], p[1], p[2]} != want || p[3] != 255;
            }
        ASSERT_EQ(bad, 0) << "V " << v;
    }
}

TEST(BackwardConversion, OddSizesFillEveryPixelFromStrides) {
    for (auto [w, h] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 3}, {1365, 768}, {1280, 1023}, {9, 1}}) {
        // Strides wider than the picture, filled with a value that must never show up.
        const std::uint32_t ys = w + 13, cs = (w + 1) / 2 + 5, ch = (h + 1) / 2;
        std::vector<std::uint8_t> yp(std::size_t{ys} * h, 255), up(std::size_t{cs} * ch, 0),
            vp(std::size_t{cs} * ch, 0);
        std::mt19937 rng(w);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                yp[y * ys + x] = std::uint8_t(16 + rng() % 220);
        for (std::uint32_t y = 0; y < ch; ++y)
            for (std::uint32_t x = 0; x < (w + 1) / 2; ++x) {
                up[y * cs + x] = std::uint8_t(16 + rng() % 225);
                vp[y * cs + x] = std::uint8_t(16 + rng() % 225);
            }
        const RgbaFrame f = codec::i420_to_rgba({yp.data(), up.data(), vp.data(), ys, cs, w, h});
        ASSERT_EQ(f.rgba.size(), std::size_t{w} * h * 4);
        long bad = 0;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const Rgb want =
                    codec::rgb_from_yuv(yp[y * ys + x], up[(y / 2) * cs + x / 2], vp[(y / 2) * cs + x / 2]);
                const auto* p = px(f, x, y);
                bad += Rgb{p[0], p[1], p[2]} != want || p[3] != 255;
            }
        EXPECT_EQ(bad, 0) << w << "x" << h;
    }
}

// A filter's sums of samples in the planes convert by the same formula: a sum that is a whole sample
// gives exactly that sample's colour, for every sample, and the wide path gives what the plain one
// (a single pixel) gives between samples too.
TEST(BackwardConversion, FilteredSumsConvertByTheSameFormula) {
    constexpr std::int32_t one = 1 << codec::FILTERED_BITS;
    const auto word = [](Rgb c) { return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b; };
    std::vector<std::int32_t> ys(65536), us(65536), vs(65536);
    std::vector<std::uint32_t> got(65536);
    for (int v = 0; v < 256; ++v) {
        for (std::size_t i = 0; i < ys.size(); ++i) {
            ys[i] = static_cast<std::int32_t>(i & 255) * one;
            us[i] = static_cast<std::int32_t>(i >> 8) * one;
            vs[i] = v * one;
        }
        codec::xrgb_from_filtered(ys.data(), us.data(), vs.data(), 65536, got.data());
        long bad = 0;
        for (std::size_t i = 0; i < ys.size(); ++i)
            bad += got[i] !=
                   word(codec::rgb_from_yuv(std::uint8_t(i & 255), std::uint8_t(i >> 8), std::uint8_t(v)));
        ASSERT_EQ(bad, 0) << "V " << v;
    }
    std::mt19937 rng(5);
    constexpr std::uint32_t N = 1003;
    for (std::uint32_t i = 0; i < N; ++i) {
        ys[i] = static_cast<std::int32_t>(rng() % (255u * one + 1));
        us[i] = static_cast<std::int32_t>(rng() % (255u * one + 1));
        vs[i] = static_cast<std::int32_t>(rng() % (255u * one + 1));
    }
    codec::xrgb_from_filtered(ys.data(), us.data(), vs.data(), N, got.data());
    for (std::uint32_t i = 0; i < N; ++i) {
        std::uint32_t alone = 1;
        codec::xrgb_from_filtered(&ys[i], &us[i], &vs[i], 1, &alone);
        ASSERT_EQ(got[i], alone) << i << ": " << ys[i] << " " << us[i] << " " << vs[i];
    }
}

// ---- downscale
// ---- downscale
// ---------------------------------------------------------------------------------------------

TEST(Downscale, SizeTable) {
    struct Case {
        std::uint32_t w, h, max, want_w, want_h;
    };
    for (const Case& c :
         {Case{2560, 1440, 1920, 1920, 1080}, Case{1920, 1080, 1920, 1920, 1080},
          Case{1366, 768, 1920, 1366, 768}, Case{1000, 1, 500, 500, 1}, Case{3840, 2160, 0, 3840, 2160},
          Case{1680, 1050, 1366, 1366, 853}, Case{4000, 3, 1000, 1000, 1}}) {
        const RgbaFrame out = codec::downscale(solid(c.w, c.h, 1, 2, 3), c.max);
        EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h << "@" << c.max;
        EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h << "@" << c.max;
        EXPECT_EQ(out.rgba.size(), std::size_t{out.width} * out.height * 4);
    }
}

TEST(Downscale, KeepsFlatColourAndEdges) {
    // Flat areas stay exactly their colour; an edge stays where it was, softened by at most the filter.
    RgbaFrame f = solid(2560, 1440, 200, 10, 60);
    for (std::uint32_t y = 0; y < 1440; ++y)
        for (std::uint32_t x = 1280; x < 2560; ++x) {
            auto* p = f.rgba.data() + (std::size_t{y} * 2560 + x) * 4;
            p[0] = 0;
            p[1] = 250;
            p[2] = 30;
        }
    const RgbaFrame out = codec::downscale(std::move(f), 1920);
    for (std::uint32_t y : {0u, 540u, 1079u}) {
        const auto* l = px(out, 100, y);
        EXPECT_EQ((Rgb{l[0], l[1], l[2]}), (Rgb{200, 10, 60}));
        EXPECT_EQ(l[3], 255);
        const auto* r = px(out, 1900, y);
        EXPECT_EQ((Rgb{r[0], r[1], r[2]}), (Rgb{0, 250, 30}));
        EXPECT_EQ(px(out, 957, y)[0], 200);
        EXPECT_EQ(px(out, 962, y)[0], 0);
    }
}

TEST(Downscale, MatchesPlainTriangleFilter) {
    // The separable triangle filter in double precision, one channel at a time.
    auto taps = [](std::uint32_t in, std::uint32_t out, std::uint32_t i) {
        std::vector<std::pair<std::uint32_t, double>> t;
        const double scale = double(in) / out, radius = std::max(1.0, scale), center = (i + 0.5) * scale;
        double sum = 0;
        for (std::uint32_t j = 0; j < in; ++j) {
            const double w = 1.0 - std::abs((j + 0.5 - center) / radius);
            if (w > 0) {
                t.emplace_back(j, w);
                sum += w;
            }
        }
        for (auto& [j, w] : t)
            w /= sum;
        return t;
    };
    for (auto [w, h, max] :
         {std::tuple{257u, 131u, 100u}, std::tuple{1920u, 1080u, 1280u}, std::tuple{33u, 7u, 32u}}) {
        const RgbaFrame src = noise(w, h, w);
        const RgbaFrame got = codec::downscale(src, max);
        int worst = 0;
        for (std::uint32_t y = 0; y < got.height; y += (got.height > 100 ? 7 : 1))
            for (std::uint32_t x = 0; x < got.width; x += (got.width > 100 ? 5 : 1))
                for (int c = 0; c < 4; ++c) {
                    double v = 0;
                    for (auto [sy, wy] : taps(h, got.height, y))
                        for (auto [sx, wx] : taps(w, got.width, x))
                            v += wy * wx * px(src, sx, sy)[c];
                    worst = std::max(worst, std::abs(int(std::lround(v)) - int(px(got, x, y)[c])));
                }
        EXPECT_LE(worst, 2) << w << "x" << h << "@" << max;
    }
}

// ---- cursor
// ------------------------------------------------------------------------------------------------

int changed(const RgbaFrame& a, const RgbaFrame& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4)
        n += std::memcmp(&a.rgba[i], &b.rgba[i], 4) != 0;
    return n;
}

TEST(Cursor, PlacementTable) {
    constexpr int kArrowCells = 112; // non-transparent cells of the arrow
    struct Case {
        const char* name;
        std::optional<codec::Pointer> pointer;
        codec::CapRect cap;
        std::uint32_t w, h;
        int want_changed;
        std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>> probes; // x, y, grey value
    };
    const std::vector<Case> cases = {
        {"whole",
         codec::Pointer{10, 10},
         {0, 0, 100, 100},
         100,
         100,
         kArrowCells,
         {{10, 10, 0}, {11, 12, 255}, {20, 20, 0}}},
        // 5 px left of the area: columns 5..11 of the arrow land on columns 0..6.
        {"left_5", codec::Pointer{-5, 10}, {0, 0, 100, 100}, 100, 100, -1, {{0, 21, 255}, {6, 21, 0}}},
        {"left_11", codec::Pointer{-11, 10}, {0, 0, 100, 100}, 100, 100, 1, {{0, 21, 0}}},
        {"left_12", codec::Pointer{-12, 10}, {0, 0, 100, 100}, 100, 100, 0, {}},
        {"above_18", codec::Pointer{10, -18}, {0, 0, 100, 100}, 100, 100, 2, {{16, 0, 0}, {17, 0, 0}}},
        {"above_19", codec::Pointer{10, -19}, {0, 0, 100, 100}, 100, 100, 0, {}},
        {"right_edge", codec::Pointer{100, 10}, {0, 0, 100, 100}, 100, 100, 0, {}},
        {"hidden", std::nullopt, {0, 0, 100, 100}, 100, 100, 0, {}},
        {"cap_empty", codec::Pointer{10, 10}, {0, 0, 0, 0}, 100, 100, 0, {}},
        // Second monitor at x 1920 captured at 1920x1080, picture scaled to 960x540.
        {"scaled",
         codec::Pointer{1920 + 1000, 500},
         {1920, 0, 1920, 1080},
         960,
         540,
         kArrowCells,
         {{500, 250, 0}}},
    };
    for (const auto& c : cases) {
        const RgbaFrame before = solid(c.w, c.h, 90, 90, 90);
        RgbaFrame f = before;
        codec::draw_cursor(f, c.pointer, c.cap);
        if (c.want_changed >= 0) {
            EXPECT_EQ(changed(before, f), c.want_changed) << c.name;
        }
        for (auto [x, y, grey] : c.probes) {
            const auto* p = px(f, x, y);
            EXPECT_EQ((Rgb{p[0], p[1], p[2]}), (Rgb{grey, grey, grey})) << c.name << " at " << x << "," << y;
            EXPECT_EQ(p[3], 255);
        }
    }
}

} // namespace

namespace {

// A captured picture as the screen leaves it: B,G,R,pad with a pad byte of its own and rows wider
// than the picture.
struct Captured {
    std::vector<std::uint8_t> bytes;
    BgrxView view;
};
// `offset` bytes before the first pixel leave every load unaligned.
Captured captured(std::uint32_t w, std::uint32_t h, unsigned seed, std::size_t pad = 12,
                  std::size_t offset = 0) {
    std::mt19937 rng(seed);
    Captured c;
    const std::size_t stride = std::size_t{w} * 4 + pad;
    c.bytes.resize(stride * h + offset);
    for (auto& b : c.bytes)
        b = static_cast<std::uint8_t>(rng());
    c.view = BgrxView{c.bytes.data() + offset, stride, w, h};
    return c;
}

// What the encoder thread made of such a picture before: RGBA with alpha 255, the cursor, I420.
codec::I420 through_rgba(const BgrxView& v, std::optional<codec::Pointer> p, const codec::CapRect& cap,
                         std::uint32_t min_side) {
    RgbaFrame f{std::vector<std::uint8_t>(std::size_t{v.width} * v.height * 4), v.width, v.height};
    for (std::uint32_t y = 0; y < v.height; ++y)
        for (std::uint32_t x = 0; x < v.width; ++x) {
            const std::uint8_t* s = v.data + y * v.stride + 4 * x;
            std::uint8_t* o = f.rgba.data() + (std::size_t{y} * v.width + x) * 4;
            o[0] = s[2];
            o[1] = s[1];
            o[2] = s[0];
            o[3] = 255;
        }
    codec::draw_cursor(f, p, cap);
    return codec::rgba_to_i420(f, min_side);
}

} // namespace

// Straight from the capture to I420 gives the very bytes of the conversion through RGBA, the cursor
// included wherever it lands: inside, cut at every edge, over the padding of odd sides and short
// pictures, hidden, or with no capture rectangle.
TEST(ForwardConversion, CaptureStraightToI420EqualsTheWayThroughRgba) {
    struct Case {
        const char* name;
        std::uint32_t w, h, min_side;
        std::optional<codec::Pointer> pointer;
        codec::CapRect cap;
    };
    const codec::CapRect full{0, 0, 1920, 1080};
    const Case cases[] = {
        {"1080p, pointer inside", 1920, 1080, 16, codec::Pointer{700, 301}, full},
        {"1080p, pointer at the top-left corner, cut", 1920, 1080, 16, codec::Pointer{-5, -7}, full},
        {"1080p, pointer at the bottom-right corner", 1920, 1080, 16, codec::Pointer{1915, 1075}, full},
        {"odd sides, pointer over the last row and column", 1365, 767, 16, codec::Pointer{1360, 760},
         codec::CapRect{0, 0, 1365, 767}},
        {"odd sides, pointer at an odd row", 101, 55, 16, codec::Pointer{40, 7},
         codec::CapRect{0, 0, 101, 55}},
        {"shorter than the least side", 9, 5, 16, codec::Pointer{3, 2}, codec::CapRect{0, 0, 9, 5}},
        {"second monitor's rectangle, pointer on it", 640, 360, 0, codec::Pointer{1950, 40},
         codec::CapRect{1920, 0, 640, 360}},
        {"pointer off the picture", 640, 360, 0, codec::Pointer{-40, 10}, codec::CapRect{0, 0, 640, 360}},
        {"hidden pointer", 640, 360, 0, std::nullopt, codec::CapRect{0, 0, 640, 360}},
        {"no capture rectangle yet", 640, 360, 0, codec::Pointer{10, 10}, codec::CapRect{}},
    };
    unsigned seed = 11;
    codec::I420 got;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Captured src = captured(c.w, c.h, seed++);
        codec::bgrx_to_i420(src.view, c.pointer, c.cap, got, c.min_side);
        const codec::I420 want = through_rgba(src.view, c.pointer, c.cap, c.min_side);
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        EXPECT_TRUE(got.data == want.data);
    }
}

// The same on every vector path, for widths on either side of each vector step, rows wider than the
// picture by odd amounts and pictures starting at unaligned addresses, against the per-sample formulas
// applied to the picture with the arrow drawn in.
TEST(ForwardConversion, CaptureStraightToI420MatchesReferenceOnEveryPath) {
    struct Case {
        std::uint32_t w, h;
        std::size_t pad, offset;
    };
    const Case cases[] = {{1, 1, 0, 0},    {3, 2, 4, 1},     {31, 5, 0, 3},  {63, 7, 8, 2},
                          {64, 4, 0, 0},   {65, 9, 20, 1},   {127, 3, 4, 0}, {128, 21, 60, 3},
                          {129, 20, 0, 2}, {193, 19, 12, 1}, {255, 6, 4, 0}, {640, 33, 0, 0},
                          {1921, 23, 8, 3}};
    unsigned seed = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " +" + std::to_string(c.pad) + " @" +
                     std::to_string(c.offset));
        const Captured src = captured(c.w, c.h, seed, c.pad, c.offset);
        const codec::CapRect cap{0, 0, std::int32_t(c.w), std::int32_t(c.h)};
        const codec::Pointer pointer{std::int32_t(seed * 37 % c.w), std::int32_t(seed * 11 % c.h)};
        ++seed;
        RgbaFrame f{std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 4), c.w, c.h};
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x) {
                const std::uint8_t* s = src.view.data + y * src.view.stride + 4 * x;
                std::uint8_t* o = f.rgba.data() + (std::size_t{y} * c.w + x) * 4;
                o[0] = s[2];
                o[1] = s[1];
                o[2] = s[0];
                o[3] = 255;
            }
        const std::vector<std::uint8_t> plain = reference_i420(f, 16).data;
        codec::draw_cursor(f, pointer, cap);
        const std::vector<std::uint8_t> drawn = reference_i420(f, 16).data;
        on_every_forward_path([&] {
            codec::I420 got;
            codec::bgrx_to_i420(src.view, std::nullopt, cap, got, 16);
            EXPECT_TRUE(got.data == plain) << "without the pointer";
            codec::bgrx_to_i420(src.view, pointer, cap, got, 16);
            EXPECT_TRUE(got.data == drawn) << "with the pointer at " << pointer.x << "," << pointer.y;
        });
    }
}
