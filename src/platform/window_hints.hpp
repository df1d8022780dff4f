#pragma once
// Window-manager hints the window toolkit has no call for.

namespace platform {

// Best effort: asks the window manager (Motif hints) to offer moving and closing only, so the X11
// window shows no minimise or maximise button. `display` is the toolkit's Xlib connection.
void keep_only_close_button(void* display, unsigned long window);

// Sets the window's EWMH title (_NET_WM_NAME, UTF-8). The toolkit leaves it out for a title outside
// ASCII when the process runs under a non-UTF-8 locale, and window managers then show the legacy name
// garbled.
void set_utf8_title(void* display, unsigned long window, const char* utf8);

} // namespace platform
