// A plain Xlib client that reports the input it receives, one line per event on standard output, for
// tests that inject input and must see what an application would see.
//
//   x_receiver [X Y W H [PAUSE]]   window geometry, default 100 100 200 200; PAUSE milliseconds of
//                                  sleep before each key event is translated, to stand for a slow
//                                  application (default 0)
//
// Lines: "ready" once the window is mapped and focused; "motion X Y" (root coordinates, from the window
// or the root); "button press|release N"; "key press|release KEYSYM STATE TEXT" with the keysym name,
// the modifier state in hex and the UTF-8 text of the key as hex bytes ("-" when none); "mapping" after
// a keyboard mapping change. It ends when standard input closes or after 120 s.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <poll.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

std::string hex_bytes(const char* s, int n) {
    if (n <= 0) return "-";
    std::string out;
    char buf[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(s[i]));
        out += buf;
    }
    return out;
}

void emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int x = 100, y = 100, w = 200, h = 200, pause_ms = 0;
    if (argc >= 5) {
        x = std::atoi(argv[1]);
        y = std::atoi(argv[2]);
        w = std::atoi(argv[3]);
        h = std::atoi(argv[4]);
    }
    if (argc >= 6) pause_ms = std::atoi(argv[5]);
    std::setlocale(LC_ALL, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fprintf(stderr, "x_receiver: cannot open display\n");
        return 1;
    }
    // Load the keymap now: a client that loads it lazily at its first key event can miss the first
    // remapped key.
    (void)XkbKeycodeToKeysym(d, 38, 0, 0);

    Window root = DefaultRootWindow(d);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask | ExposureMask;
    Window win =
        XCreateWindow(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XSelectInput(d, root, PointerMotionMask);

    XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
    XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win,
                            XNFocusWindow, win, nullptr)
                : nullptr;
    if (ic == nullptr) {
        std::fprintf(stderr, "x_receiver: no input context\n");
        return 1;
    }
    XMapRaised(d, win);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify && ev.xmap.window == win) break;
    }
    XSetInputFocus(d, win, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    emit("ready");

    const int xfd = ConnectionNumber(d);
    const std::time_t deadline = std::time(nullptr) + 120;
    while (std::time(nullptr) < deadline) {
        if (XPending(d) == 0) {
            pollfd fds[2] = {{xfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            if (poll(fds, 2, 500) < 0) break;
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                char c;
                if (read(STDIN_FILENO, &c, 1) <= 0) break;
            }
            if (XPending(d) == 0) continue;
        }
        XEvent ev;
        XNextEvent(d, &ev);
        if (XFilterEvent(&ev, None)) continue;
        switch (ev.type) {
        case MotionNotify:
            emit("motion " + std::to_string(ev.xmotion.x_root) + " " + std::to_string(ev.xmotion.y_root));
            break;
        case ButtonPress:
        case ButtonRelease:
            emit(std::string("button ") + (ev.type == ButtonPress ? "press " : "release ") +
                 std::to_string(ev.xbutton.button));
            break;
        case KeyPress:
        case KeyRelease: {
            // Xlib translates with the keymap it holds now, not the one in force when the key was typed.
            if (pause_ms > 0) ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
            char text[64] = {};
            KeySym ks = NoSymbol;
            Status status = 0;
            int n = 0;
            if (ev.type == KeyPress) {
                n = Xutf8LookupString(ic, &ev.xkey, text, sizeof text - 1, &ks, &status);
                if (status != XLookupChars && status != XLookupBoth) n = 0;
                if (status != XLookupKeySym && status != XLookupBoth) ks = NoSymbol;
            } else {
                XLookupString(&ev.xkey, text, sizeof text - 1, &ks, nullptr);
            }
            if (ks == NoSymbol) ks = XLookupKeysym(&ev.xkey, 0);
            // Unicode keysyms are named here: Xlib allocates their names on every call.
            char uname[16];
            std::snprintf(uname, sizeof uname, "U%04lX", ks & 0xffffffUL);
            const char* name = ks == NoSymbol                        ? nullptr
                               : (ks & 0xff000000UL) == 0x01000000UL ? uname
                                                                     : XKeysymToString(ks);
            char state[16];
            std::snprintf(state, sizeof state, "%x", ev.xkey.state);
            emit(std::string("key ") + (ev.type == KeyPress ? "press " : "release ") +
                 (name ? name : "NoSymbol") + " " + state + " " +
                 hex_bytes(text, ev.type == KeyPress ? n : 0));
            break;
        }
        case MappingNotify:
            XRefreshKeyboardMapping(&ev.xmapping);
            emit("mapping");
            break;
        default:
            break;
        }
    }
    XDestroyWindow(d, win);
    XCloseDisplay(d);
    return 0;
}
