#pragma once
// Synthetic desktop pictures: a wallpaper gradient, a task bar and windows full of text-like strokes.
// Deterministic, so tests and benchmarks see the same pictures on every run.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/capture.hpp"

namespace scenes {

inline void fill_rect(RgbaFrame& f, int x0, int y0, int w, int h, std::uint32_t rgb) {
    const int x1 = std::min<int>(x0 + w, int(f.width)), y1 = std::min<int>(y0 + h, int(f.height));
    for (int y = std::max(0, y0); y < y1; ++y)
        for (int x = std::max(0, x0); x < x1; ++x) {
            std::uint8_t* p = f.rgba.data() + (std::size_t(y) * f.width + x) * 4;
            p[0] = std::uint8_t(rgb >> 16);
            p[1] = std::uint8_t(rgb >> 8);
            p[2] = std::uint8_t(rgb);
            p[3] = 255;
        }
}

// Pseudo-glyphs: small dark strokes on a light page, one line every 18 rows, starting at text row
// `first_line` (scrolling moves this).
inline void draw_text(RgbaFrame& f, int x0, int y0, int w, int h, int first_line, int chars_limit = -1) {
    fill_rect(f, x0, y0, w, h, 0xfafafa);
    int drawn = 0;
    for (int line = 0; line * 18 < h - 14; ++line) {
        const unsigned seed_line = unsigned(line + first_line) * 2654435761u;
        int x = x0 + 8;
        for (int c = 0; x < x0 + w - 16; ++c) {
            if (chars_limit >= 0 && drawn >= chars_limit) return;
            const unsigned s = (seed_line ^ unsigned(c) * 40503u) * 2246822519u;
            const int gw = 5 + int(s % 4);
            if ((s >> 8) % 7 == 0) {
                x += 6; // a space
                continue;
            }
            const int gy = y0 + line * 18 + 3;
            fill_rect(f, x, gy + int((s >> 12) % 3), 1 + int((s >> 14) % 2), 10, 0x202020);
            fill_rect(f, x, gy + 9, gw, 1, 0x303030);
            if ((s >> 16) % 2) fill_rect(f, x + gw - 1, gy + 2, 1, 8, 0x282828);
            x += gw + 2;
            ++drawn;
        }
    }
}

inline RgbaFrame wallpaper(std::uint32_t w, std::uint32_t h) {
    RgbaFrame f{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = f.rgba.data() + (std::size_t(y) * w + x) * 4;
            p[0] = std::uint8_t(20 + 60 * x / w);
            p[1] = std::uint8_t(60 + 80 * y / h);
            p[2] = std::uint8_t(140 + 60 * (x + y) / (w + h));
            p[3] = 255;
        }
    fill_rect(f, 0, int(h) - 40, int(w), 40, 0x1e1e2e); // task bar
    for (int i = 0; i < 8; ++i) fill_rect(f, 10 + i * 48, int(h) - 34, 28, 28, 0x5060a0 + unsigned(i) * 0x101000);
    return f;
}

inline void window(RgbaFrame& f, int x, int y, int w, int h, int first_line, int chars_limit = -1) {
    fill_rect(f, x - 1, y - 1, w + 2, h + 2, 0x404040);
    fill_rect(f, x, y, w, 28, 0x2b579a); // title bar
    draw_text(f, x, y + 28, w, h - 28, first_line, chars_limit);
}

enum class Scene { Typing, Scroll, MovingWindow };

// Picture number `n` of a scene.
inline RgbaFrame frame(Scene s, std::uint32_t w, std::uint32_t h, int n) {
    RgbaFrame f = wallpaper(w, h);
    const int W = int(w), H = int(h);
    switch (s) {
    case Scene::Typing: // a still editor where one character appears per picture
        window(f, W / 10, H / 12, W * 7 / 10, H * 3 / 4, 0, 1500 + n);
        break;
    case Scene::Scroll: // one full-screen page scrolled by a line every picture
        window(f, 0, 0, W, H - 40, n);
        break;
    case Scene::MovingWindow: // a text window dragged over a still one
        window(f, W / 20, H / 20, W / 2, H / 2, 0);
        window(f, (W / 4 + n * 12) % std::max(1, W / 2), H / 4 + int(40 * std::sin(n * 0.1)), W / 3, H / 3, 7);
        break;
    }
    return f;
}

// Peak signal-to-noise ratio of the colour channels, in dB.
inline double psnr(const RgbaFrame& a, const RgbaFrame& b) {
    double se = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c) {
            const double d = double(a.rgba[i + c]) - double(b.rgba[i + c]);
            se += d * d;
            ++n;
        }
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

} // namespace scenes
