#pragma once
// The system sounds of the desktop GUI: one voice at a time, played on a thread of its own through
// the sound server, from the freedesktop sound theme. A new sound replaces the one playing; a missing
// file or sound server plays nothing and reports nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace platform::sound {

// The theme's event for a system alias ("SystemAsterisk" -> "dialog-information"); none for others.
std::optional<std::string_view> alias_event(std::string_view alias);
// The ring of an incoming call.
inline constexpr std::string_view RING_EVENT = "phone-incoming-call";

// The theme file of an event: sounds/freedesktop/stereo/<event>.oga (or .wav) below the first folder
// of $XDG_DATA_DIRS (default /usr/local/share:/usr/share) that has it; none when no folder has it.
std::optional<std::filesystem::path> theme_file(std::string_view event);

// A decoded sound: interleaved 16-bit samples.
struct Pcm {
    std::uint32_t rate = 0, channels = 0;
    std::vector<std::int16_t> samples;
};
// Longer files are refused: system sounds are short, and the decoded copy is held in memory.
inline constexpr std::size_t MAX_SECONDS = 30;
Result<Pcm> decode(const std::filesystem::path& file);

// The one voice: a player thread fed by play and purge, which return at once.
class Player {
public:
    Player();
    ~Player(); // stops the sound and joins the thread
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void play(std::filesystem::path file, bool loop);
    void purge();

    // How many sounds have reached the sound server, and whether one is playing now (tests).
    std::uint64_t started() const;
    bool playing() const;
    // How many play and purge requests the thread has dealt with (a request replaced before the
    // thread saw it counts as dealt with).
    std::uint64_t handled() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The process's player, made on first use.
Player& player();

// A system alias, once or in a loop; an unknown alias or a missing theme file plays nothing.
void play_alias(std::string_view alias, bool loop);
// A sound file, once or in a loop; a missing or unreadable file plays nothing.
void play_file(const std::filesystem::path& file, bool loop);
// Stops whatever plays.
void purge();

} // namespace platform::sound
