#pragma once
// The keys the relay service presses for a secure attention request.

#include <string>

#include "util/error.hpp"

namespace platform::x11 {

// Control_L, Alt_L and Delete pressed in that order and released in reverse, through XTEST on a
// connection of its own to `display` (a non-empty `cookie` authorises it). Never through the kernel's
// input layer: on a text console that sequence reboots the machine.
Result<> send_ctrl_alt_del(const std::string& display, const std::string& cookie);

} // namespace platform::x11
