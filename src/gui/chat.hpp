#pragma once
// The chat panel's text rules: what a send takes of the input, and how a table text gets its one
// value. Kept apart from the drawing so the rules are testable without a frame.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "backend/state.hpp"

namespace gui {

// The session drops lines above 4,000 bytes, so a line is cut by characters and by bytes alike.
inline constexpr std::size_t CHAT_MAX_CHARS = 4000;
inline constexpr std::size_t CHAT_MAX_BYTES = 4000;

// The input trimmed of white space at both ends and cut to the limits at a character boundary;
// nothing when only white space is left.
std::optional<std::string> chat_text_to_send(std::string_view input);

// The panel's own copy of a partner's lines, taken a few at a time as they come, with each bubble's
// text size so that a frame measures only new lines and draws only those in view.
struct ChatLine {
    backend::ChatMsg msg;
    float w = 0, h = 0;    // the text's size, at ChatView::wrap once measured
    bool measured = false; // at the view's wrap and atlas
    bool sized = false;    // measured once: the line takes its place (a stale size until measured again)
};
struct ChatView {
    std::deque<ChatLine> lines; // oldest first, at most backend::CHAT_HISTORY
    std::uint64_t next = 0;     // the log's number of the next line to take
    float wrap = -1;            // the wrap width and atlas the sizes were measured with
    std::uint64_t fonts = 0;
    float dropped = 0; // the height of lines dropped from the top since the last frame
};

// How long a frame measures lines at most (always at least one): a flood of long lines measured in
// one frame kept the window from answering for many seconds. The next frame goes on. A whole history
// of ordinary lines fits in one such frame.
inline constexpr std::chrono::milliseconds CHAT_MEASURE_BUDGET{100};

// `table_text` with its first "{}" replaced by `value`. Neither is ever read as a format string.
std::string fill_first(std::string_view table_text, std::string_view value);

} // namespace gui
