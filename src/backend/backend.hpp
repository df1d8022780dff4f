#pragma once
// The desktop mode's session orchestrator: one task on the run time that registers the device, keeps a
// reconnecting signalling connection, runs one host session and any number of controller connections,
// the voice call and remote sound, and publishes what the GUI shows into the shared record. The GUI
// talks to it only through the command channel, the repaint callback and that record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/command.hpp"
#include "backend/session.hpp"
#include "backend/sinks.hpp"
#include "backend/state.hpp"
#include "foundation/config.hpp"
#include "foundation/crypto.hpp"
#include "foundation/signal_client.hpp"
#include "rtc/admission.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace backend {

inline constexpr std::chrono::milliseconds PING_PERIOD{15'000};
inline constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{20'000};
inline constexpr std::chrono::milliseconds RETRY_PAUSE{3'000};     // after a failed connect
inline constexpr std::chrono::milliseconds RECONNECT_PAUSE{2'000}; // after a connection ended
inline constexpr std::string_view SWITCH_REQUEST = R"({"qlm_switch":"go"})";
// A request the local user leaves unanswered is declined after the time a newcomer has to be admitted,
// so that no caller holds one of this device's places at the service for longer.
inline constexpr std::chrono::milliseconds REQUEST_LIMIT = rtc::NEWCOMER_LIMIT;
inline constexpr std::chrono::milliseconds REQUEST_POLL{1'000};
// More unanswered requests than the service lets anyone hold: the oldest is declined at once.
inline constexpr std::size_t MAX_UNANSWERED_REQUESTS = 64;
// A file offer leaves the host's screen unanswered this long after it came: a little before its sender
// stops waiting, so that no answer given on the card reaches a sender that has gone.
inline constexpr std::chrono::milliseconds OFFER_LIMIT =
    rtc::PushLimits{}.consent_limit - std::chrono::seconds(2);

// The kinds of the "voice" channel's messages (first byte).
namespace kind {
inline constexpr std::uint8_t CALL_RING = 1;
inline constexpr std::uint8_t CALL_ACCEPT = 2;
inline constexpr std::uint8_t CALL_DECLINE = 3;
inline constexpr std::uint8_t CALL_END = 4;
inline constexpr std::uint8_t VOICE_FRAME = 16;
inline constexpr std::uint8_t SOUND_START = 32;
inline constexpr std::uint8_t SOUND_STOP = 33;
inline constexpr std::uint8_t SOUND_FRAME = 34;
} // namespace kind

// A running audio engine, capture or playback; releasing it stops it.
class Sound {
public:
    virtual ~Sound() = default;
    virtual void feed(std::span<const std::int16_t> samples) { (void)samples; }
};
using SoundPtr = std::unique_ptr<Sound>;

struct Audio {
    std::function<SoundPtr(std::string in, std::string out, audio::FrameSink mic)> voice;
    std::function<SoundPtr(std::string out)> playback;
    std::function<SoundPtr(audio::FrameSink chunks)> loopback;
};
// The voice engine, remote-sound playback and loopback capture of the audio module.
Audio real_audio();

// Everything the backend reaches outside itself; tests replace parts.
struct Services {
    std::function<boost::asio::awaitable<Result<std::uint64_t>>()> register_device;
    std::function<boost::asio::awaitable<Result<std::uint64_t>>()> new_id;
    signal_client::Beat heartbeat;
    std::function<boost::asio::awaitable<Result<std::optional<std::string>>>(std::uint64_t)> lookup_pubkey;
    std::function<boost::asio::awaitable<Result<SessionPtr>>(HostBuild)> new_host;
    std::function<boost::asio::awaitable<Result<SessionPtr>>(ControllerBuild)> new_controller;
    Window window;
    Wallpaper wallpaper;
    // Signs this PC's host offers, for the public key its configuration registers; empty: the
    // process's device key.
    std::optional<crypto::DeviceKey> device_key{};
    Audio audio;
    Blocking blocking;
    // Called on the backend's task whenever every source is empty, before it waits: everything queued
    // before has been served (tests wait on it).
    std::function<void()> on_idle;
    std::chrono::milliseconds ping_period = PING_PERIOD;
    std::chrono::milliseconds heartbeat_period = HEARTBEAT_PERIOD;
    std::chrono::milliseconds retry_pause = RETRY_PAUSE;
    std::chrono::milliseconds reconnect_pause = RECONNECT_PAUSE;
    // How long a host session requested while another one is live may take to be admitted, and how
    // often that is looked at.
    std::chrono::milliseconds newcomer_limit = rtc::NEWCOMER_LIMIT;
    std::chrono::milliseconds newcomer_poll = rtc::NEWCOMER_POLL;
    std::chrono::milliseconds newcomer_handshake_limit = rtc::NEWCOMER_HANDSHAKE_LIMIT;
    // How long a request shown to the local user waits for an answer, and how often that is looked at.
    std::chrono::milliseconds request_limit = REQUEST_LIMIT;
    std::chrono::milliseconds request_poll = REQUEST_POLL;
    // How long a file offer waits on the card for the local user.
    std::chrono::milliseconds offer_limit = OFFER_LIMIT;
};

// The ID service of the configuration, the real sessions, audio and wallpaper, the blocking pool of
// `rt`, and windows that are not there (the GUI hands in its own).
Services default_services(const config::Config& cfg, util::Runtime& rt);

// The received-files folder's partial files that no live transfer holds: a run killed in the middle
// of a receive left them. Called before `run`, off the run time's threads.
void remove_stale_partials();

// Ends only when every CommandTx is gone; a failed registration is retried after each retry pause.
boost::asio::awaitable<void> run(config::Config cfg, SharedUi shared, SharedSettings settings,
                                 Repaint repaint, CommandRx commands, Services svc);

} // namespace backend
