#include "media/codec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/scenes.hpp"

namespace {

using scenes::Scene;

// NAL unit types of an Annex-B payload (after the tag byte).
std::vector<int> nal_types(const EncodedFrame& unit) {
    std::vector<int> t;
    for (std::size_t i = 1; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            t.push_back(unit[i + 3] & 0x1f);
            i += 2;
        }
    }
    return t;
}

bool has_nal(const EncodedFrame& unit, int type) {
    const auto t = nal_types(unit);
    return std::find(t.begin(), t.end(), type) != t.end();
}

std::span<const std::uint8_t> payload(const EncodedFrame& u) { return std::span<const std::uint8_t>(u).subspan(1); }

codec::H264Encoder encoder(std::uint32_t bitrate = 4'000'000, float fps = 30) {
    auto e = codec::build_encoder(bitrate, fps);
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
}

// PSNR over the part both pictures share (a padded decode is larger than its odd source).
double psnr_common(const RgbaFrame& src, const RgbaFrame& got) {
    RgbaFrame crop{std::vector<std::uint8_t>(src.rgba.size()), src.width, src.height};
    for (std::uint32_t y = 0; y < src.height; ++y)
        std::memcpy(crop.rgba.data() + std::size_t(y) * src.width * 4, got.rgba.data() + std::size_t(y) * got.width * 4,
                    std::size_t(src.width) * 4);
    return scenes::psnr(src, crop);
}

TEST(H264Steps, IdrPeriodTable) {
    struct Case {
        float fps;
        std::uint32_t want;
    };
    for (const Case& c : {Case{25, 50}, Case{15, 30}, Case{1.0f, 2}, Case{0.5f, 2}, Case{1.5f, 3}, Case{30, 60},
                          Case{0, 2}, Case{-3, 2}, Case{std::nanf(""), 2}, Case{INFINITY, 4294967295u}}) {
        EXPECT_EQ(codec::idr_period(c.fps), c.want) << c.fps;
    }
}

TEST(H264Steps, FirstUnitCarriesParameterSetsAndIdr) {
    auto enc = encoder();
    auto unit = enc.encode(scenes::frame(Scene::Typing, 640, 360, 0));
    ASSERT_TRUE(unit.has_value()) << unit.error().chain();
    ASSERT_GT(unit->size(), 5u);
    EXPECT_EQ((*unit)[0], FRAME_TAG_H264);
    EXPECT_EQ(std::vector<std::uint8_t>(unit->begin() + 1, unit->begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    EXPECT_TRUE(has_nal(*unit, 7)) << "SPS";
    EXPECT_TRUE(has_nal(*unit, 8)) << "PPS";
    EXPECT_TRUE(has_nal(*unit, 5)) << "IDR";

    // The next picture is predicted; a forced IDR makes the one after it an IDR again.
    auto p = enc.encode(scenes::frame(Scene::Typing, 640, 360, 1));
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(has_nal(*p, 5));
    enc.force_idr();
    auto i = enc.encode(scenes::frame(Scene::Typing, 640, 360, 2));
    ASSERT_TRUE(i.has_value());
    EXPECT_TRUE(has_nal(*i, 5));
}

TEST(H264Steps, SizeLimits) {
    auto enc = encoder();
    // Over the limit, before the encoder was ever initialised: refused every time.
    for (int k = 0; k < 2; ++k) {
        auto r = enc.encode(scenes::wallpaper(4096, 2160));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    }
    for (auto [w, h] : {std::pair{3840u, 2160u}, std::pair{2160u, 3840u}, std::pair{640u, 480u}}) {
        auto r = enc.encode(scenes::wallpaper(w, h));
        ASSERT_TRUE(r.has_value()) << w << "x" << h << ": " << r.error().chain();
        EXPECT_TRUE(has_nal(*r, 5)) << w << "x" << h;
    }
    EXPECT_FALSE(enc.encode(scenes::wallpaper(2200, 2200)).has_value());
    EXPECT_TRUE(enc.encode(scenes::wallpaper(640, 480)).has_value()) << "a refused size leaves the encoder usable";
}

TEST(H264Steps, SizeChangeRestartsWithIdrOnTheSameInstance) {
    auto enc = encoder();
    ASSERT_TRUE(enc.encode(scenes::frame(Scene::Typing, 320, 240, 0)).has_value());
    auto p = enc.encode(scenes::frame(Scene::Typing, 320, 240, 1));
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(has_nal(*p, 5));
    auto big = enc.encode(scenes::frame(Scene::Typing, 800, 600, 2));
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE(has_nal(*big, 7));
    EXPECT_TRUE(has_nal(*big, 5));

    auto dec = codec::H264Decoder::create();
    ASSERT_TRUE(dec.has_value());
    auto pic = codec::decode_h264(*dec, payload(*big));
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width, 800u);
    EXPECT_EQ(pic->height, 600u);
}

// An unchanged picture named by its content goes without the encoder: skipped macroblocks, or the
// IDR unit it was last sent in. The decoder shows the same pixels, and the encoder's own pictures
// that follow decode as they would without those units.
TEST(H264Steps, UnchangedPicturesAreWrittenWithoutTheEncoder) {
    for (auto [w, h] : {std::pair{640u, 360u}, std::pair{1920u, 1080u}, std::pair{338u, 202u}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        auto enc = encoder(50'000'000); // a rate its control never skips a picture for
        const codec::I420 a =
            codec::rgba_to_i420(scenes::frame(Scene::Typing, w, h, 0), codec::MIN_ENCODED_SIDE);
        const codec::I420 b =
            codec::rgba_to_i420(scenes::frame(Scene::Typing, w, h, 5), codec::MIN_ENCODED_SIDE);
        struct Step {
            const codec::I420* pic;
            std::uint64_t content;
            bool idr;
            enum { Encoded, Skipped, FirstIdrAgain, IdrAgain } want;
        };
        const std::vector<Step> steps = {
            {&a, 1, false, Step::Encoded},      {&a, 1, false, Step::Skipped}, {&a, 1, false, Step::Skipped},
            {&a, 1, true, Step::FirstIdrAgain}, {&a, 1, false, Step::Skipped}, {&b, 2, false, Step::Encoded},
            {&b, 2, false, Step::Skipped},      {&b, 2, true, Step::Encoded},  {&b, 2, false, Step::Skipped},
            {&b, 2, true, Step::IdrAgain},      {&a, 0, false, Step::Encoded}, {&a, 0, false, Step::Encoded},
        };
        auto with = codec::H264Decoder::create(), without = codec::H264Decoder::create();
        ASSERT_TRUE(with.has_value() && without.has_value());
        EncodedFrame first, last_idr;
        YuvFrame shown, plain;
        for (std::size_t n = 0; n < steps.size(); ++n) {
            SCOPED_TRACE(n);
            const Step& s = steps[n];
            if (s.idr) enc.force_idr();
            auto unit = enc.encode_i420(*s.pic, s.content);
            ASSERT_TRUE(unit.has_value()) << unit.error().chain();
            ASSERT_GT(unit->size(), 5u);
            if (n == 0) first = *unit;
            YuvFrame before = shown;
            ASSERT_TRUE(decode_h264(*with, payload(*unit), shown)); // the planar form, found by its argument
            switch (s.want) {
            case Step::Skipped:
                EXPECT_LT(unit->size(), 40u);
                EXPECT_EQ(nal_types(*unit), std::vector<int>{1});
                EXPECT_EQ((*unit)[5] >> 5, 0) << "not a reference picture";
                EXPECT_EQ(shown.data, before.data);
                break;
            case Step::FirstIdrAgain:
                EXPECT_EQ(*unit, first);
                EXPECT_EQ(shown.data, before.data);
                break;
            case Step::IdrAgain:
                EXPECT_EQ(*unit, last_idr);
                EXPECT_EQ(shown.data, before.data);
                break;
            case Step::Encoded:
                ASSERT_TRUE(decode_h264(*without, payload(*unit), plain));
                EXPECT_EQ(shown.data, plain.data);
                if (s.idr) {
                    EXPECT_TRUE(has_nal(*unit, 5));
                    last_idr = *unit;
                }
                break;
            }
        }
    }
}

TEST(H264Steps, RefusesEmptyAndMalformedPictures) {
    auto enc = encoder();
    EXPECT_FALSE(enc.encode(RgbaFrame{}).has_value());
    EXPECT_FALSE(enc.encode(RgbaFrame{{}, 0, 10}).has_value());
    EXPECT_FALSE(enc.encode(RgbaFrame{std::vector<std::uint8_t>(10), 2, 2}).has_value()) << "buffer too short";
    auto r = enc.encode(scenes::wallpaper(64, 64));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(has_nal(*r, 5)) << "nothing reached the encoder before";
}

TEST(H264Steps, OddSizesArePaddedNotCropped) {
    struct Case {
        std::uint32_t w, h, dw, dh;
    };
    // Sides below one macroblock are padded up to 16, which the encoder needs.
    for (const Case& c : {Case{500, 1, 500, 16}, Case{1365, 853, 1366, 854}, Case{3, 3, 16, 16}, Case{1, 1, 16, 16},
                          Case{17, 9, 18, 16}}) {
        auto enc = encoder();
        const RgbaFrame src = scenes::frame(Scene::MovingWindow, c.w, c.h, 3);
        auto unit = enc.encode(src);
        ASSERT_TRUE(unit.has_value()) << c.w << "x" << c.h << ": " << unit.error().chain();
        auto dec = codec::H264Decoder::create();
        ASSERT_TRUE(dec.has_value());
        auto pic = codec::decode_h264(*dec, payload(*unit));
        ASSERT_TRUE(pic.has_value()) << c.w << "x" << c.h;
        EXPECT_EQ(pic->width, c.dw);
        EXPECT_EQ(pic->height, c.dh);
        if (c.w * c.h > 100) {
            EXPECT_GT(psnr_common(src, *pic), 30.0) << c.w << "x" << c.h;
        }
    }
}

TEST(H264Steps, DecodedPicturesAreCloseToTheSource) {
    auto enc = encoder(4'000'000, 30);
    auto dec = codec::H264Decoder::create();
    ASSERT_TRUE(dec.has_value());
    for (Scene s : {Scene::Typing, Scene::Scroll, Scene::MovingWindow}) {
        enc.force_idr();
        for (int n = 0; n < 5; ++n) {
            const RgbaFrame src = scenes::frame(s, 1280, 720, n);
            auto unit = enc.encode(src);
            ASSERT_TRUE(unit.has_value());
            if (unit->size() == 1) continue; // skipped by rate control
            auto pic = codec::decode_h264(*dec, payload(*unit));
            ASSERT_TRUE(pic.has_value()) << int(s) << " " << n;
            EXPECT_GT(scenes::psnr(src, *pic), 32.0) << int(s) << " " << n;
        }
    }
}

TEST(H264Steps, DecoderSurvivesHostileInput) {
    auto enc = encoder();
    auto idr = enc.encode(scenes::frame(Scene::Typing, 320, 240, 0));
    auto p = enc.encode(scenes::frame(Scene::Typing, 320, 240, 9));
    ASSERT_TRUE(idr && p);
    auto dec = codec::H264Decoder::create();
    ASSERT_TRUE(dec.has_value());

    // A predicted picture before any keyframe, garbage, a truncated keyframe: no picture, no crash.
    EXPECT_FALSE(codec::decode_h264(*dec, payload(*p)).has_value());
    std::vector<std::uint8_t> junk(5000);
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = std::uint8_t(i * 7919 >> 3);
    EXPECT_FALSE(codec::decode_h264(*dec, junk).has_value());
    std::vector<std::uint8_t> start_junk = {0, 0, 0, 1, 0x67, 0xff, 0xff, 0xff, 0, 0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_FALSE(codec::decode_h264(*dec, start_junk).has_value());
    EXPECT_FALSE(codec::decode_h264(*dec, payload(*idr).first(payload(*idr).size() / 3)).has_value());

    // The same instance then decodes the real keyframe.
    auto pic = codec::decode_h264(*dec, payload(*idr));
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width, 320u);
}

TEST(H264Steps, DecoderSurvivesMutatedUnits) {
    // Bit flips and cuts in real units: whatever the decoder makes of them, the picture it reports is
    // converted within its own extents, and a clean keyframe decodes afterwards.
    auto enc = encoder();
    std::vector<EncodedFrame> units;
    for (int n = 0; n < 4; ++n) {
        enc.force_idr();
        auto u = enc.encode(scenes::frame(Scene::MovingWindow, 352 + 16 * n, 288, n));
        ASSERT_TRUE(u.has_value());
        units.push_back(std::move(*u));
    }
    auto dec = codec::H264Decoder::create();
    ASSERT_TRUE(dec.has_value());
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::vector<std::uint8_t> m(units[i % 4].begin() + 1, units[i % 4].end());
        for (int f = 0, flips = 1 + int(rng() % 8); f < flips; ++f) m[16 + rng() % (m.size() - 16)] ^= std::uint8_t(1u << (rng() % 8));
        if (i % 3 == 0) m.resize(m.size() * (rng() % 100) / 100);
        if (auto pic = codec::decode_h264(*dec, m)) {
            ASSERT_EQ(pic->rgba.size(), std::size_t(pic->width) * pic->height * 4);
        }
    }
    auto clean = codec::decode_h264(*dec, payload(units[0]));
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(clean->width, 352u);
}

TEST(JpegSteps, EncodeAndDecode) {
    const RgbaFrame src = scenes::frame(Scene::Typing, 333, 201, 0);
    for (int q : {0, 1, 50, 90, 100, 255}) {
        auto unit = codec::encode_jpeg(src, std::uint8_t(q));
        ASSERT_TRUE(unit.has_value()) << q;
        ASSERT_GT(unit->size(), 3u);
        EXPECT_EQ((*unit)[0], FRAME_TAG_JPEG);
        EXPECT_EQ((*unit)[1], 0xff);
        EXPECT_EQ((*unit)[2], 0xd8);
        auto pic = codec::decode_jpeg(payload(*unit));
        ASSERT_TRUE(pic.has_value());
        EXPECT_EQ(pic->width, 333u);
        EXPECT_EQ(pic->height, 201u);
        if (q >= 90) {
            EXPECT_GT(scenes::psnr(src, *pic), 30.0) << q;
        }
        for (std::size_t i = 3; i < pic->rgba.size(); i += 4) ASSERT_EQ(pic->rgba[i], 255);
    }
    // Quality 0 is quality 1, over 100 is 100.
    EXPECT_EQ(*codec::encode_jpeg(src, 0), *codec::encode_jpeg(src, 1));
    EXPECT_EQ(*codec::encode_jpeg(src, 255), *codec::encode_jpeg(src, 100));
    EXPECT_FALSE(codec::encode_jpeg(RgbaFrame{}, 80).has_value());
}

TEST(JpegSteps, DecodeRefusesGarbageAndHugeHeaders) {
    EXPECT_FALSE(codec::decode_jpeg({}).has_value());
    const std::vector<std::uint8_t> junk = {0xff, 0xd8, 0xff, 0xe0, 1, 2, 3};
    EXPECT_FALSE(codec::decode_jpeg(junk).has_value());
    // A valid small image whose frame header claims 60000x60000.
    auto unit = codec::encode_jpeg(scenes::wallpaper(16, 16), 80);
    ASSERT_TRUE(unit.has_value());
    std::vector<std::uint8_t> big(unit->begin() + 1, unit->end());
    for (std::size_t i = 0; i + 8 < big.size(); ++i) {
        if (big[i] == 0xff && big[i + 1] == 0xc0) { // SOF0: length(2) precision(1) height(2) width(2)
            big[i + 5] = 0xea;
            big[i + 6] = 0x60;
            big[i + 7] = 0xea;
            big[i + 8] = 0x60;
            break;
        }
    }
    EXPECT_FALSE(codec::decode_jpeg(big).has_value());
}

} // namespace
