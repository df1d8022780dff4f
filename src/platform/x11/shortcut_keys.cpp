#include "platform/x11/shortcut_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace platform::x11 {

namespace {

bool shortcut_modifier(KeySym sym) {
    switch (sym) {
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
        return true;
    default:
        return false;
    }
}

} // namespace

bool shortcut_held(Display* d, unsigned state) {
    if (state & ControlMask) return true;
    const unsigned mods = state & (Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
    // Most presses hold none of them, and those cost no round trip.
    if (!d || mods == 0) return false;
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return false;
    bool held = false;
    for (int row = Mod1MapIndex; row <= Mod5MapIndex && !held; ++row) {
        if (!(mods & (1u << row))) continue;
        for (int k = 0; k < map->max_keypermod && !held; ++k) {
            const KeyCode code = map->modifiermap[row * map->max_keypermod + k];
            for (int level = 0; code != 0 && level < 2 && !held; ++level)
                held = shortcut_modifier(XkbKeycodeToKeysym(d, code, 0, level));
        }
    }
    XFreeModifiermap(map);
    return held;
}

} // namespace platform::x11
