#pragma once
// Files dragged over a window, as the drag source's XDND messages tell it: SDL 2 reports only the
// drop itself.

#include <cstdint>
#include <optional>

#include <SDL_events.h>
#include <SDL_video.h>

namespace gui {

struct DragNote {
    unsigned long x_window = 0; // the X window the message is for
    bool over = false;          // entering or moving: true; leaving or dropping: false
};

// The drag state an SDL_SYSWMEVENT carries, if it is an XDND message.
std::optional<DragNote> xdnd_note(const SDL_Event& e);

// The X window behind an SDL window, or 0.
unsigned long x11_window(SDL_Window* w);

} // namespace gui
