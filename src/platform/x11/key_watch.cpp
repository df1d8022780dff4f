#include "platform/x11/key_watch.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>

namespace platform::x11 {

struct KeyWatch::State {
    Display* x = nullptr;
    int xkb_event = -1; // the keyboard extension's event code; -1 without it
    std::mutex mu;
    std::vector<Window> added;   // to be selected on by the thread
    std::set<unsigned> remapped; // keys whose map changed
    struct Press {
        unsigned keycode;
        Time time;
        std::string text;
    };
    std::deque<Press> presses; // of remapped keys, the latest last
    std::atomic<bool> stop{false};
    // Wakes the thread for a window to watch or the stop: it sleeps until the X connection or this
    // has something, where waking every 50 ms cost 0.4 % of a core, a fifth of the idle GUI's cost.
    int wake[2] = {-1, -1};
    std::thread thread;
};

namespace {

constexpr std::size_t KEY_WATCH_KEPT_PRESSES = 64;

// Errors of the watch's own connection (a window that went before its keys were selected) concern
// nobody; every other goes where it went before.
Display* key_watch_display = nullptr;
XErrorHandler key_watch_earlier_handler = nullptr;
int key_watch_on_error(Display* d, XErrorEvent* e) {
    if (d == key_watch_display) return 0;
    return key_watch_earlier_handler ? key_watch_earlier_handler(d, e) : 0;
}

void key_watch_read(KeyWatch::State& s) {
    pthread_setname_np(pthread_self(), "key-watch");
    while (!s.stop.load()) {
        {
            std::lock_guard lk(s.mu);
            for (Window w : s.added)
                XSelectInput(s.x, w, KeyPressMask);
            s.added.clear();
        }
        XFlush(s.x);
        while (XPending(s.x) > 0) {
            XEvent e;
            XNextEvent(s.x, &e);
            if (e.type == s.xkb_event && reinterpret_cast<const XkbAnyEvent&>(e).xkb_type == XkbMapNotify) {
                auto& m = reinterpret_cast<XkbMapNotifyEvent&>(e);
                XkbRefreshKeyboardMapping(&m);
                if (!(m.changed & XkbKeySymsMask)) continue;
                std::lock_guard lk(s.mu);
                for (int k = 0; k < m.num_key_syms; ++k)
                    s.remapped.insert(static_cast<unsigned>(m.first_key_sym + k));
            } else if (e.type == MappingNotify) {
                XRefreshKeyboardMapping(&e.xmapping);
                if (e.xmapping.request != MappingKeyboard) continue;
                std::lock_guard lk(s.mu);
                for (int k = 0; k < e.xmapping.count; ++k)
                    s.remapped.insert(static_cast<unsigned>(e.xmapping.first_keycode + k));
            } else if (e.type == KeyPress) {
                {
                    std::lock_guard lk(s.mu);
                    if (!s.remapped.contains(e.xkey.keycode)) continue;
                }
                // Looked up now, while the key still means what it meant when it was pressed.
                KeySym sym = NoSymbol;
                char latin[8];
                XLookupString(&e.xkey, latin, sizeof latin, &sym, nullptr);
                char utf8[16] = {};
                if (sym != NoSymbol &&
                    xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), utf8, sizeof utf8) <= 0)
                    utf8[0] = 0;
                // Control characters are keys, not text (the toolkit types none either).
                std::string text = static_cast<unsigned char>(utf8[0]) < 0x20 || utf8[0] == 0x7F ? "" : utf8;
                std::lock_guard lk(s.mu);
                s.presses.push_back({e.xkey.keycode, e.xkey.time, std::move(text)});
                if (s.presses.size() > KEY_WATCH_KEPT_PRESSES) s.presses.pop_front();
            }
        }
        pollfd p[2] = {{ConnectionNumber(s.x), POLLIN, 0}, {s.wake[0], POLLIN, 0}};
        // Without the pipe it falls back to looking again this often for a new window and the stop.
        (void)::poll(p, s.wake[0] >= 0 ? 2 : 1, s.wake[0] >= 0 ? -1 : 50);
        if (p[1].revents & POLLIN) {
            char drained[64];
            while (::read(s.wake[0], drained, sizeof drained) > 0) {
            }
        }
    }
}

void wake_thread(KeyWatch::State& s) {
    // A full pipe already holds a wake-up the thread has not read.
    if (s.wake[1] >= 0) (void)!::write(s.wake[1], "w", 1);
}

} // namespace

std::unique_ptr<KeyWatch> KeyWatch::start() {
    Display* x = XOpenDisplay(nullptr);
    if (!x) return nullptr;
    std::unique_ptr<KeyWatch> w(new KeyWatch());
    w->state_ = std::make_shared<State>();
    w->state_->x = x;
    // A client of the keyboard extension is told of map changes by its events only (the core event
    // goes to the others), so they are asked for.
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(x, &opcode, &event, &error, &major, &minor) &&
        XkbSelectEvents(x, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask))
        w->state_->xkb_event = event;
    // Xlib reads the keyboard map at its first lookup, and a map notice before that refreshes nothing:
    // the first remapped key would be looked up in the map of whenever it is read, which the typing
    // program may have put back by then. One lookup now loads it, so notices keep it current.
    XKeyEvent probe{};
    probe.type = KeyPress;
    probe.display = x;
    int min_keycode = 8, max_keycode = 255;
    XDisplayKeycodes(x, &min_keycode, &max_keycode);
    probe.keycode = static_cast<unsigned>(min_keycode);
    KeySym probe_sym = NoSymbol;
    char probe_text[8];
    XLookupString(&probe, probe_text, sizeof probe_text, &probe_sym, nullptr);
    if (::pipe2(w->state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) w->state_->wake[0] = w->state_->wake[1] = -1;
    key_watch_display = x;
    key_watch_earlier_handler = XSetErrorHandler(key_watch_on_error);
    w->state_->thread = std::thread([s = w->state_] { key_watch_read(*s); });
    return w;
}

KeyWatch::~KeyWatch() {
    if (!state_) return;
    state_->stop.store(true);
    wake_thread(*state_);
    if (state_->thread.joinable()) state_->thread.join();
    XCloseDisplay(state_->x);
    for (int fd : state_->wake)
        if (fd >= 0) ::close(fd);
}

void KeyWatch::watch(unsigned long x_window) {
    {
        std::lock_guard lk(state_->mu);
        state_->added.push_back(static_cast<Window>(x_window));
    }
    wake_thread(*state_);
}

std::optional<std::string> KeyWatch::typed(unsigned keycode, unsigned long time) {
    // The watch reads each press as it comes; the GUI thread only meets one the watch may not have
    // read yet when it, too, reads the press at once, and then its own lookup is right anyway.
    for (int tries = 0; tries < 100; ++tries) {
        {
            std::lock_guard lk(state_->mu);
            if (!state_->remapped.contains(keycode)) return std::nullopt;
            for (auto it = state_->presses.rbegin(); it != state_->presses.rend(); ++it)
                if (it->keycode == keycode && it->time == time) return it->text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

} // namespace platform::x11
