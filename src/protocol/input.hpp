#pragma once
// One input action of the controller's user: the unit in which mouse, keyboard and command input
// travels from controller to host, as one JSON text per event.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace input {

// Pointer position across the target monitor: 0 is the left/top edge, 65535 the right/bottom edge.
struct MouseMove {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const MouseMove&) const = default;
};

// 0 left, 1 right, 2 middle; other values are carried and ignored on playback.
struct MouseButton {
    std::uint8_t button = 0;
    bool down = false;
    bool operator==(const MouseButton&) const = default;
};

// Wheel notches; positive dy turns the wheel away from the user, positive dx scrolls to the right.
// dx travels as an extra member "dx", written only when it is not 0: a peer that knows only dy ignores
// it, and what it was sent before reads the same.
struct Scroll {
    std::int32_t dy = 0;
    std::int32_t dx = 0;
    bool operator==(const Scroll&) const = default;
};

struct Text {
    std::string s;
    bool operator==(const Text&) const = default;
};

struct KeyNamed {
    std::string name;
    bool down = false;
    bool operator==(const KeyNamed&) const = default;
};

struct RunCommand {
    std::string cmd;
    bool console = false;
    bool operator==(const RunCommand&) const = default;
};

// Negative means no monitor chosen.
struct SwitchMonitor {
    std::int32_t index = 0;
    bool operator==(const SwitchMonitor&) const = default;
};

using InputEvent = std::variant<MouseMove, MouseButton, Scroll, Text, KeyNamed, RunCommand, SwitchMonitor>;

// Compact JSON: "t" first, then the fields in declaration order. Never fails.
std::string write_event(const InputEvent& ev);

// Strict reader: one object (tag anywhere, every field exactly once, strict integer ranges) or the
// array form ["Variant", fields...]. Callers drop events that fail to read.
Result<InputEvent> read_event(std::string_view bytes);

// One line for logs, e.g. MouseMove { x: 10, y: 20 }. What was typed (Text) and command lines
// (RunCommand) may be passwords or secrets: they appear only as their length in bytes.
std::string debug_form(const InputEvent& ev);

// The variant's name as written in "t".
std::string_view variant_name(const InputEvent& ev);

// One code point of a UTF-8 text. An invalid or truncated sequence reads as U+FFFD of length 1 with
// `valid` false, so a walk over any bytes always advances.
struct CodePoint {
    char32_t cp = 0;
    std::size_t len = 0;
    bool valid = false;
};
CodePoint utf8_at(std::string_view s, std::size_t pos);

} // namespace input
