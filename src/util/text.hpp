#pragma once
// Text from outside (peers, files, the network) made safe for one log or console line.

#include <string>
#include <string_view>

namespace util {

// `s` in double quotes, so that it can neither end the line nor pass for something the program wrote:
// `"` and `\` take a backslash; line feed, carriage return, tab and NUL their short forms (\n \r \t \0);
// the other C0 controls, DEL, the C1 controls and the Unicode line and paragraph separators become
// \u{hex}; a byte that is not part of valid UTF-8 becomes \x{hex}. Everything else stays as it is.
std::string quote_for_log(std::string_view s);

// Text from a peer made fit to be stored, drawn or shown in a notification: each C0 control (NUL, line
// breaks and ESC among them), DEL, C1 control and bidirectional control (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069, which reorder what is around them on screen) becomes "_". Everything
// else, bytes that are not UTF-8 included, stays as it is. File names keep the three marks
// (`BidiMarks::keep`): a mark cannot turn a name around the way an override or isolate does.
enum class BidiMarks { replace, keep };
std::string replace_controls(std::string_view s, BidiMarks marks = BidiMarks::replace);

} // namespace util
