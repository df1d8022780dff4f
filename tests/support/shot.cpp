#include "support/shot.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

namespace testx {

Shot grab_root(Display* d) {
    const int scr = DefaultScreen(d);
    const int w = DisplayWidth(d, scr), h = DisplayHeight(d, scr);
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (!img) return {};
    Shot s{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned long px = XGetPixel(img, x, y);
            std::uint8_t* o = &s.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            o[0] = (px >> 16) & 0xff;
            o[1] = (px >> 8) & 0xff;
            o[2] = px & 0xff;
            o[3] = 255;
        }
    XDestroyImage(img);
    return s;
}

bool save_png(const Shot& s, const std::filesystem::path& p) {
    if (s.rgba.empty()) return false;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(s.w);
    img.height = static_cast<png_uint_32>(s.h);
    img.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&img, p.c_str(), 0, s.rgba.data(), 0, nullptr) != 0;
}

} // namespace testx
