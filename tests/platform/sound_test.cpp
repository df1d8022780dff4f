// The system-sound player against the private sound server: theme look-up, decoding, one voice that a
// new sound or a purge cuts off, loops, and silence without a file or a server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>

#include "platform/sound.hpp"
#include "support/pulse.hpp"
#include "support/scratch.hpp"

namespace {

namespace sound = platform::sound;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio_test::wait_until;

// A 16-bit mono WAV of a 1 kHz tone.
void write_tone(const fs::path& file, double seconds, std::uint32_t rate = 48000) {
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i)
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate))));
}

class Theme : public ::testing::Test {
protected:
    void SetUp() override {
        stereo_ = dir_.path() / "b" / "sounds" / "freedesktop" / "stereo";
        fs::create_directories(stereo_);
        fs::create_directories(dir_.path() / "a");
        env_.set("XDG_DATA_DIRS",
                 "relative/dir:" + (dir_.path() / "a").string() + ":" + (dir_.path() / "b").string());
    }
    qlm_test::ScratchDir dir_;
    qlm_test::EnvGuard env_;
    fs::path stereo_;
};

TEST_F(Theme, AliasesNameThemeEventsFoundAlongTheDataFolders) {
    EXPECT_EQ(sound::alias_event("SystemAsterisk"), "dialog-information");
    EXPECT_EQ(sound::alias_event("SystemExclamation"), "dialog-warning");
    EXPECT_EQ(sound::alias_event("SystemHand"), "dialog-error");
    EXPECT_FALSE(sound::alias_event("SystemStart"));

    EXPECT_FALSE(sound::theme_file("dialog-information"));
    write_tone(stereo_ / "dialog-information.wav", 0.1);
    EXPECT_EQ(sound::theme_file("dialog-information"), stereo_ / "dialog-information.wav");
    EXPECT_FALSE(sound::theme_file("phone-incoming-call"));
}

TEST_F(Theme, DecodingGivesTheSamplesAndRefusesWhatIsNoSound) {
    write_tone(stereo_ / "t.wav", 0.25, 44100);
    auto pcm = sound::decode(stereo_ / "t.wav");
    ASSERT_TRUE(pcm) << pcm.error().chain();
    EXPECT_EQ(pcm->rate, 44100u);
    EXPECT_EQ(pcm->channels, 1u);
    EXPECT_EQ(pcm->samples.size(), 11025u);

    qlm_test::write_text(stereo_ / "junk.wav", "not a sound at all");
    EXPECT_FALSE(sound::decode(stereo_ / "junk.wav"));
    EXPECT_FALSE(sound::decode(stereo_ / "missing.wav"));
    write_tone(stereo_ / "long.wav", static_cast<double>(sound::MAX_SECONDS) + 1, 8000);
    EXPECT_FALSE(sound::decode(stereo_ / "long.wav"));
}

TEST(InstalledTheme, HasEveryEventTheGuiPlays) {
    // scripts/deps installs the theme; the default data folders find it.
    qlm_test::EnvGuard env;
    env.unset("XDG_DATA_DIRS");
    for (const char* alias : {"SystemAsterisk", "SystemExclamation", "SystemHand"}) {
        auto f = sound::theme_file(*sound::alias_event(alias));
        ASSERT_TRUE(f) << alias;
        EXPECT_TRUE(sound::decode(*f)) << *f;
    }
    EXPECT_TRUE(sound::theme_file(sound::RING_EVENT));
}

class Playing : public Theme {};

TEST_F(Playing, OneVoiceLoopsUntilANewSoundOrAPurgeCutsItOff) {
    audio_test::Recorder rec("qlm_speaker.monitor");
    ASSERT_EQ(rec.error(), "");
    write_tone(stereo_ / "short.wav", 0.2);
    sound::Player player;

    player.play(stereo_ / "short.wav", true);
    ASSERT_TRUE(wait_until([&] { return player.playing(); }, 5s));
    // A loop of a 0.2 s sound still plays after well over its length.
    ASSERT_TRUE(wait_until([&] { return audio_test::loud_part(rec.samples()).size() > 48000; }, 10s))
        << "the looping tone did not reach the sink";
    EXPECT_TRUE(player.playing());

    // A new sound replaces the loop: it starts, and then ends by itself.
    player.play(stereo_ / "short.wav", false);
    ASSERT_TRUE(wait_until([&] { return player.started() == 2; }, 5s));
    EXPECT_TRUE(wait_until([&] { return !player.playing(); }, 5s));

    player.play(stereo_ / "short.wav", true);
    ASSERT_TRUE(wait_until([&] { return player.started() == 3 && player.playing(); }, 5s));
    player.purge();
    EXPECT_TRUE(wait_until([&] { return !player.playing(); }, 5s));
    EXPECT_EQ(player.started(), 3u);
}

TEST_F(Playing, AMissingFileOrSoundServerPlaysNothingAndRaisesNothing) {
    sound::Player player;
    player.play(stereo_ / "missing.wav", true);
    write_tone(stereo_ / "short.wav", 0.2);
    env_.set("PULSE_SERVER", "unix:/nonexistent/qlm-no-pulse");
    player.play(stereo_ / "short.wav", false);
    // The player stays usable: a purge after both is served like any request.
    player.purge();
    ASSERT_TRUE(wait_until([&] { return player.handled() == 3; }, 5s));
    EXPECT_EQ(player.started(), 0u);
    EXPECT_FALSE(player.playing());
}

} // namespace
