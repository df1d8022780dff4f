#pragma once
// Pictures of the root window: an attached MIT-SHM segment for repeated grabs of one rectangle,
// XGetImage where the server offers no MIT-SHM. X pictures are B,G,R,pad in memory with pad 0;
// everything handed on here is RGBA with alpha 255.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "util/error.hpp"
#include "util/frame.hpp"
#include "util/planes.hpp"

struct _XDisplay;
typedef struct _XDisplay Display;

namespace platform::x11 {

// Packs h rows of w 32-bit B,G,R,X pixels, `stride` bytes apart, into RGBA rows with alpha 255.
void bgrx_to_rgba(const uint8_t* src, size_t stride, uint32_t w, uint32_t h, uint8_t* dst);

// XGetImage of rectangle r of the root window; r must lie on the root. Errors are the server's texts
// ("BadMatch (invalid parameter attributes)").
Result<RgbaFrame> get_root_image(Display* d, capture::MonitorRect r);

// Rectangle r of the root into `out`, whose buffer is reused when it has the picture's size already.
// Reads through an MIT-SHM segment that the calling thread keeps for its last connection and size, or
// with XGetImage where the server has no MIT-SHM or refuses the segment. r must lie on the root;
// errors are the server's texts. Answers which of the two reads it took.
enum class RootRead { SharedMemory, GetImage };
Result<RootRead> read_root_image(Display* d, capture::MonitorRect r, RgbaFrame& out);

// An MIT-SHM image of a fixed size attached to the server. Reads never go past the segment: a read
// whose rectangle leaves the root fails with the server's error.
class ShmImage {
public:
    // Errors: "MIT-SHM not available", "shmget: {}", "shmat: {}", or the server's text for the attach.
    static Result<ShmImage> create(Display* d, uint32_t width, uint32_t height);
    ShmImage(ShmImage&&) noexcept;
    ShmImage& operator=(ShmImage&&) noexcept;
    ~ShmImage();

    // Copies the root's rectangle at (x, y) of this image's size into the segment.
    Result<> read_root(int32_t x, int32_t y);
    // The same in two halves, so that the request can go in one round trip with others: ask_root
    // queues it (sent at the connection's next flush), take waits for its answer. Every ask is taken.
    struct Asked {
        unsigned int sequence = 0;
    };
    Asked ask_root(int32_t x, int32_t y);
    Result<> take(Asked asked);
    // The segment's picture where it lies, when it is in the B,G,R,pad order views have.
    std::optional<BgrxView> view() const;
    // The segment's picture as RGBA.
    RgbaFrame to_rgba() const;
    // The same into `out`, reusing its buffer when it has the size already.
    void to_rgba(RgbaFrame& out) const;

    uint32_t width() const;
    uint32_t height() const;

private:
    struct Impl;
    explicit ShmImage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::x11
