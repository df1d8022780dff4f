#pragma once
// The pointer and the cursor shape. X pictures never contain the cursor: whoever shows a captured
// picture draws the pointer in itself from these.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

struct _XDisplay;
typedef struct _XDisplay Display;

namespace platform::x11 {

struct PointerPos {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PointerPos&) const = default;
};

// Pointer position in root coordinates, or nothing when it cannot be read (lost connection, pointer
// on another screen).
std::optional<PointerPos> pointer_position(Display* d);
// The same through the calling thread's own connection.
std::optional<PointerPos> pointer_position();

// The current cursor shape (XFixes): straight (not premultiplied) RGBA rows, the hot spot inside the
// image and the pointer position at the time of the read.
struct CursorImage {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    int32_t xhot = 0, yhot = 0;
    std::string name;
    std::vector<uint8_t> rgba;
};
Result<CursorImage> cursor_image(Display* d);

// Whether the pointer shows. A blank cursor image (no pixel with any alpha) counts as hidden. Kept
// on a connection of its own and fetched anew only after XFixes reports a new cursor, not per call.
// One thread at a time.
class CursorVisibility {
public:
    CursorVisibility();
    ~CursorVisibility();
    CursorVisibility(const CursorVisibility&) = delete;
    CursorVisibility& operator=(const CursorVisibility&) = delete;

    // True when it cannot tell (no display, no XFIXES).
    bool visible();

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace platform::x11
