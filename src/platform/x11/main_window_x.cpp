#include "platform/x11/main_window_x.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11/display.hpp"

namespace platform::x11 {
namespace {

constexpr long ICONIC_STATE = 3;       // ICCCM WM_STATE value
constexpr long SOURCE_APPLICATION = 1; // _NET_ACTIVE_WINDOW: the request comes from an application
constexpr long STATE_REMOVE = 0;       // _NET_WM_STATE action
constexpr long MAX_PROPERTY_LONGS = 1 << 16;

struct XFreer {
    void operator()(unsigned char* p) const noexcept {
        if (p) XFree(p);
    }
};

// One property as raw items; nothing when it is missing or of another type.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    std::unique_ptr<unsigned char, XFreer> data;
};

std::optional<Property> read_property(Display* d, Window w, Atom name, Atom type) {
    Property p;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    ErrorTrap trap(d); // the window may be gone already
    int rc = XGetWindowProperty(d, w, name, 0, MAX_PROPERTY_LONGS, False, type, &p.type, &p.format, &p.count,
                                &after, &raw);
    p.data.reset(raw);
    if (rc != Success || trap.seen() || p.type == None || (type != AnyPropertyType && p.type != type))
        return std::nullopt;
    return p;
}

std::vector<long> longs_of(const Property& p) {
    if (p.format != 32) return {};
    // Xlib hands format-32 items as longs whatever the width of long.
    auto* items = reinterpret_cast<const long*>(p.data.get());
    return std::vector<long>(items, items + p.count);
}

std::optional<std::string> text_of(const std::optional<Property>& p) {
    if (!p || p->format != 8) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p->data.get()), p->count);
}

class XTopWindows final : public TopWindows {
public:
    explicit XTopWindows(DisplayPtr d) : d_(std::move(d)), root_(DefaultRootWindow(d_.get())) {}

    std::optional<Id> find(std::string_view title) override {
        auto list = read_property(dpy(), root_, atom("_NET_CLIENT_LIST"), XA_WINDOW);
        if (!list) return titled(root_children(), title);
        std::vector<Window> managed;
        for (long w : longs_of(*list))
            managed.push_back(static_cast<Window>(w));
        if (auto w = titled(managed, title)) return w;
        // Hidden to the tray, the window is withdrawn, and managers drop withdrawn windows from their
        // list. Only this process's own are taken: another program's hidden window stays hidden.
        return titled(own_withdrawn(), title);
    }

    bool iconic(Id w) override {
        if (auto st = read_property(dpy(), w, atom("WM_STATE"), atom("WM_STATE"))) {
            auto v = longs_of(*st);
            if (!v.empty() && v[0] == ICONIC_STATE) return true;
        }
        if (auto st = read_property(dpy(), w, atom("_NET_WM_STATE"), XA_ATOM)) {
            const long hidden = static_cast<long>(atom("_NET_WM_STATE_HIDDEN"));
            for (long a : longs_of(*st))
                if (a == hidden) return true;
        }
        return false;
    }

    bool withdrawn(Id w) override {
        XWindowAttributes a{};
        ErrorTrap trap(dpy()); // the window may be gone already
        return XGetWindowAttributes(dpy(), w, &a) != 0 && !trap.check() && a.map_state == IsUnmapped &&
               !iconic(w);
    }

    void show_without_focus(Id w) override {
        ErrorTrap trap(dpy());
        long zero = 0;
        XChangeProperty(dpy(), w, atom("_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&zero), 1);
        if (window_manager_running() && iconic(w)) {
            // A map request for an iconic window counts as an activation for some managers (openbox
            // focuses it), so the manager is asked to drop the hidden state instead.
            send_to_root(w, "_NET_WM_STATE", {STATE_REMOVE, static_cast<long>(atom("_NET_WM_STATE_HIDDEN"))});
        } else {
            // Hidden to the tray the window is withdrawn, and only a map brings it back; the user time
            // above keeps the manager from focusing it.
            XMapWindow(dpy(), w);
        }
        XFlush(dpy());
        trap.check();
    }

    void restore_and_focus(Id w) override {
        ErrorTrap trap(dpy());
        XMapRaised(dpy(), w);
        XFlush(dpy());
        if (window_manager_running()) {
            send_to_root(w, "_NET_ACTIVE_WINDOW", {SOURCE_APPLICATION, CurrentTime});
        } else {
            // The map above is processed first, so the window is viewable by the time focus moves.
            XSetInputFocus(dpy(), w, RevertToParent, CurrentTime);
        }
        XFlush(dpy());
        trap.check();
    }

private:
    Display* dpy() const { return d_.get(); }
    Atom atom(const char* name) { return XInternAtom(dpy(), name, False); }

    // A request about window `w` to the window manager, as EWMH client messages go.
    void send_to_root(Window w, const char* type, std::initializer_list<long> data) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = atom(type);
        ev.xclient.format = 32;
        int i = 0;
        for (long v : data)
            ev.xclient.data.l[i++] = v;
        XSendEvent(dpy(), root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    }

    std::optional<Window> titled(const std::vector<Window>& windows, std::string_view title) {
        for (Window w : windows) {
            auto name = text_of(read_property(dpy(), w, atom("_NET_WM_NAME"), atom("UTF8_STRING")));
            if (!name) name = text_of(read_property(dpy(), w, XA_WM_NAME, AnyPropertyType));
            if (name && *name == title) return w;
        }
        return std::nullopt;
    }

    std::vector<Window> root_children() {
        Window root_ret = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (XQueryTree(dpy(), root_, &root_ret, &parent, &children, &n) != 0 && children) {
            out.assign(children, children + n);
            XFree(children);
        }
        return out;
    }

    // Unmapped children of the root whose _NET_WM_PID is this process (a withdrawn window is handed
    // back to the root by its manager).
    std::vector<Window> own_withdrawn() {
        const long self = static_cast<long>(getpid());
        std::vector<Window> out;
        for (Window w : root_children()) {
            auto pid = read_property(dpy(), w, atom("_NET_WM_PID"), XA_CARDINAL);
            if (!pid) continue;
            auto v = longs_of(*pid);
            if (v.size() != 1 || v[0] != self) continue;
            XWindowAttributes a{};
            ErrorTrap trap(dpy()); // it may be gone by now
            if (XGetWindowAttributes(dpy(), w, &a) != 0 && !trap.check() && a.map_state == IsUnmapped)
                out.push_back(w);
        }
        return out;
    }

    bool window_manager_running() { return x11::window_manager_running(dpy()); }

    DisplayPtr d_;
    Window root_;
};

} // namespace

// A compliant window manager names a check window on the root that names itself back.
bool window_manager_running(Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    auto on_root = read_property(d, DefaultRootWindow(d), check, XA_WINDOW);
    if (!on_root) return false;
    auto v = longs_of(*on_root);
    if (v.empty()) return false;
    auto on_child = read_property(d, static_cast<Window>(v[0]), check, XA_WINDOW);
    if (!on_child) return false;
    auto back = longs_of(*on_child);
    return !back.empty() && back[0] == v[0];
}

bool take_focus_unmanaged(Display* d, unsigned long window) {
    if (!d || !window || window_manager_running(d)) return false;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    ErrorTrap trap(d); // the window may be going
    // A window that holds the focus without its toolkit knowing (the manager that gave it went) hears
    // of it only when it moves in again.
    if (focus == window) XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    // Back to the pointer's window when this one goes, as the keys went before the click.
    XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
    XFlush(d);
    return !trap.check();
}

std::unique_ptr<TopWindows> open_top_windows() {
    auto d = open_display();
    if (!d) return nullptr;
    return std::make_unique<XTopWindows>(std::move(*d));
}

} // namespace platform::x11
