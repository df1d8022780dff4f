// The voice engine, remote playback and the loopback capture against a real PulseAudio with null
// sinks: tones go in at one end and are checked by frequency and level at the other.

#include <gtest/gtest.h>

#include <algorithm>

#include "media/audio.hpp"
#include "support/pulse.hpp"
#include "media/loopback.hpp"

namespace {

using namespace audio_test;

std::vector<std::int16_t> tone(std::size_t n, std::uint64_t& phase) {
    std::vector<std::int16_t> v(n);
    for (auto& s : v) {
        s = static_cast<std::int16_t>(
            12000 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(phase++) / 48000.0));
    }
    return v;
}

std::vector<std::int16_t> join(const std::vector<std::vector<std::int16_t>>& frames) {
    std::vector<std::int16_t> out;
    for (const auto& f : frames)
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

// Threads of earlier tests end within 60 ms of their drop; a test starts with none around.
void expect_no_audio_threads() {
    for (const char* name : {"voice-audio", "sound-playback", "loopback"})
        EXPECT_TRUE(wait_until([&] { return threads_named(name) == 0; }, 2000ms)) << name;
}

TEST(PulseDevices, ListsByNameWithDescriptions) {
    const auto in = audio::input_devices();
    const auto out = audio::output_devices();
    auto has = [](const std::vector<audio::Device>& l, const std::string& name, const std::string& desc) {
        return std::ranges::any_of(
            l, [&](const audio::Device& d) { return d.name == name && d.description == desc; });
    };
    EXPECT_TRUE(has(in, "qlm_mic", "Test_Microphone"));
    EXPECT_TRUE(has(out, "qlm_speaker", "Test_Speaker"));
    EXPECT_TRUE(std::ranges::any_of(out, [](const audio::Device& d) { return d.name == "qlm_micfeed"; }));
    // Monitors are what a sink plays, not microphones.
    for (const auto& d : in)
        EXPECT_FALSE(d.name.ends_with(".monitor")) << d.name;
}

TEST(PulseDevices, NamesResolveAndUnknownFallsBack) {
    struct Case {
        std::string wanted;
        std::string output;
        std::string input;
    };
    const Case cases[] = {
        {"", "qlm_speaker", "qlm_mic"},
        {"no such device", "qlm_speaker", "qlm_mic"},
        {"Test_Speaker", "qlm_speaker", "qlm_mic"}, // a description is not a name
        {"qlm_micfeed", "qlm_micfeed", "qlm_mic"},
        {"qlm_micfeed.monitor", "qlm_speaker", "qlm_mic"}, // monitors are not microphones
    };
    for (const auto& c : cases) {
        auto out = audio::build_output(c.wanted, std::make_shared<audio::PlaybackQueue>());
        ASSERT_TRUE(out) << c.wanted;
        EXPECT_EQ(out->device(), c.output) << c.wanted;
        auto in = audio::build_input(c.wanted, [](std::vector<std::int16_t>) {});
        ASSERT_TRUE(in) << c.wanted;
        EXPECT_EQ(in->device(), c.input) << c.wanted;
    }
}

TEST(VoiceEngine, MicrophoneToneComesOutAsFrames) {
    expect_no_audio_threads();
    Tone feed_mic("qlm_micfeed");
    ASSERT_EQ(feed_mic.error(), "");
    Frames frames;
    auto engine = audio::VoiceEngine::start("qlm_mic", "", frames.sink());
    ASSERT_TRUE(engine);
    EXPECT_TRUE(wait_until([] { return threads_named("voice-audio") == 1; }, 1000ms));
    // An idle null sink may take up to about 2 s before the first sample comes through.
    ASSERT_TRUE(wait_until([&] { return frames.loud() >= 30; }, 8000ms)) << frames.count() << " frames";

    const auto got = frames.frames();
    for (const auto& f : got)
        ASSERT_EQ(f.size(), 960u);
    expect_tone(join(got));

    engine.reset();
    EXPECT_TRUE(wait_until([] { return threads_named("voice-audio") == 0; }, 2000ms));
    EXPECT_TRUE(
        wait_until([] { return streams_named(pulse::Direction::Input, "voice input") == 0; }, 2000ms));
    // Nothing reaches the sink once the engine is gone.
    const auto after = frames.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(frames.count(), after);
}

TEST(RemotePlayback, FedSamplesReachTheSpeakerMonitor) {
    expect_no_audio_threads();
    Recorder monitor("qlm_speaker.monitor");
    ASSERT_EQ(monitor.error(), "");
    auto playback = audio::Playback::start("qlm_speaker");
    ASSERT_TRUE(playback);
    EXPECT_TRUE(wait_until([] { return threads_named("sound-playback") == 1; }, 1000ms));

    // Fed in packets of 960 as a peer would send them, kept below the trim limit.
    std::uint64_t phase = 0;
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < end) {
        if (loud_part(monitor.samples()).size() >= 30000) break;
        if (queued(playback->queue()) < 4800)
            playback->feed(tone(960, phase));
        else
            std::this_thread::sleep_for(5ms);
    }
    expect_tone(monitor.samples(), 30000);

    auto queue = std::weak_ptr<audio::PlaybackQueue>(playback->queue());
    playback.reset();
    EXPECT_TRUE(
        wait_until([] { return streams_named(pulse::Direction::Output, "sound playback") == 0; }, 2000ms));
    EXPECT_TRUE(wait_until([] { return threads_named("sound-playback") == 0; }, 2000ms));
    EXPECT_TRUE(queue.expired()); // queued samples went with the stream
}

TEST(RemotePlayback, IndependentOfTheVoiceEngineAndSilentUntilAFrame) {
    expect_no_audio_threads();
    auto engine = audio::VoiceEngine::start("", "", [](std::vector<std::int16_t>) {});
    auto playback = audio::Playback::start("");
    ASSERT_TRUE(engine);
    ASSERT_TRUE(playback);
    ASSERT_TRUE(wait_until(
        [] {
            return streams_named(pulse::Direction::Output, "voice output") == 1 &&
                   streams_named(pulse::Direction::Output, "sound playback") == 1;
        },
        10000ms));

    std::uint64_t phase = 0;
    playback->feed(tone(959, phase));
    engine->feed(tone(5000, phase));
    // Bounds are generous: an idle null sink may take seconds to start on a loaded machine.
    // The voice queue plays down to a remainder below one frame, which then waits for more.
    EXPECT_TRUE(wait_until([&] { return queued(engine->queue()) < 960; }, 10000ms));
    EXPECT_GT(queued(engine->queue()), 0u);
    // Meanwhile the playback stream ran just as long and took nothing.
    EXPECT_EQ(queued(playback->queue()), 959u);
    playback->feed(tone(1, phase));
    EXPECT_TRUE(wait_until([&] { return queued(playback->queue()) < 960; }, 10000ms));

    const auto t0 = std::chrono::steady_clock::now();
    engine.reset();
    EXPECT_TRUE(
        wait_until([] { return streams_named(pulse::Direction::Output, "voice output") == 0; }, 2000ms));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    RecordProperty("voice_stream_gone_ms", static_cast<int>(ms.count()));
    // The other stream is untouched.
    EXPECT_EQ(streams_named(pulse::Direction::Output, "sound playback"), 1);
    playback.reset();
    EXPECT_TRUE(
        wait_until([] { return streams_named(pulse::Direction::Output, "sound playback") == 0; }, 2000ms));
}

TEST(Loopback, CapturesWhatTheDefaultSinkPlays) {
    expect_no_audio_threads();
    Tone system_sound("qlm_speaker");
    ASSERT_EQ(system_sound.error(), "");
    Frames chunks;
    auto capture = loopback::LoopbackCapture::start(chunks.sink());
    ASSERT_TRUE(capture);
    EXPECT_TRUE(wait_until([] { return threads_named("loopback") == 1; }, 1000ms));
    ASSERT_TRUE(wait_until([&] { return chunks.loud() >= 30; }, 8000ms)) << chunks.count() << " chunks";
    EXPECT_EQ(streams_named(pulse::Direction::Input, "loopback"), 1);

    const auto got = chunks.frames();
    for (const auto& f : got)
        ASSERT_EQ(f.size(), 960u);
    expect_tone(join(got));

    capture.reset();
    EXPECT_TRUE(wait_until([] { return threads_named("loopback") == 0; }, 2000ms));
    EXPECT_TRUE(wait_until([] { return streams_named(pulse::Direction::Input, "loopback") == 0; }, 2000ms));
    const auto after = chunks.count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(chunks.count(), after);
}

} // namespace
