#pragma once
// The viewer's local mouse and keyboard as the input events the host injects, as pure functions of the
// window's events.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/input.hpp"

namespace viewer {

std::int32_t pointer_axis(double p, std::uint32_t extent); // 0..65535
input::MouseMove map_pointer(double px, double py, std::uint32_t w, std::uint32_t h);
enum class Button { Left, Right, Middle, Back, Forward, Other };
std::optional<input::InputEvent> map_button(Button b, bool down);
enum class WheelUnit { Lines, Pixels };
std::optional<input::InputEvent> map_wheel(double amount, WheelUnit unit);
// `sym` is an SDL key code: the named keys, on press and release. Characters come as text.
std::optional<input::InputEvent> map_key(std::int32_t sym, bool down);
// Text from a text event; Space is a named key, and a key pressed as a shortcut (Ctrl, Alt or Super
// held) types nothing on the host.
std::optional<input::InputEvent> map_text(std::string_view text, bool shortcut);
// The button of an SDL mouse-button event.
Button sdl_button(std::uint8_t button);

} // namespace viewer
