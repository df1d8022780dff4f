#pragma once
// Whether a key press is a shortcut or typing, from the X modifier state of the press: the toolkit's
// modifier flags cannot tell Alt from AltGr, which one key is on many layouts.

struct _XDisplay;
typedef struct _XDisplay Display;

namespace platform::x11 {

// Control is held, or a modifier that carries Alt, Meta, Super or Hyper in the server's modifier map.
// Shift, Caps Lock, Num Lock and AltGr (the level-three and Mode_switch shifts) type what they make.
bool shortcut_held(Display* d, unsigned state);

} // namespace platform::x11
