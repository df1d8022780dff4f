#pragma once
// Drawing the frame slot: into a 0RGB buffer, and onto a window's surface. The scaling itself is
// media/scale's; its names are the viewer's too.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/frame_slot.hpp"
#include "media/scale.hpp"

struct SDL_Window;
struct SDL_Surface;

namespace viewer {

using scale::resize_to_xrgb;
using scale::Scaler;

inline constexpr std::uint32_t FILL_XRGB = (16u << 16) | (20u << 8) | 24u;

// Draws the slot into a w x h 0RGB buffer: the fill colour while empty, otherwise the picture scaled to
// fill it. A picture whose buffer is shorter than its size says leaves the buffer as it was. A planar
// picture is scaled in its planes and converted at the buffer's size.
void draw_slot(const FrameSlot& slot, std::uint32_t* dst, std::size_t pitch, std::uint32_t w,
               std::uint32_t h);
// The same with a kept scaler; answers the slot's change count of what it drew (0 for the fill).
std::uint64_t draw_slot(const FrameSlot& slot, Scaler& scaler, std::uint32_t* dst, std::size_t pitch,
                        std::uint32_t w, std::uint32_t h);

// Puts the slot's picture on a window's surface, w x h physical pixels; a surface that is not 0RGB is
// drawn through a kept buffer and converted.
class SurfacePainter {
public:
    // The window's current surface, which SDL replaces after a resize; null when it has none. A
    // surface of another size than w x h is left as it is. With `unless_shown`, a picture whose
    // content the surface shows already at this size (a still screen's repeat) is not drawn again.
    SDL_Surface* paint(SDL_Window* window, const FrameSlot& slot, std::uint32_t w, std::uint32_t h,
                       bool unless_shown = false);

private:
    Scaler scaler_;
    std::vector<std::uint32_t> scratch_;
    // What the surface shows: the slot's change count, the size and the surface it was drawn on.
    std::uint64_t shown_changes_ = 0;
    std::uint32_t shown_w_ = 0, shown_h_ = 0;
    const SDL_Surface* shown_on_ = nullptr;
};

} // namespace viewer
