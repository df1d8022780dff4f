#include "platform/x11/gl_probe.hpp"

#include <cstdlib>
#include <string_view>

#include <X11/Xlib.h>

#include "platform/x11/display.hpp"

namespace platform::x11 {

bool hardware_gl_likely() {
    if (const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE");
        soft && *soft && std::string_view(soft) != "0")
        return false;
    auto d = open_display();
    if (!d) return false;
    int opcode = 0, event = 0, error = 0;
    for (const char* ext : {"DRI3", "DRI2", "NV-GLX"})
        if (XQueryExtension(d->get(), ext, &opcode, &event, &error)) return true;
    return false;
}

} // namespace platform::x11
