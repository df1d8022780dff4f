#pragma once
// Window-manager hints SDL has no call for.

struct SDL_Window;

namespace gui {

// Best effort: asks the window manager (Motif hints) to offer moving and closing only, so the window
// shows no minimise or maximise button. Does nothing off X11.
void keep_only_close_button(SDL_Window* window);

} // namespace gui
