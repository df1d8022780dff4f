#include "platform/x11/service_keys.hpp"

#include <array>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/x11/display.hpp"

namespace platform::x11 {

Result<> send_ctrl_alt_del(const std::string& display, const std::string& cookie) {
    auto d = open_display(display, cookie);
    if (!d) return std::unexpected(d.error());
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d->get(), &ev, &err, &major, &minor))
        return util::fail("the X server {} has no XTEST extension", display);
    std::array<KeyCode, 3> keys{};
    const std::array<KeySym, 3> syms{XK_Control_L, XK_Alt_L, XK_Delete};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = XKeysymToKeycode(d->get(), syms[i]);
        if (keys[i] == 0)
            return util::fail("the X server {} has no key for {}", display, XKeysymToString(syms[i]));
    }
    ErrorTrap trap(d->get());
    for (KeyCode k : keys)
        XTestFakeKeyEvent(d->get(), k, True, CurrentTime);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        XTestFakeKeyEvent(d->get(), *it, False, CurrentTime);
    if (auto e = trap.check()) return util::fail("the keys did not reach {}: {}", display, *e);
    return {};
}

} // namespace platform::x11
