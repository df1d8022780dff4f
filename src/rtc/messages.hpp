#pragma once
// The small messages of a session: chat lines, meta records and voice bytes, their senders and the
// readers the receiving handlers use.
//
// The senders never report failure: a check, a gate or an empty slot drops the message silently, and
// a failed send is ignored. Each slot's sends go through one FIFO (a strand), so two chat lines or two
// audio packets leave in the order they were given; the caller never waits for the network.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/slot.hpp"

namespace rtc {

inline constexpr std::size_t CHAT_MAX_TEXT = 4000;    // bytes of UTF-8 in one chat line
inline constexpr std::size_t CHAT_MAX_MESSAGE = 4064; // bytes of one received chat message
inline constexpr std::size_t META_MAX_MESSAGE = 4096;

// Queues one binary message for the channel the slot holds when its turn comes; an empty slot then
// drops it (nothing waits for a channel to arrive).
void send_on_slot(const SendFifo& fifo, std::shared_ptr<ChannelSlot> slot, std::string bytes);

// {"text":...} for a line of 1..4,000 bytes whose message stays within what the receiver takes;
// nothing otherwise.
std::optional<std::string> chat_message(std::string_view line);

// A gate that is present and false drops the message (the host before its controller is admitted).
// send_chat answers whether it took the line: the right size, the gate open and a channel in the slot.
bool send_chat(const SendFifo& fifo, std::shared_ptr<ChannelSlot> slot, const Flag& gate, std::string line);
void send_meta(const SendFifo& fifo, std::shared_ptr<ChannelSlot> slot, std::string bytes);
void send_voice(const SendFifo& fifo, std::shared_ptr<ChannelSlot> slot, const Flag& gate,
                std::vector<std::uint8_t> bytes);
// The slot holds a channel (its state is not consulted) and the gate, if any, is open: a host's
// ring before its controller is admitted would be dropped by send_voice.
bool voice_ready(const ChannelSlot& slot, const Flag& gate = nullptr);

// The line of a chat message: at most 4,064 bytes, an object whose "text" is a string of 1..4,000
// bytes (other members ignored, keys given twice refused).
std::optional<std::string> decode_chat(std::string_view message);

// The whole text of a meta message: at most 4,096 bytes, an object with a string "name" or any
// "qlm_switch" (null included).
std::optional<std::string> decode_meta(std::string_view message);

// The description of this PC that each side sends first on "meta" (its system queries run on the
// calling thread).
std::string local_meta_json();

} // namespace rtc
