#pragma once
// The callbacks the backend hands to each session it builds and to its audio engines. None does session
// work: each changes the shared record and asks for a repaint, or pushes into one of the backend's
// channels, so a session's tasks never wait on the GUI or the backend. What a peer sends waits there
// only up to a backlog; past it, it is dropped, as a network that is too slow would drop it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/state.hpp"
#include "media/audio.hpp"
#include "rtc/files.hpp"
#include "util/channel.hpp"

namespace backend {

// The main window, as the backend may touch it: both return at once.
struct Window {
    std::function<void()> wake;    // show it if minimised, without activating it
    std::function<void()> restore; // restore it and bring it to the front
};

using ControlMsg = std::pair<std::uint64_t, std::vector<std::uint8_t>>;
using ControlTx = util::ChannelPtr<ControlMsg>;
using SwitchTx = util::ChannelPtr<std::uint64_t>;
using BytesTx = util::ChannelPtr<std::vector<std::uint8_t>>;
// Runs a short blocking job (a settings save) off the run time's workers.
using Blocking = std::function<void(std::function<void()>)>;

// What every sink of one backend shares.
struct SinkContext {
    SharedUi ui;
    SharedSettings settings;
    Repaint repaint;
    Window window;
    Blocking blocking;
};

// Messages of the "voice" channel waiting for the backend: frames past the first backlog are dropped
// (a second of audio is late enough), anything else past the second.
inline constexpr std::size_t MAX_QUEUED_FRAMES = 50;
inline constexpr std::size_t MAX_QUEUED_CONTROL = 256;
// Role-switch requests waiting for the backend; one would do.
inline constexpr std::size_t MAX_QUEUED_SWITCHES = 4;

// Chat lines closer together than this are one burst: only its first wakes the main window.
inline constexpr std::chrono::milliseconds CHAT_BURST_GAP{3000};

std::function<void(std::string)> ctrl_chat_sink(const SinkContext& c, std::uint64_t peer);
std::function<void(std::string)> host_chat_sink(const SinkContext& c, std::uint64_t peer);
std::function<void(std::vector<std::uint8_t>)> forward_control(const SinkContext& c, ControlTx tx,
                                                               std::uint64_t peer);
// Wakes the main window first for a call ring (first byte 1).
std::function<void(std::vector<std::uint8_t>)> forward_control_waking(const SinkContext& c, ControlTx tx,
                                                                      std::uint64_t peer);
std::function<void(rtc::FileProgress)> file_progress_sink(const SinkContext& c);
// Starts the clock of the offer numbered `seq`.
using OfferClock = std::function<void(std::uint64_t seq)>;
// Wakes the main window, whose card asks the user, and starts the offer's clock.
std::function<void()> file_offer_sink(const SinkContext& c, std::uint64_t peer, OfferClock clock = {});
// Publishes each word of a push to `peer` in UiShared::pushes; a cut-off also becomes the status text.
rtc::PushSink file_push_sink(const SinkContext& c, std::uint64_t peer);
std::string cut_off_text(std::uint64_t peer, const std::string& name);
std::function<void(std::string)> ctrl_meta_sink(const SinkContext& c, std::uint64_t peer);
// A role-switch request goes to `tx`; anything else is a description.
std::function<void(std::string)> host_meta_sink(const SinkContext& c, SwitchTx tx, std::uint64_t peer);
// A save of a partner's name that waits for the blocking runner; a newer name takes its place, so a
// peer that keeps renaming itself costs one waiting save, not one each.
struct NameSave {
    std::mutex mu;
    std::optional<std::string> name;
};
// The description path both meta sinks share: peers, and the partner's display name in the settings.
void store_description(const SinkContext& c, std::uint64_t peer, const std::string& text,
                       const std::shared_ptr<NameSave>& pending = std::make_shared<NameSave>());
// {"qlm_switch":"go"}, other members allowed.
bool is_switch_request(std::string_view text);

audio::FrameSink mic_sink(BytesTx tx);
audio::FrameSink loopback_sink(BytesTx tx);
// The kind byte, then the samples little-endian.
std::vector<std::uint8_t> sound_packet(std::uint8_t kind, std::span<const std::int16_t> samples);

} // namespace backend
