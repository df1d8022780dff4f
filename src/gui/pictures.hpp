#pragma once
// The pictures compiled into the program (resources/*.png) and their decoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "util/frame.hpp"

namespace gui {

// The PNG bytes of an embedded picture by its texture name ("app-logo", "call-answer", "call-end",
// "action-lightning"); empty for an unknown name.
std::span<const std::uint8_t> embedded_png(std::string_view name);

// Decodes a PNG into unmultiplied 8-bit RGBA of the picture's size; nothing on damaged data.
std::optional<RgbaFrame> decode_png(std::span<const std::uint8_t> png);

} // namespace gui
