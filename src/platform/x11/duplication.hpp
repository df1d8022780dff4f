#pragma once
// Desktop duplication on X11: a connection of the capturer's own, an MIT-SHM image per output and
// XDamage on the root telling whether anything changed since the last acquisition; a pointer move
// counts as a change too. A changed monitor layout, an X error or a lost connection is "access lost".

#include <memory>

#include "platform/duplication.hpp"
#include "util/error.hpp"

namespace platform::x11 {

// Opens the capturer's own display connection ("cannot open display :N" when it fails).
Result<std::unique_ptr<capture_dxgi::Device>> open_duplication_device();

} // namespace platform::x11
