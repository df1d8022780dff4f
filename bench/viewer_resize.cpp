// The viewer's per-frame scaling: a 1920x1080 picture into the default 1280x720 client area, as each
// redraw does it with the window's kept scaler, and with a fresh one that builds its tables first.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "media/scale.hpp"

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

template <bool Kept> void BM_Resize(benchmark::State& state) {
    const auto sw = static_cast<std::uint32_t>(state.range(0)),
               sh = static_cast<std::uint32_t>(state.range(1));
    const auto dw = static_cast<std::uint32_t>(state.range(2)),
               dh = static_cast<std::uint32_t>(state.range(3));
    const auto src = pattern(sw, sh);
    std::vector<std::uint32_t> dst(static_cast<std::size_t>(dw) * dh);
    scale::Scaler scaler;
    for (auto _ : state) {
        if constexpr (Kept)
            scaler.resize_to_xrgb(src.data(), sw, sh, dst.data(), dw, dw, dh);
        else
            scale::resize_to_xrgb(src.data(), sw, sh, dst.data(), dw, dw, dh);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_Resize<true>)
    ->Name("BM_ResizeKept")
    ->Args({1920, 1080, 1280, 720})
    ->Args({1920, 1080, 1600, 900})
    ->Args({1280, 720, 1920, 1080})
    ->Args({1920, 1080, 1920, 1080})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize<false>)
    ->Name("BM_ResizeFresh")
    ->Args({1920, 1080, 1280, 720})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
