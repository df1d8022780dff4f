#pragma once
// Synthetic input through the XTEST extension: the stand-in for SendInput, SetCursorPos, GetCursorPos
// and GetKeyState. One process-wide injection connection, used under one lock, so a text typed for one
// injector never interleaves with another injector's input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/frame.hpp"
#include "platform/x11/cursor.hpp"
#include "util/error.hpp"

namespace platform::xtest {

// X11 keysym values (X11/keysymdef.h) of the keys injection names.
namespace keysym {
inline constexpr std::uint32_t BACKSPACE = 0xff08;
inline constexpr std::uint32_t TAB = 0xff09;
inline constexpr std::uint32_t RETURN = 0xff0d;
inline constexpr std::uint32_t ESCAPE = 0xff1b;
inline constexpr std::uint32_t HOME = 0xff50;
inline constexpr std::uint32_t LEFT = 0xff51;
inline constexpr std::uint32_t UP = 0xff52;
inline constexpr std::uint32_t RIGHT = 0xff53;
inline constexpr std::uint32_t DOWN = 0xff54;
inline constexpr std::uint32_t END = 0xff57;
inline constexpr std::uint32_t CAPS_LOCK = 0xffe5;
inline constexpr std::uint32_t DELETE = 0xffff;
inline constexpr std::uint32_t SPACE = 0x0020;
} // namespace keysym

// X pointer buttons; 4 to 7 are the wheel (up, down, left, right), one click per notch.
namespace button {
inline constexpr unsigned LEFT = 1;
inline constexpr unsigned MIDDLE = 2;
inline constexpr unsigned RIGHT = 3;
inline constexpr unsigned WHEEL_UP = 4;
inline constexpr unsigned WHEEL_DOWN = 5;
inline constexpr unsigned WHEEL_LEFT = 6;
inline constexpr unsigned WHEEL_RIGHT = 7;
} // namespace button

// The keysym X gives code point cp: Latin-1 printable characters are their own keysym, all others
// 0x01000000 + cp.
std::uint32_t keysym_for(char32_t cp);

// Makes the display `name` the calling thread's injection connection (every call below on this thread
// then goes there); a connection to the same display that still works is kept. The stand-in for a
// thread's own desktop.
Result<> attach_thread_display(const std::string& name, const std::string& cookie);
// The display the calling thread injects into: its attached one, else $DISPLAY.
std::string thread_display_name();

// Every call opens the injection connection on first use (and again after the server went away) and
// reports a missing display as an error; the injection itself ignores these errors.

// Moves the pointer to root coordinates, clamped to the root window first (the protocol carries
// 16-bit coordinates, so a far-off value would otherwise wrap).
Result<> move_pointer(std::int64_t x, std::int64_t y);
Result<> press_button(unsigned x_button, bool down);
// `count` press-release pairs; the caller bounds the count.
Result<> click_button(unsigned x_button, unsigned count);
// Presses or releases the first key that carries the keysym; a keysym on no key does nothing.
Result<> press_key(std::uint32_t keysym, bool down);
// Types the code points exactly as given, as one uninterrupted batch: characters missing from the
// keymap go through spare keycodes, line feed and carriage return become Return, tab becomes Tab, and
// a locked Caps Lock is lifted for the duration so letters keep their case. The spare keycodes stay
// lent for a while after the text and go back to NoSymbol on their own once unused; a text with more
// such characters than the server has spare keycodes waits for a lent one to have rested.
Result<> type_text(std::u32string_view text);

Result<x11::PointerPos> pointer_position();
Result<bool> caps_lock_locked();

// The monitor list as the injection connection sees it, and the size of the root window.
Result<std::vector<capture::Monitor>> monitors();
Result<capture::MonitorRect> root_rect();

} // namespace platform::xtest
