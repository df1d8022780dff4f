// The wallpaper on X: the root window's background pixmap, and the picture decoders that fill it.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "platform/wallpaper.hpp"
#include "platform/x11/display.hpp"

namespace wallpaper {
namespace {

// Bigger pictures are refused rather than handed to the server as a pixmap of gigabytes.
constexpr std::uint32_t MAX_SIDE = 8192;
constexpr std::streamoff MAX_FILE = 64 << 20;

std::uint32_t le(std::string_view b, std::size_t at, std::size_t len) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < len; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

bool side_ok(std::uint64_t w, std::uint64_t h) {
    return w > 0 && h > 0 && w <= MAX_SIDE && h <= MAX_SIDE;
}

// Uncompressed 24- and 32-bit bitmaps, bottom-up or top-down.
std::optional<RgbaFrame> decode_bmp(std::string_view b) {
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
    const std::uint32_t offset = le(b, 10, 4), header = le(b, 14, 4);
    const auto width = static_cast<std::int32_t>(le(b, 18, 4));
    const auto height = static_cast<std::int32_t>(le(b, 22, 4));
    const std::uint32_t bpp = le(b, 28, 2), compression = le(b, 30, 4);
    if (header < 40 || le(b, 26, 2) != 1 || (bpp != 24 && bpp != 32) || compression != 0) return std::nullopt;
    const std::int64_t h = height < 0 ? -static_cast<std::int64_t>(height) : height;
    if (width <= 0 || !side_ok(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(h)))
        return std::nullopt;
    const std::size_t w = static_cast<std::size_t>(width), rows = static_cast<std::size_t>(h);
    const std::size_t stride = (w * bpp + 31) / 32 * 4, px = bpp / 8;
    if (offset > b.size() || (b.size() - offset) / stride < rows) return std::nullopt;
    RgbaFrame f;
    f.width = static_cast<std::uint32_t>(w);
    f.height = static_cast<std::uint32_t>(rows);
    f.rgba.resize(w * rows * 4);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::size_t src_row = height > 0 ? rows - 1 - y : y;
        const char* src = b.data() + offset + src_row * stride;
        std::uint8_t* dst = f.rgba.data() + y * w * 4;
        for (std::size_t x = 0; x < w; ++x) {
            dst[4 * x + 0] = static_cast<std::uint8_t>(src[px * x + 2]);
            dst[4 * x + 1] = static_cast<std::uint8_t>(src[px * x + 1]);
            dst[4 * x + 2] = static_cast<std::uint8_t>(src[px * x + 0]);
            dst[4 * x + 3] = 255;
        }
    }
    return f;
}

// JPEG and PNG.
std::optional<RgbaFrame> decode_compressed(std::string_view b) {
    int w = 0, h = 0, n = 0;
    auto* src = reinterpret_cast<const stbi_uc*>(b.data());
    const int len = static_cast<int>(b.size());
    if (!stbi_info_from_memory(src, len, &w, &h, &n) || !side_ok(w, h)) return std::nullopt;
    stbi_uc* px = stbi_load_from_memory(src, len, &w, &h, &n, 4);
    if (!px) return std::nullopt;
    RgbaFrame f;
    f.width = static_cast<std::uint32_t>(w);
    f.height = static_cast<std::uint32_t>(h);
    f.rgba.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(px);
    return f;
}

std::optional<std::string> read_picture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > MAX_FILE) return std::nullopt;
    in.seekg(0);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), size)) return std::nullopt;
    return bytes;
}

struct Atoms {
    Atom rootpmap, esetroot, ours, utf8;
};

Atoms atoms(Display* d) {
    return {XInternAtom(d, "_XROOTPMAP_ID", False), XInternAtom(d, "ESETROOT_PMAP_ID", False),
            XInternAtom(d, "_QLM_WALLPAPER", False), XInternAtom(d, "UTF8_STRING", False)};
}

std::optional<Pixmap> pixmap_property(Display* d, Window root, Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Pixmap> out;
    if (XGetWindowProperty(d, root, prop, 0, 1, False, XA_PIXMAP, &type, &format, &n, &after, &data) ==
            Success &&
        type == XA_PIXMAP && format == 32 && n == 1 && data)
        out = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return out;
}

// The pixmap an earlier setter left behind by keeping its connection's resources goes with them; a
// pixmap named by only one of the two properties belongs to a program that may still run.
void release_previous(Display* d, Window root, const Atoms& a) {
    auto shown = pixmap_property(d, root, a.rootpmap), kept = pixmap_property(d, root, a.esetroot);
    if (shown && kept && *shown == *kept) XKillClient(d, *kept);
}

int mask_shift(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

unsigned long scale_channel(std::uint8_t v, unsigned long mask) {
    const int shift = mask_shift(mask);
    const unsigned long max = mask >> shift;
    return ((static_cast<unsigned long>(v) * max + 127) / 255) << shift;
}

// The picture in a pixmap of the root's depth; None when the server refuses.
Pixmap make_pixmap(Display* d, const RgbaFrame& pic) {
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    const auto depth = static_cast<unsigned>(DefaultDepth(d, screen));
    const Window root = RootWindow(d, screen);
    XImage* img = XCreateImage(d, visual, depth, ZPixmap, 0, nullptr, pic.width, pic.height, 32, 0);
    if (!img) return None;
    std::vector<char> pixels(static_cast<std::size_t>(img->bytes_per_line) * pic.height);
    img->data = pixels.data();
    for (std::uint32_t y = 0; y < pic.height; ++y)
        for (std::uint32_t x = 0; x < pic.width; ++x) {
            const std::uint8_t* p = pic.rgba.data() + (static_cast<std::size_t>(y) * pic.width + x) * 4;
            XPutPixel(img, static_cast<int>(x), static_cast<int>(y),
                      scale_channel(p[0], visual->red_mask) | scale_channel(p[1], visual->green_mask) |
                          scale_channel(p[2], visual->blue_mask));
        }
    const Pixmap pm = XCreatePixmap(d, root, pic.width, pic.height, depth);
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XPutImage(d, pm, gc, img, 0, 0, 0, 0, pic.width, pic.height);
    XFreeGC(d, gc);
    img->data = nullptr; // the vector owns the pixels
    XDestroyImage(img);
    return pm;
}

} // namespace

std::optional<RgbaFrame> decode_picture(std::string_view bytes) {
    if (bytes.starts_with("BM")) return decode_bmp(bytes);
    if (bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with("\x89PNG\r\n\x1A\n"))
        return decode_compressed(bytes);
    return std::nullopt;
}

std::string current_wallpaper() {
    auto dpy = platform::x11::open_display();
    if (!dpy) return {};
    Display* d = dpy->get();
    platform::x11::ErrorTrap trap(d);
    const Atoms a = atoms(d);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), a.ours, 0, 1 << 16, False, a.utf8, &type, &format, &n,
                           &after, &data) == Success &&
        type == a.utf8 && format == 8 && data)
        out.assign(reinterpret_cast<const char*>(data), n);
    if (data) XFree(data);
    return trap.check() ? std::string{} : out;
}

void set_wallpaper(const std::string& path) {
    std::optional<RgbaFrame> pic;
    if (!path.empty()) {
        auto bytes = read_picture(path);
        if (bytes) pic = decode_picture(*bytes);
        if (!pic) return;
    }
    auto dpy = platform::x11::open_display();
    if (!dpy) return;
    Display* d = dpy->get();
    platform::x11::ErrorTrap trap(d);
    const Window root = DefaultRootWindow(d);
    const Atoms a = atoms(d);

    Pixmap pm = None;
    if (pic) {
        pm = make_pixmap(d, *pic);
        if (pm == None || trap.check()) return;
    }
    release_previous(d, root, a);
    if (pm == None) {
        // None on the root brings back the server's own background.
        XSetWindowBackgroundPixmap(d, root, None);
        XClearWindow(d, root);
        for (Atom p : {a.rootpmap, a.esetroot, a.ours})
            XDeleteProperty(d, root, p);
        (void)trap.check();
        return;
    }
    const unsigned long id = pm;
    for (Atom p : {a.rootpmap, a.esetroot})
        XChangeProperty(d, root, p, XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&id), 1);
    XChangeProperty(d, root, a.ours, a.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(path.data()), static_cast<int>(path.size()));
    XSetWindowBackgroundPixmap(d, root, pm);
    XClearWindow(d, root);
    // The pixmap outlives this connection, so compositors reading the properties still find it.
    XSetCloseDownMode(d, RetainPermanent);
    (void)trap.check();
}

} // namespace wallpaper
