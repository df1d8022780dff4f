// The viewer's per-frame work: a 1920x1080 picture into the default 1280x720 client area, as each
// redraw does it with the window's kept scaler, with a fresh one that builds its tables first, and
// with the earlier floating-point scaler. Then the controller's whole picture path per decoded frame,
// from the decoder's planes to the window's pixels: the earlier one, the two passes (a whole RGBA
// picture, then the scaling), the planar rows (each row converted as the RGBA scaler reads it) and
// the planar one (scaled in the planes, converted at the window's size), taking turns in one run;
// its last lines give the CPU time per frame of each and how the planar one differs from the rows.
//
//   bench_viewer_resize [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include "build_type.hpp"
#include "media/codec.hpp"
#include "media/codec_prepare.hpp"
#include "media/frame_slot.hpp"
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

// The planar scaling alone, from planes of a desktop picture, with the window's kept scaler.
void BM_ResizePlanes(benchmark::State& state) {
    const auto sw = static_cast<std::uint32_t>(state.range(0)),
               sh = static_cast<std::uint32_t>(state.range(1));
    const auto dw = static_cast<std::uint32_t>(state.range(2)),
               dh = static_cast<std::uint32_t>(state.range(3));
    const codec::I420 yuv = codec::rgba_to_i420(scenes::frame(scenes::Scene::MovingWindow, sw, sh, 0));
    const codec::PlanesView p{yuv.y(), yuv.u(), yuv.v(), yuv.width, yuv.width / 2, sw, sh};
    std::vector<std::uint32_t> dst(static_cast<std::size_t>(dw) * dh);
    scale::Scaler scaler;
    for (auto _ : state) {
        scaler.resize_planes_to_xrgb(p, dst.data(), dw, dw, dh);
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

// A typing scene through the real encoder and decoder, as the viewer gets it.
YuvFrame decoded_h264() {
    YuvFrame p;
    auto enc = codec::build_encoder(8'000'000, 30);
    auto dec = codec::H264Decoder::create();
    if (!enc || !dec) return p;
    const auto unit = enc->encode(scenes::frame(scenes::Scene::Typing, 1920, 1080, 4));
    if (unit && unit->size() > 1) (void)decode_h264(*dec, std::span<const std::uint8_t>(*unit).subspan(1), p);
    return p;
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

// The decoder copies its planes into the picture the slot handed back.
void keep_planes(const codec::PlanesView& p, YuvFrame& slot, YuvFrame& spare) {
    spare.width = p.width;
    spare.height = p.height;
    spare.data.resize(spare.bytes());
    for (std::uint32_t r = 0; r < p.height; ++r)
        std::memcpy(spare.data.data() + std::size_t{r} * p.width, p.y + std::size_t{r} * p.y_stride, p.width);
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
}

// The planar path before: the window converts each row as its RGBA scaler reads it.
struct PlanarRowsPath {
    YuvFrame slot, spare;
    scale::Scaler scaler;
    void frame(const codec::PlanesView& p, std::uint32_t* out) {
        keep_planes(p, slot, spare);
        const codec::PlanesView v = FrameSlot::view(slot);
        scaler.resize_rows_to_xrgb(
            [&](std::uint32_t row, std::uint8_t* o) { codec::i420_row_to_rgba(v, row, o); }, slot.width,
            slot.height, out, VIEW_W, VIEW_W, VIEW_H);
    }
};

// Now: the window scales in the planes and converts at its own size.
struct PlanarPath {
    YuvFrame slot, spare;
    scale::Scaler scaler;
    void frame(const codec::PlanesView& p, std::uint32_t* out) {
        keep_planes(p, slot, spare);
        scaler.resize_planes_to_xrgb(FrameSlot::view(slot), out, VIEW_W, VIEW_W, VIEW_H);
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

// The largest difference of one channel between two 0RGB words.
int channel_gap(std::uint32_t a, std::uint32_t b) {
    int most = 0;
    for (int shift : {0, 8, 16})
        most = std::max(
            most, std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)));
    return most;
}

// The paths in turn, a few frames each, so load on the machine falls on all alike while each runs
// with its own buffers in the caches, as in a controller that has only one of them.
void side_by_side(int frames) {
    constexpr int BLOCK = 5;
    const Planes pics[2] = {decoded(0), decoded(20)};
    std::vector<std::uint32_t> a(static_cast<std::size_t>(VIEW_W) * VIEW_H), b(a.size());
    std::vector<std::uint32_t> r(a.size()), d(a.size());
    EarlierPath earlier;
    CurrentPath current;
    PlanarRowsPath rows;
    PlanarPath planar;
    std::vector<double> te, tc, tr, tp;
    std::size_t differ = 0, planar_differ = 0;
    int planar_gap = 0;
    const auto timed = [&](auto& path, std::vector<double>& times, std::vector<std::uint32_t>& out, int k) {
        const double t = cpu_ms();
        path.frame(pics[k % 2].view(), out.data());
        times.push_back(cpu_ms() - t);
    };
    for (int n = 0; n < frames; n += BLOCK) {
        for (int k = 0; k < BLOCK; ++k)
            timed(earlier, te, a, k);
        for (int k = 0; k < BLOCK; ++k)
            timed(current, tc, b, k);
        for (int k = 0; k < BLOCK; ++k)
            timed(rows, tr, r, k);
        for (int k = 0; k < BLOCK; ++k)
            timed(planar, tp, d, k);
        if (n == 0)
            for (std::size_t i = 0; i < a.size(); ++i)
                differ += a[i] != b[i];
    }
    // The differences, on both pictures above and on a decoded one.
    const auto compare = [&](const codec::PlanesView& p, std::size_t& differ_at, int& gap) {
        rows.frame(p, r.data());
        planar.frame(p, d.data());
        for (std::size_t i = 0; i < a.size(); ++i) {
            differ_at += r[i] != d[i];
            gap = std::max(gap, channel_gap(r[i], d[i]));
        }
    };
    for (const Planes& pic : pics)
        compare(pic.view(), planar_differ, planar_gap);
    const YuvFrame real = decoded_h264();
    std::size_t real_differ = 0;
    int real_gap = 0;
    if (real.width == 1920 && real.height == 1080) compare(FrameSlot::view(real), real_differ, real_gap);
    const double e = median(te), c = median(tc), pr = median(tr), pl = median(tp);
    std::printf(
        "\npicture path per decoded 1920x1080 frame shown at %ux%u, CPU ms, median of %d, in turns of %d"
        " (build %s):\n",
        VIEW_W, VIEW_H, frames, BLOCK, bench::BUILD_TYPE);
    std::printf("  earlier (new RGBA picture per frame, float scaler): %.2f ms\n", e);
    std::printf("  two passes (reused RGBA picture, fixed-point scaler): %.2f ms\n", c);
    std::printf("  pixels not identical: %zu of %zu (each channel within 1)\n", differ, a.size());
    std::printf("  current / earlier = %.2f (goal <= 0.50)\n", c / e);
    std::printf(
        "  planar rows (planes kept, each row converted as the RGBA scaler reads it, as the two passes): "
        "%.2f ms\n",
        pr);
    std::printf(
        "  planar (planes kept, scaled in YUV, converted at the window's size): %.2f ms (goal <= 2.00), "
        "pixels not identical to the planar rows in both pictures: %zu of %zu, largest channel "
        "difference %d; in a decoded typing scene: %zu of %zu, largest %d\n",
        pl, planar_differ, 2 * a.size(), planar_gap, real_differ, a.size(), real_gap);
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
BENCHMARK(BM_ResizePlanes)
    ->Args({1920, 1080, 1280, 720})
    ->Args({1920, 1080, 1600, 900})
    ->Args({2560, 1440, 1280, 720})
    ->Args({1280, 720, 1920, 1080})
    ->Args({1920, 1080, 640, 360})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicturePath<EarlierPath>)->Name("BM_PicturePathEarlier")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicturePath<CurrentPath>)->Name("BM_PicturePathTwoPasses")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicturePath<PlanarRowsPath>)->Name("BM_PicturePathPlanarRows")->Unit(benchmark::kMillisecond);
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
