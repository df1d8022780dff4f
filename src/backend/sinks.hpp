#pragma once
// The callbacks the backend hands to each session it builds and to its audio engines. None does session
// work: each changes the shared record and asks for a repaint, or pushes into one of the backend's
// unbounded channels, so a session's tasks never wait on the GUI or the backend.

#include <cstdint>
#include <functional>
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

std::function<void(std::string)> ctrl_chat_sink(const SinkContext& c, std::uint64_t peer);
std::function<void(std::string)> host_chat_sink(const SinkContext& c, std::uint64_t peer);
std::function<void(std::vector<std::uint8_t>)> forward_control(const SinkContext& c, ControlTx tx,
                                                               std::uint64_t peer);
// Wakes the main window first for a call ring (first byte 1).
std::function<void(std::vector<std::uint8_t>)> forward_control_waking(const SinkContext& c, ControlTx tx,
                                                                      std::uint64_t peer);
std::function<void(rtc::FileProgress)> file_progress_sink(const SinkContext& c);
std::function<void()> file_offer_sink(const SinkContext& c, std::uint64_t peer);
std::function<void(std::string)> ctrl_meta_sink(const SinkContext& c, std::uint64_t peer);
// A role-switch request goes to `tx`; anything else is a description.
std::function<void(std::string)> host_meta_sink(const SinkContext& c, SwitchTx tx, std::uint64_t peer);
// The description path both meta sinks share: peers, and the partner's display name in the settings.
void store_description(const SinkContext& c, std::uint64_t peer, const std::string& text);
// {"qlm_switch":"go"}, other members allowed.
bool is_switch_request(std::string_view text);

audio::FrameSink mic_sink(BytesTx tx);
audio::FrameSink loopback_sink(BytesTx tx);
// The kind byte, then the samples little-endian.
std::vector<std::uint8_t> sound_packet(std::uint8_t kind, std::span<const std::int16_t> samples);

} // namespace backend
