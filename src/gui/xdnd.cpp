#include "gui/xdnd.hpp"

#include <SDL_syswm.h>

namespace gui {

std::optional<DragNote> xdnd_note(const SDL_Event& e) {
    if (e.type != SDL_SYSWMEVENT || !e.syswm.msg || e.syswm.msg->subsystem != SDL_SYSWM_X11)
        return std::nullopt;
    const XEvent& x = e.syswm.msg->msg.x11.event;
    if (x.type != ClientMessage) return std::nullopt;
    Display* d = x.xclient.display;
    // Interned once per display connection; SDL keeps one for the process.
    static Display* atoms_for = nullptr;
    static Atom enter = None, position = None, leave = None, drop = None;
    if (atoms_for != d) {
        enter = XInternAtom(d, "XdndEnter", False);
        position = XInternAtom(d, "XdndPosition", False);
        leave = XInternAtom(d, "XdndLeave", False);
        drop = XInternAtom(d, "XdndDrop", False);
        atoms_for = d;
    }
    const Atom t = x.xclient.message_type;
    if (t == enter || t == position) return DragNote{x.xclient.window, true};
    if (t == leave || t == drop) return DragNote{x.xclient.window, false};
    return std::nullopt;
}

unsigned long x11_window(SDL_Window* w) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!w || !SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return info.info.x11.window;
}

} // namespace gui
