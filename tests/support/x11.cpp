#include "support/x11.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// gtest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "platform/x11/display.hpp"
#include "support/orphans.hpp"

extern char** environ;

namespace testx {

Rgb pattern_at(int x, int y) {
    return Rgb{static_cast<uint8_t>(x & 0xff), static_cast<uint8_t>(y & 0xff),
               static_cast<uint8_t>((x * 7 + y * 13 + (x >> 8) * 50) & 0xff)};
}

Xvfb::Xvfb(int width, int height, const std::vector<MonitorSpec>& monitors,
           const std::vector<std::string>& server_args) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<const char*> argv = {"Xvfb",         "-displayfd", fd.c_str(), "-screen",  "0",
                                     screen.c_str(), "-nolisten",  "tcp",      "-noreset"};
    for (const auto& a : server_args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    testsupport::kill_children_when_dying();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        ADD_FAILURE() << "cannot start Xvfb: " << std::strerror(rc);
        return;
    }
    // Xvfb compiles its keymap before it answers, which takes seconds on a busy machine: wait until it
    // names its display or its end closes the pipe; the bound only stops a hung server.
    std::string num;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (num.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        if (poll(&pfd, 1, 200) > 0) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            num.append(buf, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    while (!num.empty() && (num.back() == '\n' || num.back() == '\r'))
        num.pop_back();
    if (num.empty()) {
        ADD_FAILURE() << "Xvfb reported no display";
        return;
    }
    name_ = ":" + num;
    setenv("DISPLAY", name_.c_str(), 1);
    auto d = platform::x11::open_display();
    if (!d) {
        ADD_FAILURE() << d.error().chain();
        return;
    }
    client_ = d->release();
    if (!monitors.empty()) set_monitors(monitors);
}

Xvfb::~Xvfb() {
    if (client_) platform::x11::DisplayCloser{}(client_);
    kill_server();
}

void Xvfb::set_monitors(const std::vector<MonitorSpec>& monitors) {
    platform::x11::ErrorTrap trap(client_);
    Window root = DefaultRootWindow(client_);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(client_, root);
    RROutput out0 = (res && res->noutput > 0) ? res->outputs[0] : None;
    if (res) XRRFreeScreenResources(res);
    // The server refuses to set a monitor whose name exists: replace means delete, then add.
    for (const auto& old : monitor_names_)
        XRRDeleteMonitor(client_, root, XInternAtom(client_, old.c_str(), False));
    monitor_names_.clear();
    for (size_t i = 0; i < monitors.size(); ++i) {
        const auto& spec = monitors[i];
        // The first monitor takes over the server's output so that its automatic monitor goes away.
        int nout = (i == 0 && out0 != None) ? 1 : 0;
        XRRMonitorInfo* m = XRRAllocateMonitor(client_, nout);
        m->name = XInternAtom(client_, spec.name.c_str(), False);
        m->primary = spec.primary;
        m->automatic = False;
        m->x = spec.x;
        m->y = spec.y;
        m->width = spec.width;
        m->height = spec.height;
        m->mwidth = spec.width * 254 / 960;
        m->mheight = spec.height * 254 / 960;
        if (nout) m->outputs[0] = out0;
        XRRSetMonitor(client_, root, m);
        XFree(m);
        monitor_names_.push_back(spec.name);
    }
    if (auto e = trap.check()) ADD_FAILURE() << "setting the monitors: " << *e;
}

void Xvfb::paint_pattern(int x0, int y0, int width, int height, unsigned long window) {
    std::vector<uint32_t> px(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgb c = pattern_at(x0 + x, y0 + y);
            px[static_cast<size_t>(y) * width + x] = (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
        }
    int scr = DefaultScreen(client_);
    XImage* img =
        XCreateImage(client_, DefaultVisual(client_, scr), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    ASSERT_NE(img, nullptr);
    const Window target = window ? window : DefaultRootWindow(client_);
    GC gc = XCreateGC(client_, target, 0, nullptr);
    XPutImage(client_, target, gc, img, 0, 0, window ? 0 : x0, window ? 0 : y0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(client_, gc);
    img->data = nullptr; // px owns the pixels
    XDestroyImage(img);
    XSync(client_, False);
}

unsigned long Xvfb::fill_window(int x, int y, int width, int height, Rgb colour) {
    unsigned long pixel = (static_cast<unsigned long>(colour.r) << 16) | (colour.g << 8) | colour.b;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = pixel;
    int scr = DefaultScreen(client_);
    Window w = XCreateWindow(client_, DefaultRootWindow(client_), x, y, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 0, DefaultDepth(client_, scr), InputOutput,
                             DefaultVisual(client_, scr), CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(client_, w);
    GC gc = XCreateGC(client_, w, 0, nullptr);
    XSetForeground(client_, gc, pixel);
    XFillRectangle(client_, w, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(client_, gc);
    XSync(client_, False);
    return w;
}

void Xvfb::set_background(const std::vector<Block>& blocks) {
    const int scr = DefaultScreen(client_);
    const Window root = DefaultRootWindow(client_);
    const auto w = static_cast<unsigned>(DisplayWidth(client_, scr)),
               h = static_cast<unsigned>(DisplayHeight(client_, scr));
    Pixmap pm = XCreatePixmap(client_, root, w, h, static_cast<unsigned>(DefaultDepth(client_, scr)));
    GC gc = XCreateGC(client_, pm, 0, nullptr);
    XSetForeground(client_, gc, 0);
    XFillRectangle(client_, pm, gc, 0, 0, w, h);
    for (const Block& b : blocks) {
        XSetForeground(client_, gc,
                       (static_cast<unsigned long>(b.colour.r) << 16) | (b.colour.g << 8) | b.colour.b);
        XFillRectangle(client_, pm, gc, b.x, b.y, static_cast<unsigned>(b.w), static_cast<unsigned>(b.h));
    }
    XFreeGC(client_, gc);
    XSetWindowBackgroundPixmap(client_, root, pm);
    XFreePixmap(client_, pm); // the root keeps its own reference
    XClearWindow(client_, root);
    XSync(client_, False);
}

void Xvfb::warp_pointer(int x, int y) {
    XWarpPointer(client_, None, DefaultRootWindow(client_), 0, 0, 0, 0, x, y);
    XSync(client_, False);
}

void Xvfb::kill_server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

size_t pattern_mismatches(const RgbaFrame& frame, int x0, int y0) {
    if (frame.rgba.size() != size_t{frame.width} * frame.height * 4) return SIZE_MAX;
    size_t bad = 0;
    for (uint32_t y = 0; y < frame.height; ++y)
        for (uint32_t x = 0; x < frame.width; ++x) {
            const uint8_t* p = &frame.rgba[(size_t{y} * frame.width + x) * 4];
            Rgb want = pattern_at(x0 + static_cast<int>(x), y0 + static_cast<int>(y));
            if (p[0] != want.r || p[1] != want.g || p[2] != want.b || p[3] != 255) ++bad;
        }
    return bad;
}

std::vector<Block> quadrant_blocks(int width, int height) {
    const int w = width / 2, h = height / 2;
    return {
        {0, 0, w, h, {230, 30, 30}},
        {w, 0, w, h, {30, 200, 40}},
        {0, h, w, h, {30, 40, 220}},
        {w, h, w, h, {240, 240, 240}},
    };
}

Rgb middle_mean(const uint8_t* rgba, int width, const Block& b) {
    long sum[3] = {0, 0, 0};
    long n = 0;
    for (int y = b.y + b.h / 4; y < b.y + 3 * b.h / 4; ++y)
        for (int x = b.x + b.w / 4; x < b.x + 3 * b.w / 4; ++x) {
            const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            for (int c = 0; c < 3; ++c)
                sum[c] += p[c];
            ++n;
        }
    if (n == 0) return {};
    return {static_cast<uint8_t>(sum[0] / n), static_cast<uint8_t>(sum[1] / n),
            static_cast<uint8_t>(sum[2] / n)};
}

void request_close(Display* d, unsigned long window) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &ev);
    XSync(d, False);
}

} // namespace testx
