// Per-stage times of the host's and controller's video path for three synthetic desktop scenes.
// With a display (scripts/run-in-env) each scene picture is first put on the screen and captured back
// through both capture paths; without one the capture columns stay empty.
//
//   bench_frame_pipeline [frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "build_type.hpp"
#include "media/capture.hpp"
#include "media/capture_dxgi.hpp"
#include "media/codec.hpp"
#include "support/scenes.hpp"
#include "platform/x11/display.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using scenes::Scene;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Shows pictures on the left monitor of the screen.
class Stage {
public:
    static std::optional<Stage> open() {
        if (!std::getenv("DISPLAY")) return std::nullopt;
        auto d = platform::x11::open_display();
        if (!d) return std::nullopt;
        return Stage(std::move(*d));
    }
    void show(const RgbaFrame& f) {
        std::vector<char> bgrx(f.rgba.size());
        for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
            bgrx[i] = char(f.rgba[i + 2]);
            bgrx[i + 1] = char(f.rgba[i + 1]);
            bgrx[i + 2] = char(f.rgba[i]);
            bgrx[i + 3] = 0;
        }
        Display* d = d_.get();
        const int scr = DefaultScreen(d);
        XImage* img = XCreateImage(d, DefaultVisual(d, scr), 24, ZPixmap, 0, bgrx.data(), f.width, f.height, 32, 0);
        XPutImage(d, DefaultRootWindow(d), DefaultGC(d, scr), img, 0, 0, 0, 0, f.width, f.height);
        img->data = nullptr;
        XDestroyImage(img);
        XSync(d, False);
    }

private:
    explicit Stage(platform::x11::DisplayPtr d) : d_(std::move(d)) {}
    platform::x11::DisplayPtr d_;
};

struct Row {
    std::vector<double> grab, dup, convert, scale, cursor, encode, decode, to_rgba, to_rgba_kept;
    std::size_t bytes = 0;
    int frames = 0, skipped = 0;
};

const char* name(Scene s) {
    switch (s) {
    case Scene::Typing: return "typing";
    case Scene::Scroll: return "scroll";
    case Scene::MovingWindow: return "moving window";
    }
    return "?";
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
    constexpr float kFps = 30;
    std::optional<Stage> stage = Stage::open();
    std::optional<capture::Monitor> monitor;
    std::optional<capture_dxgi::DxgiCapturer> dup;
    if (stage) {
        capture::SELECTED_MONITOR.store(0);
        if (auto m = capture::primary_monitor()) monitor = *m;
        if (auto c = capture_dxgi::DxgiCapturer::create()) dup.emplace(std::move(*c));
    }
    if (monitor && (monitor->width != 1920 || monitor->height != 1080)) {
        std::fprintf(stderr, "the capture columns want a 1920x1080 monitor (this one: %dx%d)\n", monitor->width, monitor->height);
    }

    std::printf("frame pipeline (build %s), %d frames per row, medians in ms; source screen 1920x1080, encoded at the "
                "profile width\n",
                bench::BUILD_TYPE, frames);
    std::printf("capture: one-shot grab (MIT-SHM, pooled) | change-driven duplication (MIT-SHM); prep = scale + cursor + "
                "conversion\n\n");
    std::printf("%-8s %-14s %7s %7s %7s %7s %7s %7s %7s %7s %7s %9s %6s\n", "size", "scene", "grab", "dup", "scale",
                "cursor", "convert", "encode", "decode", "(rgba)", "prep%", "kbit/s", "skip");

    std::vector<double> rgba_fresh, rgba_kept;
    for (auto [w, h, bitrate] : {std::tuple{1280u, 720u, 2'500'000u}, std::tuple{1920u, 1080u, 4'000'000u}}) {
        for (Scene s : {Scene::Typing, Scene::Scroll, Scene::MovingWindow}) {
            auto enc = codec::build_encoder(bitrate, kFps);
            auto dec = codec::H264Decoder::create();
            if (!enc || !dec) {
                std::fprintf(stderr, "no OpenH264\n");
                return 1;
            }
            capture::store_cap(0, 0, 1920, 1080);
            Row row;
            codec::I420 yuv; // the encoder keeps one conversion buffer the same way
            RgbaFrame kept_rgba;
            for (int n = 0; n < frames; ++n) {
                RgbaFrame src = scenes::frame(s, 1920, 1080, n);
                if (stage && monitor && dup) {
                    stage->show(src);
                    auto t = Clock::now();
                    auto g = capture::grab_monitor(*monitor);
                    row.grab.push_back(ms_since(t));
                    t = Clock::now();
                    std::optional<RgbaFrame> got;
                    for (int k = 0; k < 10 && !got; ++k) {
                        auto r = dup->next_frame();
                        if (r && *r) got = std::move(**r);
                    }
                    row.dup.push_back(ms_since(t));
                    if (got) src = std::move(*got);
                    else if (g) src = std::move(*g);
                    // Back to the pool as the encoder thread does with a picture it is done with.
                    if (got && g) capture::recycle(std::move(*g));
                }
                auto t = Clock::now();
                RgbaFrame pic = codec::downscale(std::move(src), w);
                row.scale.push_back(ms_since(t));
                t = Clock::now();
                codec::draw_cursor(pic, codec::Pointer{900 + n, 500}, codec::load_cap());
                row.cursor.push_back(ms_since(t));
                t = Clock::now();
                codec::rgba_to_i420(pic, yuv, 16);
                row.convert.push_back(ms_since(t));
                t = Clock::now();
                auto unit = enc->encode_i420(yuv);
                row.encode.push_back(ms_since(t));
                capture::recycle(std::move(pic));
                if (!unit) {
                    std::fprintf(stderr, "encode: %s\n", unit.error().chain().c_str());
                    return 1;
                }
                ++row.frames;
                row.bytes += unit->size() - 1;
                if (unit->size() <= 1) {
                    ++row.skipped;
                    continue;
                }
                t = Clock::now();
                auto out = codec::decode_h264(*dec, std::span<const std::uint8_t>(*unit).subspan(1));
                row.decode.push_back(ms_since(t));
                if (!out) {
                    std::fprintf(stderr, "decode failed\n");
                    return 1;
                }
                // The conversion share of the decode, timed alone on the decoded picture.
                const codec::I420 back = codec::rgba_to_i420(*out);
                t = Clock::now();
                (void)codec::i420_to_rgba({back.y(), back.u(), back.v(), back.width, back.width / 2, back.width, back.height});
                row.to_rgba.push_back(ms_since(t));
                // The same into the picture kept from the frame before, as the decoder thread does.
                t = Clock::now();
                codec::i420_to_rgba({back.y(), back.u(), back.v(), back.width, back.width / 2, back.width, back.height},
                                    kept_rgba);
                row.to_rgba_kept.push_back(ms_since(t));
            }
            const double prep = median(row.scale) + median(row.cursor) + median(row.convert);
            const double kbps = double(row.bytes) * 8 / (row.frames / kFps) / 1000;
            std::printf("%-8s %-14s %7.2f %7.2f %7.2f %7.3f %7.2f %7.2f %7.2f %7.2f %6.1f%% %9.0f %6d\n",
                        (std::to_string(w) + "x" + std::to_string(h)).c_str(), name(s), median(row.grab),
                        median(row.dup), median(row.scale), median(row.cursor), median(row.convert),
                        median(row.encode), median(row.decode), median(row.to_rgba), 100 * prep / median(row.encode),
                        kbps, row.skipped);
            if (w == 1920) {
                rgba_fresh.insert(rgba_fresh.end(), row.to_rgba.begin(), row.to_rgba.end());
                rgba_kept.insert(rgba_kept.end(), row.to_rgba_kept.begin(), row.to_rgba_kept.end());
            }
            if (w == 1920 && s == Scene::Scroll) {
                std::printf("    goal check: duplication + prep + encode = %.2f ms (goal < 16), prep = %.1f%% of encode (goal < 15%%)\n",
                            median(row.dup) + prep + median(row.encode), 100 * prep / median(row.encode));
            }
        }
    }
    std::printf("\n(-1: not measured; grab/dup need a display)\n");
    std::printf("decoded picture to RGBA, 1920x1080: %.2f ms into a new picture, %.2f ms into the kept one\n",
                median(rgba_fresh), median(rgba_kept));
    return 0;
}
