// Drawing the frame slot and the scaling under it, as pure functions of the pictures.
#include "view/draw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "media/codec.hpp"
#include "media/codec_prepare.hpp"
#include "support/pictures.hpp"
#include "support/reference_picture.hpp"
#include "support/scenes.hpp"

namespace {

TEST(ViewerDraw, SlotStatesTable) {
    constexpr std::uint32_t W = 64, H = 36;
    const std::uint32_t untouched = 0xdeadbe;
    struct Case {
        const char* name;
        std::optional<RgbaFrame> frame;
        std::uint32_t want; // every pixel
    };
    RgbaFrame shrt = testpic::solid(8, 8, 1, 2, 3);
    shrt.rgba.resize(shrt.rgba.size() - 1);
    RgbaFrame overflow; // 4*W*H overflows 32 bits; the buffer is short
    overflow.width = 70000;
    overflow.height = 70000;
    overflow.rgba.resize(16);
    const Case cases[] = {
        {"empty slot: fill colour", std::nullopt, viewer::FILL_XRGB},
        {"zero-size picture: black", RgbaFrame{{}, 0, 0}, 0},
        {"short buffer: unchanged", shrt, untouched},
        {"size overflowing 32 bits: unchanged", overflow, untouched},
        {"solid picture: alpha dropped", testpic::solid(10, 10, 200, 100, 50),
         (200u << 16) | (100u << 8) | 50u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSlot slot;
        if (c.frame) slot.store(*c.frame);
        std::vector<std::uint32_t> buf(W * H, untouched);
        viewer::draw_slot(slot, buf.data(), W, W, H);
        for (auto px : buf)
            ASSERT_EQ(px, c.want);
    }
}

TEST(ViewerDraw, ScalesToExactlyTheClientAreaWithoutBorders) {
    // Left half red, right half blue, 1920x1080 into 1280x720 (and a 4:3 picture stretched the same way).
    for (auto [sw, sh] : {std::pair{1920u, 1080u}, std::pair{1024u, 768u}}) {
        RgbaFrame f = testpic::solid(sw, sh, 0, 0, 255);
        for (std::uint32_t y = 0; y < sh; ++y)
            for (std::uint32_t x = 0; x < sw / 2; ++x) {
                f.rgba[(y * sw + x) * 4] = 255;
                f.rgba[(y * sw + x) * 4 + 2] = 0;
            }
        FrameSlot slot;
        slot.store(f);
        const std::uint32_t w = 1280, h = 720, pitch = 1300;
        std::vector<std::uint32_t> buf(pitch * h, 0x123456);
        viewer::draw_slot(slot, buf.data(), pitch, w, h);
        for (std::uint32_t y : {0u, 360u, 719u}) {
            EXPECT_EQ(buf[y * pitch + 0], 0xff0000u);
            EXPECT_EQ(buf[y * pitch + 600], 0xff0000u);
            EXPECT_EQ(buf[y * pitch + 700], 0x0000ffu);
            EXPECT_EQ(buf[y * pitch + 1279], 0x0000ffu);
            EXPECT_EQ(buf[y * pitch + 1280], 0x123456u) << "nothing beyond the row is written";
            // The seam is blended, not a hard jump: the filter averages when shrinking.
            const std::uint32_t seam = buf[y * pitch + 640];
            EXPECT_GT(seam >> 16, 0u);
            EXPECT_GT(seam & 0xff, 0u);
        }
    }
}

TEST(ViewerDraw, IdentitySizeKeepsEveryPixelAndShrinkingAverages) {
    RgbaFrame f = testpic::solid(4, 2, 0, 0, 0);
    for (std::size_t i = 0; i < 8; ++i)
        f.rgba[i * 4] = static_cast<std::uint8_t>(i * 30);
    std::vector<std::uint32_t> out(8);
    viewer::resize_to_xrgb(f.rgba.data(), 4, 2, out.data(), 4, 4, 2);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(out[i], static_cast<std::uint32_t>(i * 30) << 16);

    // A checkerboard shrunk by 4 is a uniform grey: every source pixel counts.
    RgbaFrame board = testpic::solid(64, 64, 0, 0, 0);
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            if ((x + y) % 2) board.rgba[(y * 64 + x) * 4 + 1] = 200;
    std::vector<std::uint32_t> small(16 * 16);
    viewer::resize_to_xrgb(board.rgba.data(), 64, 64, small.data(), 16, 16, 16);
    for (auto px : small) {
        const int g = static_cast<int>((px >> 8) & 0xff);
        EXPECT_NEAR(g, 100, 8);
    }
}

TEST(ViewerDraw, AKeptScalerMatchesAFreshOneAcrossSizeAndPictureChanges) {
    // One scaler through the sizes a window goes through: a new picture at the same sizes (also one
    // short enough for every row to stay held), a resized client area, a host that changes resolution,
    // a return to the first sizes, same-size and enlarging.
    struct Step {
        std::uint32_t sw, sh, dw, dh;
        std::uint8_t seed;
    };
    const Step steps[] = {
        {192, 108, 128, 72, 1}, {192, 108, 128, 72, 2}, {192, 108, 100, 90, 2}, {160, 120, 100, 90, 3},
        {192, 108, 128, 72, 4}, {128, 72, 128, 72, 5},  {37, 21, 128, 72, 6},   {1, 1, 3, 5, 7},
        {300, 2, 3, 1, 8},      {40, 3, 20, 2, 9},      {40, 3, 20, 2, 10},
    };
    viewer::Scaler kept;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message()
                     << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " #" << int{s.seed});
        RgbaFrame f = testpic::solid(s.sw, s.sh, 0, 0, 0);
        for (std::size_t i = 0; i < f.rgba.size(); ++i)
            f.rgba[i] = static_cast<std::uint8_t>((i * 2654435761u >> 7) + s.seed * 37u);
        std::vector<std::uint32_t> got(s.dw * s.dh, 1), want(s.dw * s.dh, 2);
        kept.resize_to_xrgb(f.rgba.data(), s.sw, s.sh, got.data(), s.dw, s.dw, s.dh);
        viewer::resize_to_xrgb(f.rgba.data(), s.sw, s.sh, want.data(), s.dw, s.dw, s.dh);
        const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first;
        ASSERT_TRUE(at == got.end()) << "first difference at pixel " << (at - got.begin());
    }
}

TEST(ViewerDraw, TheFixedPointScalerStaysWithinOneOfTheFloatScalerItReplaced) {
    // Desktop scenes run through the host's and controller's colour conversions, noise, and a hard
    // black and white checkerboard (the worst case for rounding), through the sizes a window takes:
    // the default client area, other window sizes, enlarging, strong shrinking and tiny pictures.
    const auto desktop = [](std::uint32_t w, std::uint32_t h) {
        RgbaFrame f = scenes::frame(scenes::Scene::MovingWindow, w, h, 7);
        const codec::I420 yuv = codec::rgba_to_i420(f);
        return codec::i420_to_rgba({yuv.y(), yuv.u(), yuv.v(), yuv.width, yuv.width / 2, w, h});
    };
    const auto noise = [](std::uint32_t w, std::uint32_t h) {
        RgbaFrame f = testpic::solid(w, h, 0, 0, 0);
        for (std::size_t i = 0; i < f.rgba.size(); ++i)
            f.rgba[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
        return f;
    };
    const auto board = [](std::uint32_t w, std::uint32_t h) {
        RgbaFrame f = testpic::solid(w, h, 0, 0, 0);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                if ((x / 3 + y) % 2) std::fill_n(f.rgba.data() + (std::size_t{y} * w + x) * 4, 3, 255);
        return f;
    };
    struct Case {
        const char* name;
        RgbaFrame pic;
        std::uint32_t dw, dh;
    };
    const Case cases[] = {
        {"desktop 1080p into the default area", desktop(1920, 1080), 1280, 720},
        {"desktop 1080p into 1600x900", desktop(1920, 1080), 1600, 900},
        {"desktop 1080p into 1366x768", desktop(1920, 1080), 1366, 768},
        {"desktop 720p enlarged to 1080p", desktop(1280, 720), 1920, 1080},
        {"desktop 1024x768 stretched", desktop(1024, 768), 1280, 720},
        {"desktop 1080p shrunk 30 times", desktop(1920, 1080), 64, 36},
        {"noise 1080p into a minimised window", noise(1920, 1080), 1, 1},
        {"noise 1080p shrunk 100 times", noise(1920, 1080), 19, 11},
        {"noise 1080p into the default area", noise(1920, 1080), 1280, 720},
        {"noise, odd sizes", noise(333, 197), 101, 250},
        {"checkerboard shrunk", board(640, 360), 427, 240},
        {"checkerboard enlarged", board(64, 36), 301, 173},
        {"one pixel enlarged", noise(1, 1), 3, 5},
        {"wide strip", noise(300, 2), 3, 1},
        {"one column", noise(1, 50), 7, 20},
        {"flat grey shrunk to a few pixels", testpic::solid(1920, 1080, 200, 100, 37), 4, 3},
    };
    viewer::Scaler scaler;
    reference::FloatScaler old;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = std::size_t{c.dw} * c.dh;
        std::vector<std::uint32_t> got(n), want(n);
        scaler.resize_to_xrgb(c.pic.rgba.data(), c.pic.width, c.pic.height, got.data(), c.dw, c.dw, c.dh);
        old.resize_to_xrgb(c.pic.rgba.data(), c.pic.width, c.pic.height, want.data(), c.dw, c.dw, c.dh);
        int worst = 0;
        std::size_t same = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(got[i] >> 24, 0u) << "pixel " << i;
            same += got[i] == want[i];
            for (int shift : {0, 8, 16}) {
                const int d = std::abs(static_cast<int>((got[i] >> shift) & 0xff) -
                                       static_cast<int>((want[i] >> shift) & 0xff));
                if (d > worst) {
                    worst = d;
                    ASSERT_LE(worst, 1)
                        << "pixel " << i << ": " << std::hex << got[i] << " instead of " << want[i];
                }
            }
        }
        // Most pixels are exactly the same; the rest differ where the exact value sits near a half.
        if (n >= 1000) {
            EXPECT_GT(same, n * 9 / 10) << same << " of " << n;
        }
    }
}

} // namespace

namespace {

YuvFrame random_planes(std::uint32_t w, std::uint32_t h, unsigned seed) {
    YuvFrame p;
    p.width = w;
    p.height = h;
    p.data.resize(p.bytes());
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : p.data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return p;
}

// Whether every pixel of the planes converts without clamping a channel.
bool in_gamut(const YuvFrame& p) {
    const codec::PlanesView v = FrameSlot::view(p);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const double l = 1.164384 * (v.y[y * v.y_stride + x] - 16);
            const double cb = v.u[(y / 2) * v.uv_stride + x / 2] - 128,
                         cr = v.v[(y / 2) * v.uv_stride + x / 2] - 128;
            for (double c : {l + 1.596027 * cr, l - 0.391762 * cb - 0.812968 * cr, l + 2.017232 * cb})
                if (c < 0 || c > 255) return false;
        }
    return true;
}

// A desktop picture's planes as the host's conversion makes them, its colours toned down so that
// its 2x2 blocks' shared chroma puts none out of gamut; odd sides keep the chroma the conversion's
// padding gave them.
YuvFrame desktop_planes(std::uint32_t w, std::uint32_t h) {
    RgbaFrame f = scenes::frame(scenes::Scene::MovingWindow, w, h, 3);
    for (std::uint8_t& b : f.rgba)
        b = static_cast<std::uint8_t>(64 + b / 2);
    const codec::I420 yuv = codec::rgba_to_i420(f);
    YuvFrame p;
    p.width = w;
    p.height = h;
    p.data.resize(p.bytes());
    for (std::uint32_t r = 0; r < h; ++r)
        std::memcpy(p.data.data() + std::size_t{r} * w, yuv.y() + std::size_t{r} * yuv.width, w);
    const std::size_t cw = p.chroma_width(), plane = cw * p.chroma_height();
    std::uint8_t* u = p.data.data() + std::size_t{w} * h;
    for (std::uint32_t r = 0; r < p.chroma_height(); ++r) {
        std::memcpy(u + r * cw, yuv.u() + r * (yuv.width / 2), cw);
        std::memcpy(u + plane + r * cw, yuv.v() + r * (yuv.width / 2), cw);
    }
    return p;
}

// A typing scene through the real encoder and decoder, as the viewer gets it.
YuvFrame decoded_planes(std::uint32_t w, std::uint32_t h) {
    YuvFrame p;
    auto enc = codec::build_encoder(8'000'000, 30);
    auto dec = codec::H264Decoder::create();
    if (!enc || !dec) return p;
    const auto unit = enc->encode(scenes::frame(scenes::Scene::Typing, w, h, 4));
    if (unit && unit->size() > 1) (void)decode_h264(*dec, std::span<const std::uint8_t>(*unit).subspan(1), p);
    return p;
}

} // namespace

// A planar picture is scaled in its planes and converted at the window's size: each channel within 1
// of converting the whole picture and scaling that, where no colour clamps, and most pixels the same;
// at its own size exactly that. A decoded desktop (colour edges clamp) and random planes (every
// colour the conversion clamps) only draw; the sizes hold odd sides, an odd window, enlarging, taps
// past the wide pass's window, strong shrinking and one axis.
TEST(ViewerDraw, APlanarPictureDrawsAsItsRgbaConversionWithinTheRounding) {
    struct Case {
        const char* name;
        YuvFrame planes;
        std::uint32_t dw, dh;
        bool in_gamut;
    };
    const YuvFrame desktop = desktop_planes(1920, 1080);
    const YuvFrame decoded = decoded_planes(1920, 1080);
    ASSERT_EQ(decoded.width, 1920u);
    const Case cases[] = {
        {"desktop 1080p into the default area", desktop, 1280, 720, true},
        {"desktop 1080p into an odd window", desktop, 1279, 719, true},
        {"decoded 1080p into the default area", decoded, 1280, 720, false},
        {"odd picture", desktop_planes(1365, 767), 1280, 720, true},
        {"small picture enlarged", desktop_planes(338, 202), 1280, 720, true},
        {"1440p halved", desktop_planes(2560, 1440), 1280, 720, true},
        {"shrunk 6 times", desktop, 320, 180, true},
        {"one axis only", desktop, 1920, 540, true},
        {"tiny picture enlarged", desktop_planes(13, 5), 64, 36, true},
        {"tiny picture shrunk", desktop_planes(13, 5), 4, 3, true},
        {"own size", desktop_planes(1280, 720), 1280, 720, true},
        {"random planes", random_planes(1920, 1080, 1), 1280, 720, false},
        {"random planes enlarged", random_planes(3, 1, 2), 64, 36, false},
        {"random planes at their own odd size", random_planes(13, 5, 3), 13, 5, false},
    };
    viewer::Scaler kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSlot rgba_slot;
        rgba_slot.store(codec::i420_to_rgba(FrameSlot::view(c.planes)));
        FrameSlot planar_slot(true);
        (void)planar_slot.exchange(YuvFrame(c.planes));
        const std::size_t n = std::size_t{c.dw} * c.dh;
        std::vector<std::uint32_t> want(n), got(n, 1), again(n, 2);
        viewer::draw_slot(rgba_slot, kept, want.data(), c.dw, c.dw, c.dh);
        viewer::draw_slot(planar_slot, got.data(), c.dw, c.dw, c.dh);
        viewer::draw_slot(planar_slot, kept, again.data(), c.dw, c.dw, c.dh);
        EXPECT_TRUE(got == again) << "a kept scaler, its tables made for other sizes before";
        if (c.planes.width == c.dw && c.planes.height == c.dh) {
            EXPECT_TRUE(got == want);
        }
        if (c.in_gamut) {
            ASSERT_TRUE(in_gamut(c.planes));
            std::size_t same = 0;
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(got[i] >> 24, 0u) << "pixel " << i;
                same += got[i] == want[i];
                for (int shift : {0, 8, 16})
                    ASSERT_LE(std::abs(static_cast<int>((got[i] >> shift) & 0xff) -
                                       static_cast<int>((want[i] >> shift) & 0xff)),
                              1)
                        << "pixel " << i << ": " << std::hex << got[i] << " instead of " << want[i];
            }
            // The rest differ where the exact value sits near a whole step.
            if (n >= 1000) {
                EXPECT_GT(same, n * 85 / 100) << same << " of " << n;
            }
        }
        // A reader of the RGBA form gets the conversion.
        const auto snap = planar_slot.snapshot();
        ASSERT_TRUE(snap.has_value());
        EXPECT_TRUE(snap->rgba == rgba_slot.snapshot()->rgba);
    }
}

// The slot counts changes of its content: a planar picture equal to the one it replaces is none.
TEST(ViewerDraw, ARepeatedPlanarPictureIsNoChange) {
    FrameSlot slot(true);
    auto changes = [&] {
        return slot.read_stored([](const RgbaFrame*, const YuvFrame*, std::uint64_t n) { return n; });
    };
    const YuvFrame a = random_planes(64, 36, 7), b = random_planes(64, 36, 8);
    (void)slot.exchange(YuvFrame(a));
    const std::uint64_t first = changes();
    EXPECT_GT(first, 0u);
    (void)slot.exchange(YuvFrame(a));
    EXPECT_EQ(changes(), first) << "the same picture again";
    (void)slot.exchange(YuvFrame(b));
    EXPECT_EQ(changes(), first + 1);
    slot.store(testpic::solid(4, 4, 1, 2, 3));
    EXPECT_EQ(changes(), first + 2) << "an RGBA picture";
    std::vector<std::uint32_t> px(16);
    EXPECT_EQ(viewer::draw_slot(slot, *std::make_unique<viewer::Scaler>(), px.data(), 4, 4, 4), first + 2);
}
