#include "platform/x11/xtest.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "platform/x11/display.hpp"
#include "platform/x11/monitors.hpp"

namespace platform::xtest {

namespace {

using Clock = std::chrono::steady_clock;

// A client translates a key event with the keymap it holds when it reads the event, and a lazily
// refreshed Xlib map is the server's current one: a lent keycode keeps its keysym this long after its
// last tap before it is remapped or given back. On a loaded machine clients read far later than the
// few milliseconds an idle one needs.
constexpr auto REST = std::chrono::milliseconds(1000);
// A lent keycode stays lent across texts, so a repeated character needs no remap, and goes back to
// NoSymbol once it has not been typed for this long.
constexpr auto KEEP = std::chrono::milliseconds(2000);

// Guards every injection connection, the requests made on it and its lent keycodes. Never destroyed:
// the restorer thread may still wait on it while the process exits.
std::mutex& g_mu = *new std::mutex;
std::condition_variable& g_wake = *new std::condition_variable; // a keycode was lent

struct KeyPos {
    KeyCode code = 0;
    int level = 0; // 0 plain, 1 with Shift
};

// The server's current keymap, levels 0 and 1 of the first group, plus the keycodes that carry nothing.
struct Keymap {
    std::unordered_map<KeySym, KeyPos> keys;
    std::vector<KeyCode> spare;
    std::array<KeySym, 256> first{}; // level 0 of each keycode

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
        map.first[static_cast<std::size_t>(code)] = row[0];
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

// Spare keycodes lent to characters outside the keymap. They are used least recently used first and
// stay lent after a text; a code is remapped only after it rested for REST since its last tap, and
// given back to NoSymbol after KEEP without a tap (by the restorer thread, see below).
class SparePool {
public:
    // Follows the server's keymap at the start of a text: codes that now carry nothing join, codes
    // someone else mapped since are no longer ours.
    void sync(const Keymap& map) {
        std::erase_if(slots_, [&](const Slot& s) {
            if (s.sym != NoSymbol) return map.first[s.code] != s.sym;
            return std::find(map.spare.begin(), map.spare.end(), s.code) == map.spare.end();
        });
        for (auto c : map.spare)
            if (std::none_of(slots_.begin(), slots_.end(), [c](const Slot& s) { return s.code == c; }))
                slots_.push_back(Slot{c, NoSymbol, {}});
    }

    // Types ks on a lent code: the one that carries it already, else the least recently used one,
    // remapped once it has rested. False when the server has no spare code.
    bool type(Display* d, KeySym ks) {
        auto it = std::find_if(slots_.begin(), slots_.end(), [ks](const Slot& s) { return s.sym == ks; });
        if (it == slots_.end()) {
            it = std::min_element(slots_.begin(), slots_.end(),
                                  [](const Slot& a, const Slot& b) { return a.used < b.used; });
            if (it == slots_.end()) return false;
            if (it->sym != NoSymbol) std::this_thread::sleep_until(it->used + REST);
            KeySym pair[2] = {ks, ks};
            XChangeKeyboardMapping(d, it->code, 2, pair, 1);
            // The new mapping must be in force before the key goes down.
            XSync(d, False);
            it->sym = ks;
        }
        tap(d, it->code);
        // The rest counts from when the server has sent the events on.
        XSync(d, False);
        it->used = Clock::now();
        return true;
    }

    // Gives back the codes whose last tap was at or before `idle_since`; the time the next lent code
    // falls due, if any is left.
    std::optional<Clock::time_point> give_back(Display* d, Clock::time_point idle_since) {
        std::optional<Clock::time_point> next;
        bool changed = false;
        for (auto& s : slots_) {
            if (s.sym == NoSymbol) continue;
            if (s.used <= idle_since) {
                KeySym none = NoSymbol;
                XChangeKeyboardMapping(d, s.code, 1, &none, 1);
                s.sym = NoSymbol;
                changed = true;
            } else if (!next || s.used + KEEP < *next) {
                next = s.used + KEEP;
            }
        }
        if (changed) XSync(d, False);
        return next;
    }

    // When every lent code has rested.
    Clock::time_point rested_at() const {
        Clock::time_point t{};
        for (const auto& s : slots_)
            if (s.sym != NoSymbol) t = std::max(t, s.used + REST);
        return t;
    }

    bool carries(KeySym ks) const {
        return std::any_of(slots_.begin(), slots_.end(), [ks](const Slot& s) { return s.sym == ks; });
    }

    bool lends() const {
        return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.sym != NoSymbol; });
    }

    void clear() { slots_.clear(); }

private:
    struct Slot {
        KeyCode code;
        KeySym sym;
        Clock::time_point used; // last tap; the epoch for a code never lent
    };

    std::vector<Slot> slots_;
};

// An injection connection and the keycodes lent on it.
struct Link {
    x11::DisplayPtr display;
    SparePool pool;
    bool listed = false; // in links(), where the restorer finds it

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { close(); }

    // Gives the lent codes back once they have rested, then closes. Called without g_mu held.
    void close();

    // Gives every lent code back once it has rested. The caller is the only user of the connection.
    void give_back_rested() {
        if (!display || x11::connection_lost(display.get()) || !pool.lends()) return;
        std::this_thread::sleep_until(pool.rested_at());
        x11::ErrorTrap trap(display.get());
        pool.give_back(display.get(), Clock::time_point::max());
    }

    // The server went away: there is nothing left to give back.
    void drop() {
        display.reset();
        pool.clear();
    }
};

std::vector<Link*>& links() {
    static auto* all = new std::vector<Link*>;
    return *all;
}

// Our own connection gets a MappingNotify for every remap; read them so the queue never grows.
void drain(Display* d) {
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
}

void Link::close() {
    if (listed) {
        std::lock_guard lk(g_mu);
        std::erase(links(), this);
        listed = false;
    }
    // Out of the list, nobody else uses this connection any more.
    give_back_rested();
    drop();
}

// Gives back the codes of every connection that have not been typed for KEEP, and sleeps until the
// next one falls due or a code is lent. Runs for the life of the process.
[[noreturn]] void restorer() {
    std::unique_lock lk(g_mu);
    for (;;) {
        std::optional<Clock::time_point> next;
        for (Link* l : links()) {
            if (!l->display) continue;
            Display* d = l->display.get();
            if (x11::connection_lost(d)) continue;
            std::optional<Clock::time_point> due;
            {
                x11::ErrorTrap trap(d);
                due = l->pool.give_back(d, Clock::now() - KEEP);
            }
            drain(d);
            if (due && (!next || *due < *next)) next = due;
        }
        if (next)
            g_wake.wait_until(lk, *next);
        else
            g_wake.wait(lk);
    }
}

// A process that ends soon after a text gives its codes back on the way out: left mapped, they would
// no longer count as spare, and the next run would have fewer to lend.
void give_back_at_exit() {
    std::lock_guard lk(g_mu);
    for (Link* l : links())
        l->give_back_rested();
}

// After a text: makes sure the restorer knows the connection and will give its codes back. g_mu held.
void schedule_give_back(Link& link) {
    if (!link.pool.lends()) return;
    static const bool started = [] {
        std::thread(restorer).detach();
        std::atexit(give_back_at_exit);
        return true;
    }();
    (void)started;
    if (!link.listed) {
        links().push_back(&link);
        link.listed = true;
    }
    g_wake.notify_one();
}

// Lives as long as the process and is never closed at exit: closing runs Xlib's handlers, which may
// outlive the connection bookkeeping of the display layer during static destruction.
Link& shared_link() {
    static auto* link = new Link;
    return *link;
}

// A thread that attached to a display of its own injects there and never into the shared connection.
thread_local Link t_attached;
thread_local std::string t_attached_name;

Link& active_link() {
    return t_attached.display ? t_attached : shared_link();
}

Result<Link*> connection() {
    if (t_attached.display) {
        if (x11::connection_lost(t_attached.display.get()))
            return util::fail("connection to the X server {} lost", t_attached_name);
        return &t_attached;
    }
    auto& link = shared_link();
    if (link.display && x11::connection_lost(link.display.get())) link.drop();
    if (!link.display) {
        auto d = x11::open_display();
        if (!d) return std::unexpected(d.error());
        int ev = 0, err = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(d->get(), &ev, &err, &major, &minor))
            return util::fail("the X server {} has no XTEST extension", x11::display_name());
        link.display = std::move(*d);
    }
    return &link;
}

// Runs f on the injection connection under the lock. When the server went away under the request (a
// restarted display), it runs once more on a fresh connection.
template <class F> auto with_connection(F&& f) -> decltype(f(static_cast<Display*>(nullptr))) {
    std::lock_guard lk(g_mu);
    for (int attempt = 0;; ++attempt) {
        auto link = connection();
        if (!link) return std::unexpected(link.error());
        Display* d = (*link)->display.get();
        auto r = [&] {
            x11::ErrorTrap trap(d);
            return f(d);
        }();
        if (!x11::connection_lost(d)) {
            drain(d);
            return r;
        }
        if (t_attached.display) return util::fail("connection to the X server {} lost", t_attached_name);
        shared_link().drop();
        if (attempt == 1) return util::fail("connection to the X server {} lost", x11::display_name());
    }
}

void type_locked(Display* d, SparePool& pool, std::u32string_view text) {
    const Keymap map = load_keymap(d);
    pool.sync(map);
    auto caps = map.find(XK_Caps_Lock);
    auto shift = map.find(XK_Shift_L);
    const bool lift_caps = caps && caps->level == 0 && locked_caps(d);
    if (lift_caps) tap(d, caps->code);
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
        // A code lent earlier shows in the keymap too; its taps go through the pool, which times its rest.
        auto pos = pool.carries(ks) ? std::nullopt : map.find(ks);
        if (pos && pos->level == 0) {
            tap(d, pos->code);
        } else if (pos && shift && shift->level == 0) {
            XTestFakeKeyEvent(d, shift->code, True, CurrentTime);
            tap(d, pos->code);
            XTestFakeKeyEvent(d, shift->code, False, CurrentTime);
        } else {
            pool.type(d, ks);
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
    if (t_attached.display && t_attached_name == name && !x11::connection_lost(t_attached.display.get()))
        return {};
    auto d = x11::open_display(name, cookie);
    if (!d) return std::unexpected(d.error());
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d->get(), &ev, &err, &major, &minor))
        return util::fail("the X server {} has no XTEST extension", name);
    t_attached.close();
    std::lock_guard lk(g_mu);
    t_attached.display = std::move(*d);
    t_attached_name = name;
    return {};
}

std::string thread_display_name() {
    return t_attached.display ? t_attached_name : x11::display_name();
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
        auto& link = active_link();
        type_locked(d, link.pool, text);
        schedule_give_back(link);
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
