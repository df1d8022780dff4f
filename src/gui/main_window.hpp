#pragma once
// What the backend and the GUI may do to the main window from any thread: both return at once and do
// their work on a short-lived thread of their own.

#include <string_view>

namespace gui {

inline constexpr std::string_view MAIN_TITLE = "Quillmaren  1.0.78"; // two blanks

// Shows the main window if it is minimised, without activating it.
void wake_main_window();
// Up to 15 times: restore it and bring it to the front, 30 ms apart while it stays minimised.
void restore_main_window();

} // namespace gui
