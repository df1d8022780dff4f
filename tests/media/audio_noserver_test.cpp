// Without a sound server (PULSE_SERVER points at nothing): clear errors, valid objects, no hang.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "media/audio.hpp"
#include "support/pulse.hpp"
#include "media/loopback.hpp"
#include "util/log.hpp"

namespace {

using namespace audio_test;

TEST(NoServer, ConnectionFailsWithAClearReason) {
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = pulse::Connection::open("qlm-test", "test-conn");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().message().starts_with("cannot connect to the sound server: "))
        << conn.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s); // bounded by the reply time-out at worst
    EXPECT_TRUE(audio::input_devices().empty());
    EXPECT_TRUE(audio::output_devices().empty());
    EXPECT_FALSE(audio::build_output("", std::make_shared<audio::PlaybackQueue>()));
    EXPECT_FALSE(audio::build_input("", [](std::vector<std::int16_t>) {}));
}

TEST(NoServer, VoiceEngineAndPlaybackStayValidAndBounded) {
    Frames frames;
    auto engine = audio::VoiceEngine::start("qlm_mic", "qlm_speaker", frames.sink());
    auto playback = audio::Playback::start("");
    ASSERT_TRUE(engine);
    ASSERT_TRUE(playback);
    // Their threads find nothing to run and end at once.
    EXPECT_TRUE(wait_until([] { return threads_named("voice-audio") == 0; }, 3000ms));
    EXPECT_TRUE(wait_until([] { return threads_named("sound-playback") == 0; }, 3000ms));
    const std::vector<std::int16_t> packet(960, 100);
    for (int i = 0; i < 100; ++i) {
        engine->feed(packet);
        playback->feed(packet);
    }
    EXPECT_LE(queued(engine->queue()), audio::QUEUE_LIMIT + 960);
    EXPECT_LE(queued(playback->queue()), audio::QUEUE_LIMIT + 960);
    EXPECT_EQ(frames.count(), 0u);
}

TEST(NoServer, LoopbackLogsOnceAndEnds) {
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto log = util::logger("quillmaren::loopback");
    log->sinks().push_back(ring);
    Frames chunks;
    auto capture = loopback::LoopbackCapture::start(chunks.sink());
    ASSERT_TRUE(capture);
    EXPECT_TRUE(wait_until([&] { return !ring->last_formatted().empty(); }, 3000ms));
    EXPECT_TRUE(wait_until([] { return threads_named("loopback") == 0; }, 3000ms));
    const auto lines = ring->last_raw();
    ASSERT_EQ(lines.size(), 1u);
    const std::string text(lines[0].payload.begin(), lines[0].payload.end());
    EXPECT_TRUE(text.starts_with("loopback capture: cannot connect to the sound server: ")) << text;
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    capture.reset(); // dropping the inert object is harmless
    EXPECT_EQ(chunks.count(), 0u);
    log->sinks().pop_back();
}

} // namespace
