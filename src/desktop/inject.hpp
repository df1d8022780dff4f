#pragma once
// Plays input events back on the local desktop: pointer moves mapped onto the selected monitor,
// buttons, the wheel, text, named keys, commands, and the switch of the streamed monitor.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "media/capture.hpp"
#include "protocol/input.hpp"

namespace inject {

// Synchronous; reports nothing and never fails. Safe to call from several threads at once.
void inject(const input::InputEvent& ev);

// The monitor a MouseMove is mapped onto, worked out anew for every move: the selected monitor when
// the index lies inside the list, else the primary. Logs the mapping once per process.
capture::MonitorRect target_monitor_rect();

// The choice itself: `selected` inside `monitors` picks that entry, anything else the primary
// (`primary_rect`). Width and height are raised to at least 1.
capture::MonitorRect choose_target(std::int32_t selected, std::span<const capture::MonitorRect> monitors,
                                   capture::MonitorRect primary_rect);

// The primary's rectangle with its real offset: the monitor flagged primary, else the first, else
// the whole root.
capture::MonitorRect primary_rect(std::span<const capture::Monitor> monitors, capture::MonitorRect root);

// Column and row for a 0..65535 position across `target`: x0 + (w - 1) * x / 65535, truncated toward
// zero, not clamped (values outside 0..65535 land outside the monitor). 64-bit, so nothing overflows.
std::pair<std::int64_t, std::int64_t> map_to_target(capture::MonitorRect target, std::int32_t x,
                                                    std::int32_t y);

// Wheel clicks for a Scroll: the 32-bit wrapped dy * 120 in whole notches, at most MAX_WHEEL_CLICKS.
// Positive is away from the user.
inline constexpr std::int32_t MAX_WHEEL_CLICKS = 100;
std::int32_t wheel_clicks(std::int32_t dy);

// X button for a MouseButton (0 left, 1 right, 2 middle); nullopt for any other.
std::optional<unsigned> x_button(std::uint8_t button);

// Keysym for one of the 13 key names (case-sensitive); nullopt for any other name.
std::optional<std::uint32_t> named_keysym(std::string_view name);

// How a non-blank RunCommand is started; the default runs the command launcher on a detached thread.
// Tests replace it to observe what would be started.
using CommandStarter = std::function<void(std::string cmd, bool console)>;
void set_command_starter(CommandStarter starter);

} // namespace inject
