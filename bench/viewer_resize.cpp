// The viewer's per-frame work: a 1920x1080 picture into the default 1280x720 client area, as each
// redraw does it with the window's kept scaler, with a fresh one that builds its tables first, and
// with the earlier floating-point scaler. Then the controller's whole picture path per decoded frame,
// from the decoder's planes to the window's pixels: the earlier one, the two passes (a whole RGBA
// picture, then the scaling) and the planar one (each row converted as the scaler reads it), taking
// turns in one run; its last lines give the CPU time per frame of each.
//
//   bench_viewer_resize [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "build_type.hpp"
#include "media/codec_prepare.hpp"
#include "media/scale.hpp"
#include "support/reference_picture.hpp"
#include "support/scenes.hpp"

namespace {

std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgba(4ull * w * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(x ^ y);
            p[2] = static_cast<std::uint8_t>(y * 3);
            p[3] = 255;
        }
    return rgba;
}

enum class Kind { Kept, Fresh, Reference };

template <Kind K> void BM_Resize(benchmark::State& state) {
    const auto sw = static_cast<std::uint32_t>(state.range(0)),
               sh = static_cast<std::uint32_t>(state.range(1));
    const auto dw = static_cast<std::uint32_t>(state.range(2)),
               dh = static_cast<std::uint32_t>(state.range(3));
    const auto src = pattern(sw, sh);
    std::vector<std::uint32_t> dst(static_cast<std::size_t>(dw) * dh);
    scale::Scaler scaler;
    reference::FloatScaler old;
    for (auto _ : state) {
        if constexpr (K == Kind::Kept)
            scaler.resize_to_xrgb(src.data(), sw, sh, dst.data(), dw, dw, dh);
        else if constexpr (K == Kind::Fresh)
            scale::resize_to_xrgb(src.data(), sw, sh, dst.data(), dw, dw, dh);
        else
            old.resize_to_xrgb(src.data(), sw, sh, dst.data(), dw, dw, dh);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

// A decoded 1080p desktop picture as the decoder hands it over.
struct Planes {
    codec::I420 yuv;
    codec::PlanesView view() const {
        return {yuv.y(), yuv.u(), yuv.v(), yuv.width, yuv.width / 2, yuv.width, yuv.height};
    }
};
Planes decoded(int n) {
    return {codec::rgba_to_i420(scenes::frame(scenes::Scene::MovingWindow, 1920, 1080, n))};
}

constexpr std::uint32_t VIEW_W = 1280, VIEW_H = 720;

// The earlier path: a new picture per frame (the slot freed the one before), scaled in floats.
struct EarlierPath {
    std::optional<RgbaFrame> slot;
    reference::FloatScaler scaler;
    void frame(const codec::PlanesView& p, std::uint32_t* out) {
        slot = reference::i420_to_rgba(p);
        scaler.resize_to_xrgb(slot->rgba.data(), slot->width, slot->height, out, VIEW_W, VIEW_W, VIEW_H);
    }
};

// The two passes: the decoder converts into the picture the slot handed back, the window scales in
// fixed point.
struct CurrentPath {
    RgbaFrame slot, spare;
    scale::Scaler scaler;
    void frame(const codec::PlanesView& p, std::uint32_t* out) {
        codec::i420_to_rgba(p, spare);
        std::swap(slot, spare);
        scaler.resize_to_xrgb(slot.rgba.data(), slot.width, slot.height, out, VIEW_W, VIEW_W, VIEW_H);
    }
};

// Now: the decoder copies its planes into the picture the slot handed back, the window converts
// each row as its scaler reads it.
struct PlanarPath {
    YuvFrame slot, spare;
    scale::Scaler scaler;
    void frame(const codec::PlanesView& p, std::uint32_t* out) {
        spare.width = p.width;
        spare.height = p.height;
        spare.data.resize(spare.bytes());
        for (std::uint32_t r = 0; r < p.height; ++r)
            std::memcpy(spare.data.data() + std::size_t{r} * p.width, p.y + std::size_t{r} * p.y_stride,
                        p.width);
        const std::size_t c = std::size_t{spare.chroma_width()} * spare.chroma_height();
        for (std::uint32_t r = 0; r < spare.chroma_height(); ++r) {
            std::memcpy(spare.data.data() + std::size_t{p.width} * p.height +
                            std::size_t{r} * spare.chroma_width(),
                        p.u + std::size_t{r} * p.uv_stride, spare.chroma_width());
            std::memcpy(spare.data.data() + std::size_t{p.width} * p.height + c +
                            std::size_t{r} * spare.chroma_width(),
                        p.v + std::size_t{r} * p.uv_stride, spare.chroma_width());
        }
        std::swap(slot, spare);
        const codec::PlanesView v{slot.y(),   slot.u(),   slot.v(), slot.width, slot.chroma_width(),
                                  slot.width, slot.height};
        scaler.resize_rows_to_xrgb(
            [&](std::uint32_t row, std::uint8_t* o) { codec::i420_row_to_rgba(v, row, o); }, slot.width,
            slot.height, out, VIEW_W, VIEW_W, VIEW_H);
    }
};

template <class Path> void BM_PicturePath(benchmark::State& state) {
    const Planes pics[2] = {decoded(0), decoded(20)};
    std::vector<std::uint32_t> window(static_cast<std::size_t>(VIEW_W) * VIEW_H);
    Path path;
    int n = 0;
    for (auto _ : state) {
        path.frame(pics[n++ % 2].view(), window.data());
        benchmark::DoNotOptimize(window.data());
        benchmark::ClobberMemory();
    }
}

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Both paths in turn, a few frames each, so load on the machine falls on both alike while each runs
// with its own buffers in the caches, as in a controller that has only one of them.
void side_by_side(int frames) {
    constexpr int BLOCK = 5;
    const Planes pics[2] = {decoded(0), decoded(20)};
    std::vector<std::uint32_t> a(static_cast<std::size_t>(VIEW_W) * VIEW_H), b(a.size());
    std::vector<std::uint32_t> d(a.size());
    EarlierPath earlier;
    CurrentPath current;
    PlanarPath planar;
    std::vector<double> te, tc, tp;
    std::size_t differ = 0, planar_differ = 0;
    for (int n = 0; n < frames; n += BLOCK) {
        for (int k = 0; k < BLOCK; ++k) {
            const double t = cpu_ms();
            earlier.frame(pics[k % 2].view(), a.data());
            te.push_back(cpu_ms() - t);
        }
        for (int k = 0; k < BLOCK; ++k) {
            const double t = cpu_ms();
            current.frame(pics[k % 2].view(), b.data());
            tc.push_back(cpu_ms() - t);
        }
        for (int k = 0; k < BLOCK; ++k) {
            const double t = cpu_ms();
            planar.frame(pics[k % 2].view(), d.data());
            tp.push_back(cpu_ms() - t);
        }
        if (n == 0)
            for (std::size_t i = 0; i < a.size(); ++i) {
                differ += a[i] != b[i];
                planar_differ += b[i] != d[i];
            }
    }
    const double e = median(te), c = median(tc), pl = median(tp);
    std::printf("\npicture path per decoded 1920x1080 frame shown at %ux%u, CPU ms, median of %d, in turns of %d"
                " (build %s):\n",
                VIEW_W, VIEW_H, frames, BLOCK, bench::BUILD_TYPE);
    std::printf("  earlier (new RGBA picture per frame, float scaler): %.2f ms\n", e);
    std::printf("  two passes (reused RGBA picture, fixed-point scaler): %.2f ms\n", c);
    std::printf("  pixels not identical: %zu of %zu (each channel within 1)\n", differ, a.size());
    std::printf("  current / earlier = %.2f (goal <= 0.50)\n", c / e);
    std::printf("  planar (planes kept, each row converted as the scaler reads it): %.2f ms (goal <= 2.00), "
                "pixels not identical to the two passes: %zu\n",
                pl, planar_differ);
}

} // namespace

BENCHMARK(BM_Resize<Kind::Kept>)
    ->Name("BM_ResizeKept")
    ->Args({1920, 1080, 1280, 720})
    ->Args({1920, 1080, 1600, 900})
    ->Args({1280, 720, 1920, 1080})
    ->Args({1920, 1080, 1920, 1080})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize<Kind::Fresh>)
    ->Name("BM_ResizeFresh")
    ->Args({1920, 1080, 1280, 720})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize<Kind::Reference>)
    ->Name("BM_ResizeEarlierFloat")
    ->Args({1920, 1080, 1280, 720})
    ->Args({1920, 1080, 1600, 900})
    ->Args({1280, 720, 1920, 1080})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicturePath<EarlierPath>)->Name("BM_PicturePathEarlier")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicturePath<CurrentPath>)->Name("BM_PicturePathTwoPasses")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicturePath<PlanarPath>)->Name("BM_PicturePathPlanar")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::printf("bench_viewer_resize, build %s\n", bench::BUILD_TYPE);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    side_by_side(100);
    return 0;
}
