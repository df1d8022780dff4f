#include "support/clipboard_manager.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/x11/display.hpp"

namespace testx {

namespace {

using Clock = std::chrono::steady_clock;

struct Atoms {
    Atom clipboard, manager, save_targets, targets, timestamp, multiple, incr, prop;
};

// The next event that pred accepts within `limit`; others are dropped.
template <class Pred> std::optional<XEvent> next_event(Display* d, Clock::duration limit, Pred pred) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (pred(ev)) return ev;
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 20);
    }
    return std::nullopt;
}

std::optional<std::string> take_property(Display* d, Window w, Atom prop, Atom* type_out) {
    std::string out;
    for (long offset = 0;;) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, prop, offset, 1L << 20, False, AnyPropertyType, &type, &format, &n,
                               &after, &data) != Success)
            return std::nullopt;
        *type_out = type;
        const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
        if (data) out.append(reinterpret_cast<char*>(data), n * unit);
        if (data) XFree(data);
        // The offset counts 32-bit units.
        offset += static_cast<long>(format == 32 ? n : n * unit / 4);
        if (after == 0) break;
    }
    XDeleteProperty(d, w, prop);
    XFlush(d);
    return out;
}

// One target of the current CLIPBOARD owner, incremental transfers included.
std::optional<std::string> convert(Display* d, Window win, const Atoms& a, Atom target, Time t) {
    XConvertSelection(d, a.clipboard, target, a.prop, win, t);
    XFlush(d);
    auto ev = next_event(d, std::chrono::seconds(5), [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == win;
    });
    if (!ev || ev->xselection.property == None) return std::nullopt;
    Atom type = None;
    auto first = take_property(d, win, a.prop, &type);
    if (!first || type != a.incr) return first;
    std::string all;
    for (;;) {
        auto pe = next_event(d, std::chrono::seconds(5), [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == a.prop &&
                   e.xproperty.state == PropertyNewValue;
        });
        if (!pe) return std::nullopt;
        auto chunk = take_property(d, win, a.prop, &type);
        if (!chunk) return std::nullopt;
        if (chunk->empty()) return all;
        all += *chunk;
    }
}

} // namespace

ClipboardManager::ClipboardManager() {
    thread_ = std::thread([this] { run(); });
    for (int i = 0; i < 6000 && !ready_; ++i) // a busy machine starts its thread late
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ClipboardManager::~ClipboardManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::map<std::string, std::string> ClipboardManager::saved() {
    std::lock_guard lk(mu_);
    return saved_;
}

void ClipboardManager::run() {
    auto conn = platform::x11::open_display();
    if (!conn) return;
    Display* d = conn->get();
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, win, PropertyChangeMask);
    Atoms a{XInternAtom(d, "CLIPBOARD", False),    XInternAtom(d, "CLIPBOARD_MANAGER", False),
            XInternAtom(d, "SAVE_TARGETS", False), XInternAtom(d, "TARGETS", False),
            XInternAtom(d, "TIMESTAMP", False),    XInternAtom(d, "MULTIPLE", False),
            XInternAtom(d, "INCR", False),         XInternAtom(d, "QLM_TEST_MANAGER", False)};
    XSetSelectionOwner(d, a.manager, win, CurrentTime);
    if (XGetSelectionOwner(d, a.manager) != win) return;
    ready_ = true;

    std::map<Atom, std::string> kept;
    while (!stop_) {
        auto ev = next_event(d, std::chrono::milliseconds(50),
                             [](const XEvent& e) { return e.type == SelectionRequest; });
        if (!ev) continue;
        const XSelectionRequestEvent& r = ev->xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        if (r.selection == a.manager && r.target == a.save_targets) {
            // The targets to keep are listed in the request's property; without one, all of them.
            std::vector<Atom> wanted;
            Atom type = None;
            if (r.property != None) {
                if (auto list = take_property(d, r.requestor, r.property, &type); list && type == XA_ATOM)
                    for (std::size_t i = 0; i + sizeof(long) <= list->size(); i += sizeof(long))
                        wanted.push_back(static_cast<Atom>(*reinterpret_cast<const long*>(list->data() + i)));
            }
            if (wanted.empty())
                if (auto list = convert(d, win, a, a.targets, r.time))
                    for (std::size_t i = 0; i + sizeof(long) <= list->size(); i += sizeof(long))
                        wanted.push_back(static_cast<Atom>(*reinterpret_cast<const long*>(list->data() + i)));
            std::map<Atom, std::string> copies;
            for (Atom t : wanted) {
                if (t == a.targets || t == a.timestamp || t == a.multiple || t == a.save_targets) continue;
                if (auto data = convert(d, win, a, t, r.time)) copies[t] = std::move(*data);
            }
            if (!copies.empty()) {
                kept = std::move(copies);
                std::lock_guard lk(mu_);
                saved_.clear();
                for (const auto& [t, data] : kept) {
                    char* name = XGetAtomName(d, t);
                    if (name) saved_[name] = data;
                    if (name) XFree(name);
                }
                reply.property = r.property != None ? r.property : a.save_targets;
                XSetSelectionOwner(d, a.clipboard, win, CurrentTime);
                ++saves_;
            }
        } else if (r.selection == a.clipboard && r.owner == win && !kept.empty()) {
            const Atom prop = r.property != None ? r.property : r.target;
            if (r.target == a.targets) {
                std::vector<long> list{static_cast<long>(a.targets)};
                for (const auto& [t, data] : kept)
                    list.push_back(static_cast<long>(t));
                XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list.data()),
                                static_cast<int>(list.size()));
                reply.property = prop;
            } else if (auto it = kept.find(r.target); it != kept.end()) {
                XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->second.data()),
                                static_cast<int>(it->second.size()));
                reply.property = prop;
            }
        }
        XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }
}

} // namespace testx
