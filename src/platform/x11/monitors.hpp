#pragma once
// The monitor layout of the X screen: RandR 1.5 monitors in the server's order, with Xinerama and then
// the whole screen as fall-backs for servers without monitor objects.

#include <vector>

#include "util/frame.hpp"
#include "util/error.hpp"

struct _XDisplay;
typedef struct _XDisplay Display;

namespace platform::x11 {

struct Size {
    int32_t width = 0;
    int32_t height = 0;
};

// Never empty on success. Without a primary flag from the server (Xinerama, whole screen) the first
// monitor is marked primary, as a desktop always has one.
Result<std::vector<capture::Monitor>> list_monitors(Display* d, bool with_names = true);

// Size of the root window of the default screen.
Size root_size(Display* d);

// The part of r that lies on the root window; width or height 0 when nothing does.
capture::MonitorRect clamp_to_root(Display* d, capture::MonitorRect r);

} // namespace platform::x11
