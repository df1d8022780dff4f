// Packet format, sample conversions, framing, resampling, queue rules and device choice: everything
// of the audio paths that needs no sound server.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "media/audio.hpp"
#include "media/loopback.hpp"

namespace {

using platform::pulse::SampleFormat;
using platform::pulse::StreamConfig;

std::vector<std::int16_t> flatten(const std::vector<std::vector<std::int16_t>>& frames) {
    std::vector<std::int16_t> out;
    for (const auto& f : frames)
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

struct Collect {
    std::vector<std::vector<std::int16_t>> frames;
    audio::FrameSink sink() {
        return [this](std::vector<std::int16_t> f) { frames.push_back(std::move(f)); };
    }
};

// ---- packet ----------------------------------------------------------------------------------

TEST(Packet, EncodeLayout) {
    EXPECT_EQ(audio::encode_pcm({}), std::vector<std::uint8_t>{0x10});
    const std::vector<std::int16_t> s{-2, 1, 32767, -32768};
    EXPECT_EQ(audio::encode_pcm(s),
              (std::vector<std::uint8_t>{0x10, 0xFE, 0xFF, 0x01, 0x00, 0xFF, 0x7F, 0x00, 0x80}));
    const std::vector<std::int16_t> frame(960, 7);
    EXPECT_EQ(audio::encode_pcm(frame).size(), 1921u);
}

TEST(Packet, DecodeTable) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::vector<std::int16_t> out;
    };
    const Case cases[] = {
        {{}, {}},
        {{0x80}, {}},
        {{0x01, 0x00, 0xFF, 0x7F, 0x80}, {1, 32767}},
        {{0x00, 0x80, 0xFE, 0xFF}, {-32768, -2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audio::decode_pcm(c.in), c.out);
}

TEST(Packet, RoundTripAfterKindByte) {
    std::vector<std::int16_t> s;
    for (int i = -32768; i <= 32767; i += 257)
        s.push_back(static_cast<std::int16_t>(i));
    const auto bytes = audio::encode_pcm(s);
    EXPECT_EQ(audio::decode_pcm(std::span(bytes).subspan(1)), s);
}

// ---- conversions -----------------------------------------------------------------------------

TEST(Conversion, CaptureToPacket) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {1.5f, 32767},
        {-1.5f, -32767},
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {0.0f, 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audio::to_packet(c.in), c.out) << c.in;
}

TEST(Conversion, CaptureFromDevice) {
    EXPECT_FLOAT_EQ(audio::from_u16(0), -1.0f);
    EXPECT_FLOAT_EQ(audio::from_u16(0x8000), 0.0f);
    EXPECT_FLOAT_EQ(audio::from_u16(0xC000), 0.5f);
    EXPECT_FLOAT_EQ(audio::from_i16(-32768), -1.0f);
    EXPECT_FLOAT_EQ(audio::from_i16(16384), 0.5f);
    EXPECT_FLOAT_EQ(audio::from_f32(0.25f), 0.25f);
    EXPECT_FLOAT_EQ(audio::from_f32(1.5f), 1.5f);
    EXPECT_EQ(audio::from_f32(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST(Conversion, PlaybackToDevice) {
    struct Case {
        std::int16_t in;
        std::int16_t i16;
        std::uint16_t u16;
    };
    const Case cases[] = {
        {16384, 16384, 0xC000}, {-16384, -16384, 0x4000}, {0, 0, 0x8000},
        {32767, 32767, 0xFFFF}, {-32768, -32768, 0x0000},
    };
    for (const auto& c : cases) {
        const float w = audio::from_i16(c.in);
        EXPECT_EQ(audio::to_device<std::int16_t>(w), c.i16) << c.in;
        EXPECT_EQ(audio::to_device<std::uint16_t>(w), c.u16) << c.in;
        EXPECT_FLOAT_EQ(audio::to_device<float>(w), w);
    }
    // Out-of-range working values saturate.
    EXPECT_EQ(audio::to_device<std::int16_t>(1.5f), 32767);
    EXPECT_EQ(audio::to_device<std::int16_t>(-1.5f), -32768);
    EXPECT_EQ(audio::silence<std::uint16_t>(), 0x8000);
    EXPECT_EQ(audio::silence<std::int16_t>(), 0);
    EXPECT_EQ(audio::silence<float>(), 0.0f);
}

// ---- CaptureFramer ---------------------------------------------------------------------------

TEST(CaptureFramer, RefusesRateOrChannelsZero) {
    EXPECT_FALSE(audio::CaptureFramer::create(1, 0, {}));
    EXPECT_FALSE(audio::CaptureFramer::create(0, 48000, {}));
    EXPECT_FALSE(audio::PlaybackResampler::create(2, 0));
    EXPECT_FALSE(audio::PlaybackResampler::create(0, 48000));
    EXPECT_EQ(audio::stream_config({SampleFormat::F32, 0, 2}).error().message(), "invalid sample rate");
    EXPECT_EQ(audio::stream_config({SampleFormat::F32, 48000, 0}).error().message(), "invalid channel count");
}

TEST(CaptureFramer, Mono48kRepeatsTheFirstValue) {
    Collect c;
    auto fr = audio::CaptureFramer::create(1, 48000, c.sink());
    ASSERT_TRUE(fr);
    // Values 1..961 (in packet units): output is 1,1,2,3,... one sample late.
    std::vector<std::int16_t> in;
    for (int i = 1; i <= 961; ++i)
        in.push_back(static_cast<std::int16_t>(i * 30));
    fr->push(std::span<const std::int16_t>(in));
    ASSERT_EQ(c.frames.size(), 1u);
    const auto& f = c.frames[0];
    ASSERT_EQ(f.size(), 960u);
    // s * 2^-15 * 32767 truncated: 30 -> 29 (30 * 32767 / 32768 = 29.999).
    auto expect = [](int v) { return audio::to_packet(audio::from_i16(static_cast<std::int16_t>(v))); };
    EXPECT_EQ(f[0], expect(30));
    EXPECT_EQ(f[1], expect(30));
    EXPECT_EQ(f[2], expect(60));
    EXPECT_EQ(f[959], expect(959 * 30));
}

TEST(CaptureFramer, StereoAveragesToMono) {
    Collect c;
    auto fr = audio::CaptureFramer::create(2, 48000, c.sink());
    ASSERT_TRUE(fr);
    std::vector<float> in;
    for (int i = 0; i < 960; ++i) {
        in.push_back(0.5f);
        in.push_back(-0.5f);
    }
    in.push_back(0.25f); // a trailing partial frame is not a frame
    fr->push(std::span<const float>(in));
    ASSERT_EQ(c.frames.size(), 1u);
    for (auto s : c.frames[0])
        ASSERT_EQ(s, 0);

    Collect d;
    auto fr2 = audio::CaptureFramer::create(2, 48000, d.sink());
    std::vector<float> in2(2 * 961);
    for (std::size_t i = 0; i < in2.size(); i += 2) {
        in2[i] = 1.0f;
        in2[i + 1] = 0.0f;
    }
    fr2->push(std::span<const float>(in2));
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0][5], 16383);
}

TEST(CaptureFramer, NanSampleGivesSilenceNotGarbage) {
    Collect c;
    auto fr = audio::CaptureFramer::create(1, 44100, c.sink());
    std::vector<float> in(2000, 0.5f);
    in[100] = std::numeric_limits<float>::quiet_NaN();
    fr->push(std::span<const float>(in));
    ASSERT_FALSE(c.frames.empty());
    // Around the bad sample the values fall towards 0 and come back; nothing else is disturbed.
    const auto all = flatten(c.frames);
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_GE(all[i], 0) << i;
        ASSERT_LE(all[i], 16383) << i;
    }
    EXPECT_EQ(all[50], 16383);
    EXPECT_EQ(all[500], 16383);
}

// 1 s of a device at `rate`, delivered in buffers of `buffer` frames: about 48,000 samples, only in
// frames of exactly 960, with the tone's frequency kept.
TEST(CaptureFramer, ResamplesToFramesOf960) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t channels;
        std::size_t buffer;
    };
    const Case cases[] = {{44100, 1, 441}, {44100, 2, 1000}, {16000, 1, 160},
                          {16000, 2, 333}, {96000, 1, 480},  {48000, 2, 7}};
    for (const auto& cs : cases) {
        Collect c;
        auto fr = audio::CaptureFramer::create(cs.channels, cs.rate, c.sink());
        ASSERT_TRUE(fr);
        std::vector<std::int16_t> buf;
        for (std::size_t n = 0; n < cs.rate;) {
            buf.clear();
            for (std::size_t k = 0; k < cs.buffer && n < cs.rate; ++k, ++n) {
                const double t = static_cast<double>(n) / cs.rate;
                const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000 * t));
                for (std::uint32_t ch = 0; ch < cs.channels; ++ch)
                    buf.push_back(v);
            }
            fr->push(std::span<const std::int16_t>(buf));
        }
        for (const auto& f : c.frames)
            ASSERT_EQ(f.size(), 960u);
        const std::size_t total = c.frames.size() * 960;
        EXPECT_GE(total, 48000u - 960u) << cs.rate;
        EXPECT_LE(total, 48000u) << cs.rate;
        // Rising zero crossings of 1 s of a 1 kHz tone.
        const auto s = flatten(c.frames);
        int rising = 0;
        for (std::size_t i = 1; i < s.size(); ++i)
            rising += (s[i - 1] < 0 && s[i] >= 0);
        EXPECT_NEAR(rising, 980, 25) << cs.rate;
    }
}

TEST(CaptureFramer, Rate96kTakesEverySecondValue) {
    Collect c;
    auto fr = audio::CaptureFramer::create(1, 96000, c.sink());
    std::vector<std::int16_t> in;
    for (int i = 0; i < 1922; ++i)
        in.push_back(static_cast<std::int16_t>(i * 16));
    fr->push(std::span<const std::int16_t>(in));
    ASSERT_EQ(c.frames.size(), 1u);
    auto expect = [](int v) { return audio::to_packet(audio::from_i16(static_cast<std::int16_t>(v))); };
    // Input frame 2k-1 (one late) lands on output sample k.
    EXPECT_EQ(c.frames[0][0], expect(0));
    EXPECT_EQ(c.frames[0][1], expect(1 * 16));
    EXPECT_EQ(c.frames[0][10], expect(19 * 16));
    EXPECT_EQ(c.frames[0][959], expect(1917 * 16));
}

TEST(CaptureFramer, FramesAcrossBufferBoundaries) {
    // The same input in one buffer or in odd-sized pieces gives the same frames.
    std::vector<std::int16_t> in;
    for (int i = 0; i < 5000; ++i)
        in.push_back(static_cast<std::int16_t>((i * 37) % 20000 - 10000));
    Collect whole, pieces;
    auto a = audio::CaptureFramer::create(1, 44100, whole.sink());
    auto b = audio::CaptureFramer::create(1, 44100, pieces.sink());
    a->push(std::span<const std::int16_t>(in));
    for (std::size_t i = 0; i < in.size(); i += 333)
        b->push(std::span<const std::int16_t>(in).subspan(i, std::min<std::size_t>(333, in.size() - i)));
    EXPECT_EQ(whole.frames, pieces.frames);
    EXPECT_EQ(whole.frames.size(), 5u); // 5000 * 48000 / 44100 = 5442 samples
}

// ---- PlaybackResampler -----------------------------------------------------------------------

struct Puller {
    std::deque<float> q;
    float operator()() {
        if (q.empty()) return 0.0f;
        float v = q.front();
        q.pop_front();
        return v;
    }
};

TEST(PlaybackResampler, Rate48kPassesThroughInOrder) {
    auto rs = audio::PlaybackResampler::create(1, 48000);
    Puller p{{0.1f, 0.2f, 0.3f, 0.4f}};
    std::vector<float> out(6);
    rs->render(std::span<float>(out), p);
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.0f, 0.0f}));
}

TEST(PlaybackResampler, PrimingWithOneSample) {
    // At 96 kHz the first frame does not advance, so the primed pair is still visible after it.
    auto rs = audio::PlaybackResampler::create(1, 96000);
    Puller p{{0.5f}};
    std::vector<float> out(2);
    rs->render(std::span<float>(out).first(1), p);
    EXPECT_TRUE(rs->primed());
    EXPECT_EQ(rs->cur(), 0.5f);
    EXPECT_EQ(rs->next(), 0.0f);
    rs->render(std::span<float>(out).subspan(1), p);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.25f}));
}

TEST(PlaybackResampler, Rate24kConsumesTwoPerFrame) {
    auto rs = audio::PlaybackResampler::create(1, 24000);
    Puller p{{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}};
    std::vector<float> out(3);
    rs->render(std::span<float>(out), p);
    EXPECT_FLOAT_EQ(out[0], 0.1f);
    EXPECT_FLOAT_EQ(out[1], 0.3f);
    EXPECT_FLOAT_EQ(out[2], 0.5f);
}

TEST(PlaybackResampler, Rate96kInterpolates) {
    auto rs = audio::PlaybackResampler::create(1, 96000);
    Puller p{{0.0f, 0.5f, 1.0f}};
    std::vector<float> out(4);
    rs->render(std::span<float>(out), p);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.25f);
    EXPECT_FLOAT_EQ(out[2], 0.5f);
    EXPECT_FLOAT_EQ(out[3], 0.75f);
}

TEST(PlaybackResampler, FansOutToEveryChannel) {
    auto rs = audio::PlaybackResampler::create(3, 48000);
    Puller p{{audio::from_i16(16384), audio::from_i16(-16384)}};
    std::vector<std::int16_t> out(8); // the last frame is partial
    rs->render(std::span<std::int16_t>(out), p);
    EXPECT_EQ(out, (std::vector<std::int16_t>{16384, 16384, 16384, -16384, -16384, -16384, 0, 0}));

    auto ru = audio::PlaybackResampler::create(2, 48000);
    Puller pu{{audio::from_i16(16384), audio::from_i16(-16384)}};
    std::vector<std::uint16_t> outu(4);
    ru->render(std::span<std::uint16_t>(outu), pu);
    EXPECT_EQ(outu, (std::vector<std::uint16_t>{0xC000, 0xC000, 0x4000, 0x4000}));
}

// ---- queue -----------------------------------------------------------------------------------

std::vector<std::int16_t> ramp(std::size_t n, int from = 0) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>((from + static_cast<int>(i)) % 30000);
    return v;
}

TEST(PlaybackQueue, FeedTrimsOnlyAboveTheLimit) {
    struct Case {
        std::size_t queued;
        std::size_t dropped;
    };
    const Case cases[] = {{0, 0}, {19200, 0}, {19201, 9601}, {25000, 15400}};
    for (const auto& c : cases) {
        audio::PlaybackQueue q;
        const auto before = ramp(c.queued);
        q.samples.assign(before.begin(), before.end());
        const std::vector<std::int16_t> add{-1, -2, -3};
        audio::feed(q, add);
        ASSERT_EQ(q.samples.size(), c.queued - c.dropped + 3) << c.queued;
        // The oldest went; the rest keep their order, the new samples at the end.
        for (std::size_t i = 0; i < c.queued - c.dropped; ++i)
            ASSERT_EQ(q.samples[i], before[c.dropped + i]);
        EXPECT_EQ(q.samples.back(), -3);
    }
}

TEST(PlaybackQueue, OutputBufferNeedsAFullFrameAtItsStart) {
    auto rs = audio::PlaybackResampler::create(2, 48000);
    audio::PlaybackQueue q;
    const auto s = ramp(959, 1);
    q.samples.assign(s.begin(), s.end());

    std::vector<std::uint16_t> u(64, 1);
    audio::render_output(std::span<std::uint16_t>(u), q, *rs);
    for (auto v : u)
        ASSERT_EQ(v, 0x8000);
    std::vector<std::int16_t> i16(64, 1);
    audio::render_output(std::span<std::int16_t>(i16), q, *rs);
    for (auto v : i16)
        ASSERT_EQ(v, 0);
    EXPECT_EQ(q.samples.size(), 959u);
    EXPECT_FALSE(rs->primed());

    // One more makes a frame: the whole buffer renders and runs past the queue into zeros.
    audio::feed(q, std::vector<std::int16_t>{960});
    std::vector<std::int16_t> big(2 * 1000, 7);
    audio::render_output(std::span<std::int16_t>(big), q, *rs);
    EXPECT_TRUE(q.samples.empty());
    for (std::size_t f = 0; f < 960; ++f) {
        ASSERT_EQ(big[2 * f], static_cast<std::int16_t>(f + 1)) << f;
        ASSERT_EQ(big[2 * f + 1], big[2 * f]);
    }
    for (std::size_t i = 2 * 960; i < big.size(); ++i)
        ASSERT_EQ(big[i], 0);
}

// ---- device choice ---------------------------------------------------------------------------

TEST(DeviceChoice, FakeDirectory) {
    using D = audio::Device;
    const std::vector<D> list{
        {"", "Unreadable"}, {"usb-mic", "USB"}, {"dup", "first"}, {"dup", "second"}, {"Mic", "cased"}};
    int listed = 0;
    audio::DeviceDirectory dir{[&]() -> Result<std::vector<D>> {
                                   ++listed;
                                   return list;
                               },
                               []() -> Result<std::optional<std::string>> { return std::string("builtin"); }};
    EXPECT_EQ(audio::choose_device("", dir), "builtin");
    EXPECT_EQ(listed, 0); // an empty name means the default; no need to list
    EXPECT_EQ(audio::choose_device("usb-mic", dir), "usb-mic");
    EXPECT_EQ(audio::choose_device("dup", dir), "dup");
    EXPECT_EQ(audio::choose_device("mic", dir), "builtin"); // exact, case-sensitive
    EXPECT_EQ(audio::choose_device("USB", dir), "builtin"); // a description is not a name
    EXPECT_EQ(audio::choose_device("nothing", dir), "builtin");

    audio::DeviceDirectory broken{
        []() -> Result<std::vector<D>> { return util::fail("gone"); },
        []() -> Result<std::optional<std::string>> { return std::string("builtin"); }};
    EXPECT_EQ(audio::choose_device("usb-mic", broken), "builtin");

    audio::DeviceDirectory none{[&]() -> Result<std::vector<D>> { return list; },
                                []() -> Result<std::optional<std::string>> { return std::nullopt; }};
    EXPECT_EQ(audio::choose_device("nothing", none), std::nullopt);
    EXPECT_EQ(audio::choose_device("usb-mic", none), "usb-mic");
    audio::DeviceDirectory failing{[&]() -> Result<std::vector<D>> { return list; },
                                   []() -> Result<std::optional<std::string>> { return util::fail("x"); }};
    EXPECT_EQ(audio::choose_device("", failing), std::nullopt);
}

TEST(DeviceChoice, StreamFormatFollowsTheDevice) {
    struct Case {
        SampleFormat in, out;
    };
    const Case cases[] = {{SampleFormat::I16, SampleFormat::I16},
                          {SampleFormat::U16, SampleFormat::U16},
                          {SampleFormat::F32, SampleFormat::F32},
                          {SampleFormat::Other, SampleFormat::F32}};
    for (const auto& c : cases) {
        auto r = audio::stream_config({c.in, 44100, 6});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->format, c.out);
        EXPECT_EQ(r->rate, 44100u);
        EXPECT_EQ(r->channels, 6u);
    }
}

// ---- loopback packets ------------------------------------------------------------------------

TEST(LoopbackPacket, SilentAndStereoFloat) {
    Collect c;
    auto fr = audio::CaptureFramer::create(2, 48000, c.sink());
    // A hole: 961 frames of nothing still give a frame of zeros at the normal rate.
    loopback::frame_packet(*fr, loopback::MixFormat::F32, {nullptr, 961});
    ASSERT_EQ(c.frames.size(), 1u);
    for (auto s : c.frames[0])
        ASSERT_EQ(s, 0);

    // Stereo float: the average of left and right, one sample late.
    Collect d;
    auto fr2 = audio::CaptureFramer::create(2, 48000, d.sink());
    std::vector<float> mix;
    for (int i = 0; i < 961; ++i) {
        mix.push_back(i % 2 ? 0.5f : 0.25f);
        mix.push_back(i % 2 ? 0.0f : 0.25f);
    }
    loopback::frame_packet(*fr2, loopback::MixFormat::F32,
                           {reinterpret_cast<const std::byte*>(mix.data()), 961});
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0][0], audio::to_packet(0.25f));
    EXPECT_EQ(d.frames[0][1], audio::to_packet(0.25f));
    EXPECT_EQ(d.frames[0][2], audio::to_packet(0.25f));
    EXPECT_EQ(d.frames[0][3], audio::to_packet(0.25f));

    // 16-bit mixes scale by 2^-15.
    Collect e;
    auto fr3 = audio::CaptureFramer::create(1, 48000, e.sink());
    std::vector<std::int16_t> m16(961, 16384);
    loopback::frame_packet(*fr3, loopback::MixFormat::I16,
                           {reinterpret_cast<const std::byte*>(m16.data()), 961});
    ASSERT_EQ(e.frames.size(), 1u);
    EXPECT_EQ(e.frames[0][0], 16383);
}

TEST(LoopbackPacket, Mix44kGivesExactChunks) {
    Collect c;
    auto fr = audio::CaptureFramer::create(2, 44100, c.sink());
    std::vector<float> mix(2 * 441, 0.1f);
    for (int i = 0; i < 100; ++i)
        loopback::frame_packet(*fr, loopback::MixFormat::F32,
                               {reinterpret_cast<const std::byte*>(mix.data()), 441});
    // 1 s of mix: 48,000 samples, 50 chunks of 960.
    EXPECT_GE(c.frames.size(), 49u);
    EXPECT_LE(c.frames.size(), 50u);
    for (const auto& f : c.frames)
        EXPECT_EQ(f.size(), 960u);
}

// The loop's steps against a stream of its own: "pending N", "packet", "pause N ms".
struct ScriptedMix final : loopback::MixSource {
    std::vector<std::size_t> pending; // answers of pending_bytes, in order; 0 once used up
    std::vector<std::string> steps;
    Result<std::size_t> pending_bytes() override {
        std::size_t n = pending.empty() ? 0 : pending.front();
        if (!pending.empty()) pending.erase(pending.begin());
        steps.push_back("pending " + std::to_string(n));
        return n;
    }
    Result<loopback::MixPacket> next_packet() override {
        steps.push_back("packet");
        return loopback::MixPacket{nullptr, 4};
    }
};

TEST(LoopbackLoop, AStopDuringADrainEndsAfterTheDrainAndOnePause) {
    std::atomic<bool> stop{false};
    ScriptedMix src;
    src.pending = {0, 8, 8, 0};
    int delivered = 0;
    auto r = loopback::run_capture_loop(
        stop, src,
        [&](const loopback::MixPacket&) {
            // The owner drops the capture while packets are pending.
            if (++delivered == 1) stop = true;
        },
        [&](std::chrono::milliseconds d) { src.steps.push_back("pause " + std::to_string(d.count()) + " ms"); });
    ASSERT_TRUE(r);
    EXPECT_EQ(src.steps, (std::vector<std::string>{"pending 0", "pause 5 ms", "pending 8", "packet", "pending 8",
                                                   "packet", "pending 0", "pause 5 ms"}));
}

} // namespace
