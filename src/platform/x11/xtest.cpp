#include "platform/x11/xtest.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "platform/x11/display.hpp"
#include "platform/x11/monitors.hpp"

namespace platform::xtest {

namespace {

using Clock = std::chrono::steady_clock;

// A receiver looks a keysym up only when it reads the key event, so a spare keycode is given back to
// NoSymbol no sooner than this after its last tap (restoring at once lost most characters).
constexpr auto RESTORE_DELAY = std::chrono::milliseconds(20);

std::mutex g_mu; // guards the connection and every request made on it

// Lives as long as the process and is never closed at exit: closing runs Xlib's handlers, which may
// outlive the connection bookkeeping of the display layer during static destruction.
x11::DisplayPtr& shared_connection() {
    static auto* conn = new x11::DisplayPtr;
    return *conn;
}

// A thread that attached to a display of its own injects there and never into the shared connection.
thread_local x11::DisplayPtr t_attached;
thread_local std::string t_attached_name;

Result<Display*> connection() {
    if (t_attached) {
        if (x11::connection_lost(t_attached.get()))
            return util::fail("connection to the X server {} lost", t_attached_name);
        return t_attached.get();
    }
    auto& conn = shared_connection();
    if (conn && x11::connection_lost(conn.get())) conn.reset();
    if (!conn) {
        auto d = x11::open_display();
        if (!d) return std::unexpected(d.error());
        int ev = 0, err = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(d->get(), &ev, &err, &major, &minor))
            return util::fail("the X server {} has no XTEST extension", x11::display_name());
        conn = std::move(*d);
    }
    return conn.get();
}

// Our own connection gets a MappingNotify for every remap; read them so the queue never grows.
void drain(Display* d) {
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
}

// Runs f on the injection connection under the lock. When the server went away under the request (a
// restarted display), it runs once more on a fresh connection.
template <class F> auto with_connection(F&& f) -> decltype(f(static_cast<Display*>(nullptr))) {
    std::lock_guard lk(g_mu);
    for (int attempt = 0;; ++attempt) {
        auto d = connection();
        if (!d) return std::unexpected(d.error());
        auto r = [&] {
            x11::ErrorTrap trap(*d);
            return f(*d);
        }();
        if (!x11::connection_lost(*d)) {
            drain(*d);
            return r;
        }
        if (t_attached) return util::fail("connection to the X server {} lost", t_attached_name);
        shared_connection().reset();
        if (attempt == 1) return util::fail("connection to the X server {} lost", x11::display_name());
    }
}

struct KeyPos {
    KeyCode code = 0;
    int level = 0; // 0 plain, 1 with Shift
};

// The server's current keymap, levels 0 and 1 of the first group, plus the keycodes that carry nothing.
struct Keymap {
    std::unordered_map<KeySym, KeyPos> keys;
    std::vector<KeyCode> spare;

    std::optional<KeyPos> find(KeySym ks) const {
        auto it = keys.find(ks);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    }
};

Keymap load_keymap(Display* d) {
    Keymap map;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms == nullptr) return map;
    for (int code = min; code <= max; ++code) {
        const KeySym* row = syms + static_cast<std::ptrdiff_t>(code - min) * per;
        bool empty = true;
        for (int i = 0; i < per; ++i)
            if (row[i] != NoSymbol) empty = false;
        if (empty) {
            map.spare.push_back(static_cast<KeyCode>(code));
            continue;
        }
        for (int level = 0; level < std::min(per, 2); ++level) {
            if (row[level] == NoSymbol) continue;
            auto [it, inserted] = map.keys.try_emplace(row[level], KeyPos{static_cast<KeyCode>(code), level});
            // Prefer a key that needs no Shift.
            if (!inserted && it->second.level > level) it->second = KeyPos{static_cast<KeyCode>(code), level};
        }
    }
    XFree(syms);
    return map;
}

void tap(Display* d, KeyCode code) {
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
}

bool locked_caps(Display* d) {
    XkbStateRec st{};
    if (XkbGetState(d, XkbUseCoreKbd, &st) != Success) return false;
    return (st.locked_mods & LockMask) != 0;
}

// Spare keycodes lent to characters outside the keymap, used in turn so that each one rests for
// RESTORE_DELAY before it is remapped or restored.
class SparePool {
public:
    SparePool(Display* d, const std::vector<KeyCode>& codes) : d_(d) {
        for (auto c : codes)
            slots_.push_back(Slot{c, NoSymbol, {}});
    }
    ~SparePool() { restore_all(); }
    SparePool(const SparePool&) = delete;
    SparePool& operator=(const SparePool&) = delete;

    bool type(KeySym ks) {
        if (slots_.empty()) return false;
        auto it = std::find_if(slots_.begin(), slots_.end(), [ks](const Slot& s) { return s.sym == ks; });
        if (it == slots_.end()) {
            it = slots_.begin() + static_cast<std::ptrdiff_t>(next_);
            next_ = (next_ + 1) % slots_.size();
            std::this_thread::sleep_until(it->free_at);
            KeySym pair[2] = {ks, ks};
            XChangeKeyboardMapping(d_, it->code, 2, pair, 1);
            // The new mapping must be in force before the key goes down.
            XSync(d_, False);
            it->sym = ks;
        }
        tap(d_, it->code);
        XFlush(d_);
        it->free_at = Clock::now() + RESTORE_DELAY;
        return true;
    }

private:
    struct Slot {
        KeyCode code;
        KeySym sym;
        Clock::time_point free_at;
    };

    void restore_all() {
        for (auto& s : slots_) {
            if (s.sym == NoSymbol) continue;
            std::this_thread::sleep_until(s.free_at);
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(d_, s.code, 1, &none, 1);
            s.sym = NoSymbol;
        }
        XSync(d_, False);
    }

    Display* d_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
};

void type_locked(Display* d, std::u32string_view text) {
    const Keymap map = load_keymap(d);
    auto caps = map.find(XK_Caps_Lock);
    auto shift = map.find(XK_Shift_L);
    const bool lift_caps = caps && caps->level == 0 && locked_caps(d);
    if (lift_caps) tap(d, caps->code);
    {
        SparePool pool(d, map.spare);
        for (std::size_t i = 0; i < text.size(); ++i) {
            char32_t cp = text[i];
            KeySym ks = 0;
            if (cp == U'\r' || cp == U'\n') {
                // A CR LF pair is one line break.
                if (cp == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
                ks = XK_Return;
            } else if (cp == U'\t') {
                ks = XK_Tab;
            } else {
                ks = keysym_for(cp);
            }
            auto pos = map.find(ks);
            if (pos && pos->level == 0) {
                tap(d, pos->code);
            } else if (pos && shift && shift->level == 0) {
                XTestFakeKeyEvent(d, shift->code, True, CurrentTime);
                tap(d, pos->code);
                XTestFakeKeyEvent(d, shift->code, False, CurrentTime);
            } else {
                pool.type(ks);
            }
        }
    }
    if (lift_caps) tap(d, caps->code);
    XSync(d, False);
}

} // namespace

std::uint32_t keysym_for(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
    return 0x01000000u + static_cast<std::uint32_t>(cp);
}

Result<> attach_thread_display(const std::string& name, const std::string& cookie) {
    if (t_attached && t_attached_name == name && !x11::connection_lost(t_attached.get())) return {};
    auto d = x11::open_display(name, cookie);
    if (!d) return std::unexpected(d.error());
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d->get(), &ev, &err, &major, &minor))
        return util::fail("the X server {} has no XTEST extension", name);
    std::lock_guard lk(g_mu);
    t_attached = std::move(*d);
    t_attached_name = name;
    return {};
}

std::string thread_display_name() {
    return t_attached ? t_attached_name : x11::display_name();
}

Result<> move_pointer(std::int64_t x, std::int64_t y) {
    return with_connection([&](Display* d) -> Result<> {
        auto root = x11::root_size(d);
        auto cx = std::clamp<std::int64_t>(x, 0, std::max<std::int64_t>(root.width - 1, 0));
        auto cy = std::clamp<std::int64_t>(y, 0, std::max<std::int64_t>(root.height - 1, 0));
        XTestFakeMotionEvent(d, -1, static_cast<int>(cx), static_cast<int>(cy), CurrentTime);
        XFlush(d);
        return {};
    });
}

Result<> press_button(unsigned x_button, bool down) {
    return with_connection([&](Display* d) -> Result<> {
        XTestFakeButtonEvent(d, x_button, down ? True : False, CurrentTime);
        XFlush(d);
        return {};
    });
}

Result<> click_button(unsigned x_button, unsigned count) {
    return with_connection([&](Display* d) -> Result<> {
        for (unsigned i = 0; i < count; ++i) {
            XTestFakeButtonEvent(d, x_button, True, CurrentTime);
            XTestFakeButtonEvent(d, x_button, False, CurrentTime);
        }
        XFlush(d);
        return {};
    });
}

Result<> press_key(std::uint32_t ks, bool down) {
    return with_connection([&](Display* d) -> Result<> {
        auto pos = load_keymap(d).find(ks);
        if (!pos) return {};
        XTestFakeKeyEvent(d, pos->code, down ? True : False, CurrentTime);
        XFlush(d);
        return {};
    });
}

Result<> type_text(std::u32string_view text) {
    if (text.empty()) return {};
    return with_connection([&](Display* d) -> Result<> {
        type_locked(d, text);
        return {};
    });
}

Result<x11::PointerPos> pointer_position() {
    return with_connection([&](Display* d) -> Result<x11::PointerPos> {
        auto p = x11::pointer_position(d);
        if (!p) return util::fail("the pointer is on another screen");
        return *p;
    });
}

Result<bool> caps_lock_locked() {
    return with_connection([&](Display* d) -> Result<bool> { return locked_caps(d); });
}

Result<std::vector<capture::Monitor>> monitors() {
    return with_connection([&](Display* d) { return x11::list_monitors(d); });
}

Result<capture::MonitorRect> root_rect() {
    return with_connection([&](Display* d) -> Result<capture::MonitorRect> {
        auto s = x11::root_size(d);
        return capture::MonitorRect{0, 0, s.width, s.height};
    });
}

} // namespace platform::xtest
