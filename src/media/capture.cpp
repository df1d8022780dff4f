#include "media/capture.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "platform/x11/display.hpp"
#include "platform/x11/image.hpp"
#include "platform/x11/monitors.hpp"
#include "util/buffer_pool.hpp"

namespace capture {
namespace {

// One or more ASCII digits after at most one '+', nothing else, no u64 overflow.
std::optional<uint64_t> parse_index(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

enum class ImageFormat { Png, Jpeg, Bmp };

std::optional<ImageFormat> format_of(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (ext == ".png") return ImageFormat::Png;
    if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::Jpeg;
    if (ext == ".bmp") return ImageFormat::Bmp;
    return std::nullopt;
}

void append_bytes(void* ctx, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(ctx);
    auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

constexpr int JPEG_QUALITY = 90;

} // namespace

Result<std::vector<Monitor>> list_monitors() {
    auto d = platform::x11::thread_display();
    if (!d) return std::unexpected(d.error());
    return platform::x11::list_monitors(*d);
}

size_t monitor_index(const std::vector<Monitor>& monitors) {
    const size_t count = monitors.size();
    int32_t sel = SELECTED_MONITOR.load(std::memory_order_relaxed);
    if (sel >= 0 && static_cast<size_t>(sel) < count) return static_cast<size_t>(sel);
    if (const char* env = std::getenv("QLM_MONITOR")) {
        if (auto v = parse_index(env); v && *v < count) return static_cast<size_t>(*v);
    }
    for (size_t i = 0; i < count; ++i)
        if (monitors[i].primary) return i;
    return 0;
}

Result<Monitor> primary_monitor() {
    auto mons = list_monitors();
    if (!mons) return util::fail("enumerate monitors: {}", mons.error().chain());
    if (mons->empty()) return util::fail("no monitors found");
    size_t i = monitor_index(*mons);
    if (i >= mons->size()) return util::fail("monitor index out of range");
    return std::move((*mons)[i]);
}

MonitorRect current_rect(const Monitor& m) {
    if (m.name.empty()) return monitor_rect(m);
    auto mons = list_monitors();
    if (!mons) return monitor_rect(m);
    for (const auto& now : *mons)
        if (now.name == m.name) return monitor_rect(now);
    return monitor_rect(m);
}

Result<RgbaFrame> grab_monitor(const Monitor& m) {
    auto d = platform::x11::thread_display();
    if (!d) return util::fail("capture failed: {}", d.error().chain());
    // After a layout change a monitor may reach past the root, which the server refuses outright.
    MonitorRect r = platform::x11::clamp_to_root(*d, current_rect(m));
    if (r.width <= 0 || r.height <= 0) return util::fail("capture failed: monitor lies outside the screen");
    RgbaFrame img{util::thread_picture_pool().take(std::size_t(r.width) * std::size_t(r.height) * 4),
                  static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
    if (auto ok = platform::x11::read_root_image(*d, r, img); !ok) {
        recycle(std::move(img));
        return util::fail("capture failed: {}", ok.error().chain());
    }
    return img;
}

void recycle(RgbaFrame&& frame) {
    util::thread_picture_pool().give(std::move(frame.rgba));
    frame.rgba = {};
    frame.width = frame.height = 0;
}

Result<RgbaFrame> grab() {
    auto mons = list_monitors();
    if (!mons) return util::fail("enumerate monitors: {}", mons.error().chain());
    if (mons->empty()) return util::fail("no monitors found");
    const Monitor& m = (*mons)[monitor_index(*mons)];
    MonitorRect r = monitor_rect(m);
    auto img = grab_monitor(m);
    if (!img) return img;
    store_cap(r.x, r.y, static_cast<int32_t>(img->width), static_cast<int32_t>(img->height));
    return img;
}

Result<> save_png(const RgbaFrame& frame, const std::filesystem::path& path) {
    uint64_t need = 0;
    if (__builtin_mul_overflow(uint64_t{frame.width}, uint64_t{frame.height}, &need) ||
        __builtin_mul_overflow(need, uint64_t{4}, &need) || need > frame.rgba.size())
        return util::fail("frame buffer size mismatch");
    auto fmt = format_of(path);
    if (!fmt)
        return util::fail("unsupported image file extension: {}", path.string());
    if (frame.width == 0 || frame.height == 0 ||
        frame.width > static_cast<uint32_t>(std::numeric_limits<int>::max() / 4) ||
        frame.height > static_cast<uint32_t>(std::numeric_limits<int>::max()))
        return util::fail("cannot encode an image of {}x{}", frame.width, frame.height);

    const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
    std::vector<uint8_t> encoded;
    int ok = 0;
    switch (*fmt) {
    case ImageFormat::Png:
        ok = stbi_write_png_to_func(append_bytes, &encoded, w, h, 4, frame.rgba.data(), w * 4);
        break;
    case ImageFormat::Jpeg:
        ok = stbi_write_jpg_to_func(append_bytes, &encoded, w, h, 4, frame.rgba.data(), JPEG_QUALITY);
        break;
    case ImageFormat::Bmp:
        ok = stbi_write_bmp_to_func(append_bytes, &encoded, w, h, 4, frame.rgba.data());
        break;
    }
    if (!ok) return util::fail("image encoding failed");

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return util::fail("{}: {}", path.string(), std::strerror(errno));
    size_t written = std::fwrite(encoded.data(), 1, encoded.size(), f);
    int write_err = written == encoded.size() ? 0 : errno;
    if (std::fclose(f) != 0 && write_err == 0) write_err = errno ? errno : EIO;
    if (write_err) return util::fail("{}: {}", path.string(), std::strerror(write_err));
    return {};
}

} // namespace capture
