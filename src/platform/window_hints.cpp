#include "platform/window_hints.hpp"

#include <cstring>

#include <X11/Xlib.h>

namespace platform {

void keep_only_close_button(void* display, unsigned long window) {
    auto* d = static_cast<Display*>(display);
    if (!d || !window) return;
    // flags, functions, decorations, input mode, status: the functions field only.
    constexpr long HINTS_FUNCTIONS = 1L << 0, FUNC_MOVE = 1L << 2, FUNC_CLOSE = 1L << 5;
    long hints[5] = {HINTS_FUNCTIONS, FUNC_MOVE | FUNC_CLOSE, 0, 0, 0};
    const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    XChangeProperty(d, window, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
    XFlush(d);
}

void set_utf8_title(void* display, unsigned long window, const char* utf8) {
    auto* d = static_cast<Display*>(display);
    if (!d || !window || !utf8) return;
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(utf8),
                    static_cast<int>(std::strlen(utf8)));
    XFlush(d);
}

} // namespace platform
