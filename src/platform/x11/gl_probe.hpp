#pragma once
// Whether GL on this X display is likely to run on a graphics processor. Answered from the server's
// extensions alone, without loading a GL driver: only a server with direct rendering (DRI2, DRI3) or
// the vendor GLX of the one driver that brings its own can hand a client hardware GL; elsewhere, as
// under Xvfb, every GL context is a software rasteriser.

namespace platform::x11 {

// False also when LIBGL_ALWAYS_SOFTWARE asks for software GL, or when the display cannot be opened.
bool hardware_gl_likely();

} // namespace platform::x11
