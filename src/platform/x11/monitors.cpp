#include "platform/x11/monitors.hpp"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

#include "platform/x11/display.hpp"

namespace platform::x11 {
namespace {

std::vector<capture::Monitor> randr_monitors(Display* d, bool with_names) {
    std::vector<capture::Monitor> out;
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(d, &ev, &err) || !XRRQueryVersion(d, &major, &minor)) return out;
    if (major < 1 || (major == 1 && minor < 5)) return out;
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    if (!mons) return out;
    for (int i = 0; i < n; ++i) {
        capture::Monitor m;
        if (with_names && mons[i].name != None) {
            if (char* s = XGetAtomName(d, mons[i].name)) {
                m.name = s;
                XFree(s);
            }
        }
        m.x = mons[i].x;
        m.y = mons[i].y;
        m.width = mons[i].width;
        m.height = mons[i].height;
        m.primary = mons[i].primary != 0;
        out.push_back(std::move(m));
    }
    XRRFreeMonitors(mons);
    return out;
}

std::vector<capture::Monitor> xinerama_monitors(Display* d) {
    std::vector<capture::Monitor> out;
    int ev = 0, err = 0;
    if (!XineramaQueryExtension(d, &ev, &err) || !XineramaIsActive(d)) return out;
    int n = 0;
    XineramaScreenInfo* heads = XineramaQueryScreens(d, &n);
    if (!heads) return out;
    for (int i = 0; i < n; ++i) {
        out.push_back(capture::Monitor{"head" + std::to_string(heads[i].screen_number), heads[i].x_org,
                                       heads[i].y_org, heads[i].width, heads[i].height, i == 0});
    }
    XFree(heads);
    return out;
}

} // namespace

Result<std::vector<capture::Monitor>> list_monitors(Display* d, bool with_names) {
    ErrorTrap trap(d);
    auto mons = randr_monitors(d, with_names);
    if (mons.empty()) mons = xinerama_monitors(d);
    if (mons.empty()) {
        Size s = root_size(d);
        mons.push_back(capture::Monitor{"screen", 0, 0, s.width, s.height, true});
    }
    // Each way above ends with a request that has a reply, and the errors of earlier requests come
    // before it: they are all in without another round trip.
    if (auto e = trap.seen()) return util::fail("{}", *e);
    return mons;
}

Size root_size(Display* d) {
    // Asked of the server: the cached screen size is stale after a resize until events are read.
    Window root_ret = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (XGetGeometry(d, DefaultRootWindow(d), &root_ret, &x, &y, &w, &h, &border, &depth))
        return Size{static_cast<int32_t>(w), static_cast<int32_t>(h)};
    int scr = DefaultScreen(d);
    return Size{DisplayWidth(d, scr), DisplayHeight(d, scr)};
}

capture::MonitorRect clamp_to_root(Display* d, capture::MonitorRect r) {
    Size s = root_size(d);
    int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
    int64_t x1 = std::min<int64_t>(int64_t{r.x} + std::max(r.width, 0), s.width);
    int64_t y1 = std::min<int64_t>(int64_t{r.y} + std::max(r.height, 0), s.height);
    if (x1 <= x0 || y1 <= y0)
        return capture::MonitorRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), 0, 0};
    return capture::MonitorRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                                static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)};
}

} // namespace platform::x11
