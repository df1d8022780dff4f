#pragma once
// A drag source on an X screen, as a file manager is one: drops a URI list on a window the XDND way.

#include <chrono>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace testx {

// A drag source that drops one file on `target` at root (x, y) the XDND way; true once the target
// said it finished.
inline bool xdnd_drop(Display* d, Window target, int x, int y, const std::string& uri) {
    const Window root = DefaultRootWindow(d);
    const Window src = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    auto atom = [&](const char* n) { return XInternAtom(d, n, False); };
    const Atom selection = atom("XdndSelection"), uri_list = atom("text/uri-list");
    XSetSelectionOwner(d, selection, src, CurrentTime);
    auto message = [&](const char* type, long l1, long l2, long l3, long l4) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.display = d;
        e.xclient.window = target;
        e.xclient.message_type = atom(type);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(src);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(d, target, False, NoEventMask, &e);
        XFlush(d);
    };
    message("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
    message("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime,
            static_cast<long>(atom("XdndActionCopy")));
    bool status = false, finished = false, dropped = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !finished && std::chrono::steady_clock::now() < end;) {
        if (status && !dropped) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(300)); // let the window show its drop hint for a frame
            message("XdndDrop", 0, CurrentTime, 0, 0);
            dropped = true;
        }
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ClientMessage && e.xclient.message_type == atom("XdndStatus")) status = true;
            if (e.type == ClientMessage && e.xclient.message_type == atom("XdndFinished")) finished = true;
            if (e.type == SelectionRequest) {
                const XSelectionRequestEvent& r = e.xselectionrequest;
                XEvent n{};
                n.xselection.type = SelectionNotify;
                n.xselection.requestor = r.requestor;
                n.xselection.selection = r.selection;
                n.xselection.target = r.target;
                n.xselection.time = r.time;
                n.xselection.property = None;
                if (r.target == uri_list) {
                    XChangeProperty(d, r.requestor, r.property, uri_list, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(uri.data()),
                                    static_cast<int>(uri.size()));
                    n.xselection.property = r.property;
                }
                XSendEvent(d, r.requestor, False, NoEventMask, &n);
                XFlush(d);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XDestroyWindow(d, src);
    XFlush(d);
    return finished;
}

} // namespace testx
