// The wallpaper on X: the root window's background, and the picture decoders that fill it.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <variant>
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
    Atom rootpmap, esetroot, ours, ours_pmap, user, owner, utf8;
};

Atoms atoms(Display* d) {
    return {XInternAtom(d, "_XROOTPMAP_ID", False),       XInternAtom(d, "ESETROOT_PMAP_ID", False),
            XInternAtom(d, "_QLM_WALLPAPER", False),      XInternAtom(d, "_QLM_WALLPAPER_PMAP", False),
            XInternAtom(d, "_QLM_USER_WALLPAPER", False), XInternAtom(d, "_QLM_WALLPAPER_OWNER", False),
            XInternAtom(d, "UTF8_STRING", False)};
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

std::string text_property(Display* d, Window root, Atom prop, Atom utf8) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, root, prop, 0, 1 << 16, False, utf8, &type, &format, &n, &after, &data) ==
            Success &&
        type == utf8 && format == 8 && data)
        out.assign(reinterpret_cast<const char*>(data), n);
    if (data) XFree(data);
    return out;
}

void put_pixmap(Display* d, Window root, Atom prop, Pixmap pm) {
    const unsigned long id = pm;
    XChangeProperty(d, root, prop, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
}

void put_text(Display* d, Window root, Atom prop, Atom utf8, std::string_view text) {
    XChangeProperty(d, root, prop, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// What the root's properties say it shows. Our own pictures are told apart by _QLM_WALLPAPER_PMAP:
// another setter replaces _XROOTPMAP_ID but leaves our properties behind.
struct RootState {
    std::optional<Pixmap> shown, esetroot, ours;
    std::string path;
    bool shows_ours() const { return shown && shown == ours; }
};

RootState read_root(Display* d, Window root, const Atoms& a) {
    return {pixmap_property(d, root, a.rootpmap), pixmap_property(d, root, a.esetroot),
            pixmap_property(d, root, a.ours_pmap), text_property(d, root, a.ours, a.utf8)};
}

// Another program's background pixmap; `esetroot` when ESETROOT_PMAP_ID names it too, that is, its
// owner has gone and whoever replaces it may free it.
struct Foreign {
    Pixmap pm;
    bool esetroot;
};
struct Solid {
    std::uint8_t r, g, b;
};
struct Picture {
    std::string path;
    RgbaFrame pic;
};
struct ServerDefault {};
using Target = std::variant<ServerDefault, Picture, Foreign, Solid>;

// Names for backgrounds without a file: they are only ever recorded by us, so a path never looks so.
constexpr std::string_view PIXMAP_PREFIX = "x11-pixmap:0x", SOLID_PREFIX = "x11-solid:#",
                           ESETROOT_SUFFIX = ",esetroot";

std::string to_hex(unsigned long v, std::size_t width = 0) {
    char buf[2 * sizeof v];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
    std::string digits(buf, end);
    return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

std::string foreign_text(const Foreign& f) {
    return std::string(PIXMAP_PREFIX) + to_hex(f.pm) + std::string(f.esetroot ? ESETROOT_SUFFIX : "");
}

std::string solid_text(const Solid& s) {
    return std::string(SOLID_PREFIX) + to_hex((static_cast<unsigned long>(s.r) << 16) | (s.g << 8) | s.b, 6);
}

template <typename T> bool hex(std::string_view s, T& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc{} && end == s.data() + s.size();
}

// A background named as only we record it: another program's pixmap or a plain colour.
std::optional<Target> parse_recorded(std::string_view t) {
    if (t.starts_with(PIXMAP_PREFIX)) {
        t.remove_prefix(PIXMAP_PREFIX.size());
        Foreign f{None, t.ends_with(ESETROOT_SUFFIX)};
        if (f.esetroot) t.remove_suffix(ESETROOT_SUFFIX.size());
        if (t.empty() || t.size() > 8 || !hex(t, f.pm) || f.pm == None) return std::nullopt;
        return f;
    }
    if (t.starts_with(SOLID_PREFIX)) {
        t.remove_prefix(SOLID_PREFIX.size());
        std::uint32_t rgb = 0;
        if (t.size() != 6 || !hex(t, rgb)) return std::nullopt;
        return Solid{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                     static_cast<std::uint8_t>(rgb)};
    }
    return std::nullopt;
}

// The background `text` names; nullopt when there is nothing that could be put up.
std::optional<Target> parse_target(const std::string& text) {
    if (text.starts_with(PIXMAP_PREFIX) || text.starts_with(SOLID_PREFIX)) return parse_recorded(text);
    if (text.empty()) return ServerDefault{};
    auto bytes = read_picture(text);
    auto pic = bytes ? decode_picture(*bytes) : std::nullopt;
    if (!pic) return std::nullopt;
    return Picture{text, std::move(*pic)};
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

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    const int shift = mask_shift(mask);
    const unsigned long max = mask >> shift;
    return max ? static_cast<std::uint8_t>((((pixel & mask) >> shift) * 255 + max / 2) / max) : 0;
}

// A pixmap the root can show: alive and of the root's depth.
bool usable(Display* d, Pixmap pm, unsigned* width = nullptr, unsigned* height = nullptr) {
    platform::x11::ErrorTrap trap(d);
    Window r = None;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    const Status got = XGetGeometry(d, pm, &r, &x, &y, &w, &h, &border, &depth);
    if (trap.check() || !got || depth != static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))))
        return false;
    if (width) *width = w;
    if (height) *height = h;
    return true;
}

constexpr unsigned PROBE = 8;
using Corner = std::array<unsigned long, PROBE * PROBE>;

// The corner of an image, tiled as a background is when it is smaller than the corner.
std::optional<Corner> corner_of(XImage* img, unsigned w, unsigned h) {
    if (!img) return std::nullopt;
    Corner c{};
    for (unsigned y = 0; y < PROBE; ++y)
        for (unsigned x = 0; x < PROBE; ++x)
            c[y * PROBE + x] = XGetPixel(img, static_cast<int>(x % w), static_cast<int>(y % h));
    XDestroyImage(img);
    return c;
}

// The root's own background cannot be queried, only seen: a window that lets it through covers the
// top-left corner for the moment of one read. Just before a blank, the flash goes unnoticed.
std::optional<Corner> probe_background(Display* d, Window root) {
    platform::x11::ErrorTrap trap(d);
    XSetWindowAttributes at{};
    at.background_pixmap = ParentRelative;
    at.override_redirect = True;
    const Window w = XCreateWindow(d, root, 0, 0, PROBE, PROBE, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixmap | CWOverrideRedirect, &at);
    XMapRaised(d, w);
    XImage* img = XGetImage(d, w, 0, 0, PROBE, PROBE, AllPlanes, ZPixmap);
    XDestroyWindow(d, w);
    auto c = corner_of(img, PROBE, PROBE);
    return trap.check() ? std::nullopt : c;
}

std::optional<Corner> pixmap_corner(Display* d, Pixmap pm, unsigned w, unsigned h) {
    platform::x11::ErrorTrap trap(d);
    const unsigned cw = std::min(w, PROBE), ch = std::min(h, PROBE);
    auto c = corner_of(XGetImage(d, pm, 0, 0, cw, ch, AllPlanes, ZPixmap), cw, ch);
    return trap.check() ? std::nullopt : c;
}

// What another program left on the root, as set_wallpaper takes it back; nullopt for a pattern that
// no property names. _XROOTPMAP_ID is believed only when the root shows its picture: `xsetroot -solid`
// changes the background and leaves the property of an earlier setter in place.
std::optional<std::string> foreign_background(Display* d, Window root, const RootState& was) {
    const auto seen = probe_background(d, root);
    unsigned w = 0, h = 0;
    if (was.shown && usable(d, *was.shown, &w, &h) && (!seen || pixmap_corner(d, *was.shown, w, h) == seen))
        return foreign_text({*was.shown, was.esetroot == was.shown});
    if (!seen || std::adjacent_find(seen->begin(), seen->end(), std::not_equal_to{}) != seen->end())
        return std::nullopt;
    const Visual* v = DefaultVisual(d, DefaultScreen(d));
    const unsigned long px = (*seen)[0];
    return solid_text({channel(px, v->red_mask), channel(px, v->green_mask), channel(px, v->blue_mask)});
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

// The pixmaps whose owners end once `target` is up. Ours always go. Another program's kept pixmap
// goes as every setter frees it, when something else replaces it for good, whether it is shown or
// named by our record; under a blank it stays, to come back.
std::vector<Pixmap> to_release(Display* d, const RootState& was, const std::optional<Foreign>& record,
                               bool blank, std::optional<Pixmap> target) {
    std::vector<Pixmap> out;
    auto add = [&](std::optional<Pixmap> pm) {
        if (pm && pm != target && std::find(out.begin(), out.end(), *pm) == out.end()) out.push_back(*pm);
    };
    if (was.ours && (was.ours == was.shown || was.ours == was.esetroot)) add(was.ours);
    if (blank) return out;
    if (was.shown && was.shown == was.esetroot && !was.shows_ours()) add(was.shown);
    if (record && record->esetroot && usable(d, record->pm)) add(record->pm);
    return out;
}

// Puts `target` on the root, named in the properties other clients read; `pm` holds a picture.
void show(Display* d, Window root, const Atoms& a, const Target& target, Pixmap pm) {
    if (const auto* picture = std::get_if<Picture>(&target)) {
        for (Atom p : {a.rootpmap, a.esetroot, a.ours_pmap})
            put_pixmap(d, root, p, pm);
        put_text(d, root, a.ours, a.utf8, picture->path);
        XSetWindowBackgroundPixmap(d, root, pm);
        XClearWindow(d, root);
        return;
    }
    for (Atom p : {a.rootpmap, a.esetroot, a.ours, a.ours_pmap})
        XDeleteProperty(d, root, p);
    if (const auto* foreign = std::get_if<Foreign>(&target)) {
        put_pixmap(d, root, a.rootpmap, foreign->pm);
        if (foreign->esetroot) put_pixmap(d, root, a.esetroot, foreign->pm);
        XSetWindowBackgroundPixmap(d, root, foreign->pm);
    } else if (const auto* solid = std::get_if<Solid>(&target)) {
        const Visual* v = DefaultVisual(d, DefaultScreen(d));
        XSetWindowBackground(d, root,
                             scale_channel(solid->r, v->red_mask) | scale_channel(solid->g, v->green_mask) |
                                 scale_channel(solid->b, v->blue_mask));
    } else {
        // None on the root brings back the server's own background.
        XSetWindowBackgroundPixmap(d, root, None);
    }
    XClearWindow(d, root);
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
    const RootState root = read_root(d, DefaultRootWindow(d), atoms(d));
    return trap.check() || !root.shows_ours() ? std::string{} : root.path;
}

std::string blank_owner() {
    auto dpy = platform::x11::open_display();
    if (!dpy) return {};
    Display* d = dpy->get();
    platform::x11::ErrorTrap trap(d);
    const Window root = DefaultRootWindow(d);
    const Atoms a = atoms(d);
    const RootState state = read_root(d, root, a);
    if (!state.shows_ours() || !is_blank_wallpaper(state.path)) return {};
    std::string who = text_property(d, root, a.owner, a.utf8);
    return trap.check() ? std::string{} : who;
}

std::optional<std::string> recorded_wallpaper() {
    auto dpy = platform::x11::open_display();
    if (!dpy) return std::nullopt;
    Display* d = dpy->get();
    platform::x11::ErrorTrap trap(d);
    const Atoms a = atoms(d);
    std::string text = text_property(d, DefaultRootWindow(d), a.user, a.utf8);
    // Any client may write the property: only what we would have recorded is taken.
    if (trap.check() || !parse_recorded(text)) return std::nullopt;
    return text;
}

void set_wallpaper(const std::string& text) {
    auto target = parse_target(text);
    if (!target) return;
    auto dpy = platform::x11::open_display();
    if (!dpy) return;
    Display* d = dpy->get();
    const Window root = DefaultRootWindow(d);
    const Atoms a = atoms(d);
    const RootState was = read_root(d, root, a);
    std::optional<Foreign> record;
    if (auto r = parse_recorded(text_property(d, root, a.user, a.utf8)))
        if (auto* f = std::get_if<Foreign>(&*r)) record = *f;

    auto* foreign = std::get_if<Foreign>(&*target);
    if (foreign && !usable(d, foreign->pm)) {
        // Its owner has ended since: the server's own background is the nearest to it.
        target = ServerDefault{};
        foreign = nullptr;
    }
    const auto* picture = std::get_if<Picture>(&*target);
    const bool blank = picture && is_blank_wallpaper(picture->path);
    // The record goes up before the blank: it is what the next start puts back if we end meanwhile. A
    // blank left over by an earlier process keeps the record of what that one went over.
    if (blank) {
        const auto user = was.shows_ours() ? std::nullopt : foreign_background(d, root, was);
        if (user)
            put_text(d, root, a.user, a.utf8, *user);
        else if (!(was.shows_ours() && is_blank_wallpaper(was.path)))
            XDeleteProperty(d, root, a.user);
    }
    const auto doomed =
        to_release(d, was, record, blank, foreign ? std::optional(foreign->pm) : std::nullopt);

    platform::x11::ErrorTrap trap(d);
    Pixmap pm = None;
    if (picture) {
        pm = make_pixmap(d, picture->pic);
        if (pm == None || trap.check()) return;
    }
    show(d, root, a, *target, pm);
    // Whose session the blank is: a start meanwhile leaves it to that process's restore.
    if (blank)
        put_text(d, root, a.owner, a.utf8, this_process());
    else
        XDeleteProperty(d, root, a.owner);
    for (Pixmap p : doomed)
        XKillClient(d, p);
    if (!blank) XDeleteProperty(d, root, a.user);
    // Our pixmap outlives this connection, so compositors reading the properties still find it.
    if (picture) XSetCloseDownMode(d, RetainPermanent);
    (void)trap.check();
}

} // namespace wallpaper
