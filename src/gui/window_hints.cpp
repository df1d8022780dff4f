#include "gui/window_hints.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace gui {

void keep_only_close_button(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    Display* d = info.info.x11.display;
    // flags, functions, decorations, input mode, status: the functions field only.
    constexpr long HINTS_FUNCTIONS = 1L << 0, FUNC_MOVE = 1L << 2, FUNC_CLOSE = 1L << 5;
    long hints[5] = {HINTS_FUNCTIONS, FUNC_MOVE | FUNC_CLOSE, 0, 0, 0};
    const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    XChangeProperty(d, info.info.x11.window, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(hints), 5);
    XFlush(d);
}

} // namespace gui
