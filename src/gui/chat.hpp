#pragma once
// The chat panel's text rules: what a send takes of the input, and how a table text gets its one
// value. Kept apart from the drawing so the rules are testable without a frame.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gui {

// The session drops lines above 4,000 bytes, so a line is cut by characters and by bytes alike.
inline constexpr std::size_t CHAT_MAX_CHARS = 4000;
inline constexpr std::size_t CHAT_MAX_BYTES = 4000;

// The input trimmed of white space at both ends and cut to the limits at a character boundary;
// nothing when only white space is left.
std::optional<std::string> chat_text_to_send(std::string_view input);

// `table_text` with its first "{}" replaced by `value`. Neither is ever read as a format string.
std::string fill_first(std::string_view table_text, std::string_view value);

} // namespace gui
