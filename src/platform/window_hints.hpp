#pragma once
// Window-manager hints the window toolkit has no call for.

namespace platform {

// Best effort: asks the window manager (Motif hints) to offer moving and closing only, so the X11
// window shows no minimise or maximise button. `display` is the toolkit's Xlib connection.
void keep_only_close_button(void* display, unsigned long window);

} // namespace platform
