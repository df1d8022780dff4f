#include "platform/x11/image.hpp"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XShm.h>
#include <xcb/shm.h>

#include "platform/x11/display.hpp"
#include "util/log.hpp"

namespace platform::x11 {
namespace {

bool is_bgrx(const XImage* img) {
    return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
           img->green_mask == 0x00ff00 && img->blue_mask == 0x0000ff;
}

// Scales a masked channel value to 8 bits.
uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = std::countr_zero(mask);
    unsigned long max = mask >> shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

// Any other visual (depth 16, MSBFirst servers) takes the slow per-pixel road.
void convert_generic(XImage* img, uint8_t* dst) {
    for (int y = 0; y < img->height; ++y) {
        for (int x = 0; x < img->width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            dst[0] = channel(p, img->red_mask);
            dst[1] = channel(p, img->green_mask);
            dst[2] = channel(p, img->blue_mask);
            dst[3] = 255;
            dst += 4;
        }
    }
}

void to_frame(const XImage* img, RgbaFrame& f) {
    f.width = static_cast<uint32_t>(img->width);
    f.height = static_cast<uint32_t>(img->height);
    f.rgba.resize(size_t{f.width} * f.height * 4);
    if (f.rgba.empty()) return;
    if (is_bgrx(img))
        bgrx_to_rgba(reinterpret_cast<const uint8_t*>(img->data), static_cast<size_t>(img->bytes_per_line),
                     f.width, f.height, f.rgba.data());
    else
        convert_generic(const_cast<XImage*>(img), f.rgba.data());
}

} // namespace

// Wider vectors where the processor has them; the same bytes either way. The clones' resolver runs
// before ThreadSanitizer's run time is up and crashes the program at load, so that build has one.
#if defined(__SANITIZE_THREAD__)
#define QLM_PIXEL_CLONES
#else
#define QLM_PIXEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif
QLM_PIXEL_CLONES void bgrx_to_rgba(const uint8_t* src, size_t stride, uint32_t w, uint32_t h, uint8_t* dst) {
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * stride;
        uint8_t* o = dst + size_t{y} * w * 4;
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t v;
            std::memcpy(&v, s + size_t{x} * 4, 4);
            uint32_t out = 0xff000000u | ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu);
            std::memcpy(o + size_t{x} * 4, &out, 4);
        }
    }
}

namespace {

Result<> get_root_into(Display* d, capture::MonitorRect r, RgbaFrame& out) {
    if (r.width <= 0 || r.height <= 0) return util::fail("empty capture rectangle");
    ErrorTrap trap(d);
    XImage* img = XGetImage(d, DefaultRootWindow(d), r.x, r.y, static_cast<unsigned>(r.width),
                            static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    if (!img) {
        auto e = trap.check();
        return util::fail("{}", e ? *e : std::string("XGetImage returned no image"));
    }
    to_frame(img, out);
    XDestroyImage(img);
    return {};
}

} // namespace

Result<RgbaFrame> get_root_image(Display* d, capture::MonitorRect r) {
    RgbaFrame f;
    if (auto ok = get_root_into(d, r, f); !ok) return std::unexpected(ok.error());
    return f;
}

struct ShmImage::Impl {
    Display* d = nullptr;
    std::uint64_t conn = 0; // connection_id(d) at the attach
    XImage* img = nullptr;
    XShmSegmentInfo info{};
    bool attached = false;

    ~Impl() {
        // A connection closed meanwhile took the attachment with it; its Display is gone.
        if (attached && connection_id(d) == conn && !connection_lost(d)) {
            XShmDetach(d, &info);
            XSync(d, False);
        }
        if (img) {
            img->data = nullptr; // the segment is not Xlib's to free
            XDestroyImage(img);
        }
        if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    }
};

ShmImage::ShmImage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShmImage::ShmImage(ShmImage&&) noexcept = default;
ShmImage& ShmImage::operator=(ShmImage&&) noexcept = default;
ShmImage::~ShmImage() = default;

Result<ShmImage> ShmImage::create(Display* d, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return util::fail("empty capture rectangle");
    if (!XShmQueryExtension(d)) return util::fail("MIT-SHM not available");
    auto impl = std::make_unique<Impl>();
    impl->d = d;
    impl->conn = connection_id(d);
    int scr = DefaultScreen(d);
    impl->img = XShmCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)),
                                ZPixmap, nullptr, &impl->info, width, height);
    if (!impl->img) return util::fail("XShmCreateImage failed");
    size_t bytes = static_cast<size_t>(impl->img->bytes_per_line) * impl->img->height;
    impl->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (impl->info.shmid < 0) return util::fail("shmget: {}", std::strerror(errno));
    impl->info.shmaddr = static_cast<char*>(shmat(impl->info.shmid, nullptr, 0));
    if (impl->info.shmaddr == reinterpret_cast<char*>(-1)) {
        int err = errno;
        shmctl(impl->info.shmid, IPC_RMID, nullptr);
        return util::fail("shmat: {}", std::strerror(err));
    }
    impl->img->data = impl->info.shmaddr;
    impl->info.readOnly = False;
    ErrorTrap trap(d);
    XShmAttach(d, &impl->info);
    auto e = trap.check();
    // Marked for removal at once: the segment goes away with its last user and can never leak.
    shmctl(impl->info.shmid, IPC_RMID, nullptr);
    if (e) return util::fail("{}", *e);
    impl->attached = true;
    return ShmImage(std::move(impl));
}

Result<> ShmImage::read_root(int32_t x, int32_t y) {
    return take(ask_root(x, y));
}

ShmImage::Asked ShmImage::ask_root(int32_t x, int32_t y) {
    const XImage* img = impl_->img;
    const xcb_shm_get_image_cookie_t c = xcb_shm_get_image(
        XGetXCBConnection(impl_->d), static_cast<xcb_drawable_t>(DefaultRootWindow(impl_->d)),
        static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(img->width),
        static_cast<uint16_t>(img->height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
        static_cast<xcb_shm_seg_t>(impl_->info.shmseg), 0);
    return Asked{c.sequence};
}

Result<> ShmImage::take(Asked asked) {
    xcb_generic_error_t* err = nullptr;
    xcb_shm_get_image_reply_t* r =
        xcb_shm_get_image_reply(XGetXCBConnection(impl_->d), xcb_shm_get_image_cookie_t{asked.sequence}, &err);
    std::free(r);
    if (!err) return r ? Result<>{} : util::fail("XShmGetImage failed: connection lost");
    const int code = err->error_code;
    std::free(err);
    return util::fail("{}", error_text(impl_->d, code));
}

std::optional<BgrxView> ShmImage::view() const {
    const XImage* img = impl_->img;
    if (!is_bgrx(img)) return std::nullopt;
    return BgrxView{reinterpret_cast<const uint8_t*>(img->data), static_cast<size_t>(img->bytes_per_line),
                    static_cast<uint32_t>(img->width), static_cast<uint32_t>(img->height)};
}

RgbaFrame ShmImage::to_rgba() const {
    RgbaFrame f;
    to_frame(impl_->img, f);
    return f;
}

void ShmImage::to_rgba(RgbaFrame& out) const {
    to_frame(impl_->img, out);
}

namespace {

// The one-shot grab's segment: one per thread, for the connection and size it was made for.
struct RootReader {
    Display* d = nullptr;
    std::uint64_t conn = 0;
    std::optional<ShmImage> shm;
    bool no_shm = false; // the server has no MIT-SHM for this connection or refused the segment
};

} // namespace

Result<RootRead> read_root_image(Display* d, capture::MonitorRect r, RgbaFrame& out) {
    if (r.width <= 0 || r.height <= 0) return util::fail("empty capture rectangle");
    thread_local RootReader reader;
    const std::uint64_t conn = connection_id(d);
    if (reader.d != d || reader.conn != conn) {
        reader.shm.reset();
        reader = RootReader{d, conn, std::nullopt, false};
    }
    const auto w = static_cast<uint32_t>(r.width), h = static_cast<uint32_t>(r.height);
    if (!reader.no_shm && (!reader.shm || reader.shm->width() != w || reader.shm->height() != h)) {
        reader.shm.reset();
        if (auto s = ShmImage::create(d, w, h)) {
            reader.shm = std::move(*s);
        } else {
            if (connection_lost(d)) return util::fail("connection to the X server lost");
            util::logger("quillmaren::x11")->debug("one-shot grab without MIT-SHM: {}", s.error().chain());
            reader.no_shm = true;
        }
    }
    if (!reader.shm) {
        if (auto ok = get_root_into(d, r, out); !ok) return std::unexpected(ok.error());
        return RootRead::GetImage;
    }
    if (auto ok = reader.shm->read_root(r.x, r.y); !ok) return std::unexpected(ok.error());
    reader.shm->to_rgba(out);
    return RootRead::SharedMemory;
}

uint32_t ShmImage::width() const {
    return static_cast<uint32_t>(impl_->img->width);
}
uint32_t ShmImage::height() const {
    return static_cast<uint32_t>(impl_->img->height);
}

} // namespace platform::x11
