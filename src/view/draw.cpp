#include "view/draw.hpp"

#include <algorithm>

#include <SDL.h>

namespace viewer {

void draw_slot(const FrameSlot& slot, std::uint32_t* dst, std::size_t pitch, std::uint32_t w,
               std::uint32_t h) {
    Scaler scaler;
    draw_slot(slot, scaler, dst, pitch, w, h);
}

std::uint64_t draw_slot(const FrameSlot& slot, Scaler& scaler, std::uint32_t* dst, std::size_t pitch,
                        std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0) return 0;
    // The lock stays held until the last pixel is written, so the decoder cannot swap the picture
    // under the scaler.
    return slot.read_stored(
        [&](const RgbaFrame* frame, const YuvFrame* planes, std::uint64_t changes) -> std::uint64_t {
            if (planes) {
                if (planes->data.size() < planes->bytes()) return changes;
                scaler.resize_planes_to_xrgb(FrameSlot::view(*planes), dst, pitch, w, h);
                return changes;
            }
            if (!frame) {
                for (std::uint32_t y = 0; y < h; ++y)
                    std::fill_n(dst + y * pitch, w, FILL_XRGB);
                return 0;
            }
            const std::uint64_t need = 4ull * frame->width * frame->height;
            if (frame->rgba.size() < need) return changes;
            scaler.resize_to_xrgb(frame->rgba.data(), frame->width, frame->height, dst, pitch, w, h);
            return changes;
        });
}

SDL_Surface* SurfacePainter::paint(SDL_Window* window, const FrameSlot& slot, std::uint32_t w,
                                   std::uint32_t h, bool unless_shown) {
    // The surface is replaced after a resize; SDL hands out the current one.
    SDL_Surface* s = SDL_GetWindowSurface(window);
    if (!s) return nullptr;
    if (static_cast<std::uint32_t>(s->w) != w || static_cast<std::uint32_t>(s->h) != h) return s;
    if (unless_shown && shown_changes_ != 0 && s == shown_on_ && w == shown_w_ && h == shown_h_ &&
        slot.read_stored([](const RgbaFrame*, const YuvFrame*, std::uint64_t c) { return c; }) ==
            shown_changes_)
        return s;
    if (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0) return s;
    if (s->format->format == SDL_PIXELFORMAT_XRGB8888 && s->pitch % 4 == 0) {
        shown_changes_ = draw_slot(slot, scaler_, static_cast<std::uint32_t*>(s->pixels),
                                   static_cast<std::size_t>(s->pitch) / 4, w, h);
    } else {
        scratch_.assign(static_cast<std::size_t>(w) * h, 0);
        shown_changes_ = draw_slot(slot, scaler_, scratch_.data(), w, w, h);
        SDL_ConvertPixels(static_cast<int>(w), static_cast<int>(h), SDL_PIXELFORMAT_XRGB8888, scratch_.data(),
                          static_cast<int>(w * 4), s->format->format, s->pixels, s->pitch);
    }
    if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
    shown_on_ = s;
    shown_w_ = w;
    shown_h_ = h;
    SDL_UpdateWindowSurface(window);
    return s;
}

} // namespace viewer
