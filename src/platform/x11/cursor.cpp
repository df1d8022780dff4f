#include "platform/x11/cursor.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/x11/display.hpp"

namespace platform::x11 {

std::optional<PointerPos> pointer_position(Display* d) {
    if (connection_lost(d)) return std::nullopt;
    ErrorTrap trap(d);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    if (trap.seen()) return std::nullopt;
    return PointerPos{rx, ry};
}

std::optional<PointerPos> pointer_position() {
    auto d = thread_display();
    if (!d) return std::nullopt;
    return pointer_position(*d);
}

Result<CursorImage> cursor_image(Display* d) {
    int ev = 0, err = 0;
    if (!XFixesQueryExtension(d, &ev, &err)) return util::fail("XFIXES not available");
    ErrorTrap trap(d);
    XFixesCursorImage* ci = XFixesGetCursorImage(d);
    if (!ci) {
        auto e = trap.check();
        return util::fail("{}", e ? *e : std::string("no cursor image"));
    }
    CursorImage out;
    out.x = ci->x;
    out.y = ci->y;
    out.width = ci->width;
    out.height = ci->height;
    out.xhot = ci->xhot;
    out.yhot = ci->yhot;
    if (ci->name) out.name = ci->name;
    size_t n = size_t{ci->width} * ci->height;
    out.rgba.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
        // Premultiplied ARGB in the low 32 bits of each (64-bit) element.
        uint32_t p = static_cast<uint32_t>(ci->pixels[i] & 0xffffffffu);
        uint32_t a = p >> 24;
        auto un = [a](uint32_t c) {
            return static_cast<uint8_t>(a ? std::min<uint32_t>(255, c * 255 / a) : 0);
        };
        out.rgba[i * 4 + 0] = un((p >> 16) & 0xff);
        out.rgba[i * 4 + 1] = un((p >> 8) & 0xff);
        out.rgba[i * 4 + 2] = un(p & 0xff);
        out.rgba[i * 4 + 3] = static_cast<uint8_t>(a);
    }
    XFree(ci);
    return out;
}

struct CursorVisibility::State {
    DisplayPtr d;
    int event_base = 0;
    bool stale = true;
    bool visible = true;
};

CursorVisibility::CursorVisibility() : s_(std::make_unique<State>()) {}
CursorVisibility::~CursorVisibility() = default;

bool CursorVisibility::visible() {
    if (s_->d && connection_lost(s_->d.get())) s_->d.reset();
    if (!s_->d) {
        auto d = open_display();
        if (!d) return true;
        int err = 0;
        if (!XFixesQueryExtension(d->get(), &s_->event_base, &err)) return true;
        XFixesSelectCursorInput(d->get(), DefaultRootWindow(d->get()), XFixesDisplayCursorNotifyMask);
        s_->d = std::move(*d);
        s_->stale = true;
    }
    Display* d = s_->d.get();
    while (!connection_lost(d) && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == s_->event_base + XFixesCursorNotify) s_->stale = true;
    }
    if (s_->stale) {
        auto img = cursor_image(d);
        if (!img) return true;
        bool any = false;
        for (std::size_t i = 3; i < img->rgba.size() && !any; i += 4) any = img->rgba[i] != 0;
        s_->visible = any;
        s_->stale = false;
    }
    return s_->visible;
}

} // namespace platform::x11
