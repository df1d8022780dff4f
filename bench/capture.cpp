// Grab time of the capture paths for one 1920x1080 monitor of $DISPLAY (run under
// scripts/run-in-env). Reported as the median of five repetitions.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include "build_type.hpp"
#include "media/capture.hpp"
#include "media/capture_dxgi.hpp"
#include "media/codec_prepare.hpp"
#include "platform/x11/display.hpp"
#include "platform/x11/image.hpp"

namespace {

const bool BUILD_NOTED = (benchmark::AddCustomContext("build", bench::BUILD_TYPE), true);

const capture::Monitor MONITOR{"bench", 0, 0, 1920, 1080, true};

// The one-shot path as the encoder thread runs it: MIT-SHM into the thread's kept segment, the
// conversion to RGBA into a buffer of the thread's pool, handed back once done with.
void BM_GdiGrabMonitor(benchmark::State& state) {
    for (auto _ : state) {
        auto f = capture::grab_monitor(MONITOR);
        if (!f) {
            state.SkipWithError(f.error().chain().c_str());
            return;
        }
        benchmark::DoNotOptimize(f->rgba.data());
        capture::recycle(std::move(*f));
    }
}

// The one-shot path as it was: XGetImage (a fresh image from Xlib) and a fresh RGBA picture per frame.
void BM_GetImageFreshPerFrame(benchmark::State& state) {
    auto d = platform::x11::thread_display();
    if (!d) {
        state.SkipWithError(d.error().chain().c_str());
        return;
    }
    for (auto _ : state) {
        auto f = platform::x11::get_root_image(*d, capture::monitor_rect(MONITOR));
        if (!f) {
            state.SkipWithError(f.error().chain().c_str());
            return;
        }
        benchmark::DoNotOptimize(f->rgba.data());
    }
}

// The duplication's read: the attached shared-memory image and the conversion to RGBA.
void BM_ShmGrab(benchmark::State& state) {
    auto d = platform::x11::open_display();
    if (!d) {
        state.SkipWithError(d.error().chain().c_str());
        return;
    }
    auto shm = platform::x11::ShmImage::create(d->get(), 1920, 1080);
    if (!shm) {
        state.SkipWithError(shm.error().chain().c_str());
        return;
    }
    for (auto _ : state) {
        if (auto r = shm->read_root(0, 0); !r) {
            state.SkipWithError(r.error().chain().c_str());
            return;
        }
        RgbaFrame f = shm->to_rgba();
        benchmark::DoNotOptimize(f.rgba.data());
    }
}

// A whole change-driven acquisition: a drawn change, the wait that sees it, the read and conversion.
void BM_DuplicationNextFrame(benchmark::State& state) {
    capture::SELECTED_MONITOR.store(0);
    auto cap = capture_dxgi::DxgiCapturer::create();
    auto mover = platform::x11::open_display();
    if (!cap || !mover) {
        state.SkipWithError(!cap ? cap.error().chain().c_str() : mover.error().chain().c_str());
        return;
    }
    Display* d = mover->get();
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    // Kept across runs: each run's first square must differ from what the last run left.
    static unsigned long step = 0;
    for (auto _ : state) {
        XSetForeground(d, gc, (step++ % 2) ? 0xdc2828 : 0x283cdc);
        XFillRectangle(d, DefaultRootWindow(d), gc, 100, 100, 64, 64);
        XSync(d, False);
        auto f = cap->next_frame();
        if (!f || !*f) {
            state.SkipWithError(!f ? f.error().chain().c_str() : "no picture after a drawn change");
            break; // leaving by return instead makes the library abort
        }
        benchmark::DoNotOptimize((*f)->rgba.data());
    }
    XFreeGC(d, gc);
}

void BM_BgrxToRgba(benchmark::State& state) {
    std::vector<uint8_t> src(size_t{1920} * 1080 * 4, 0x5a), dst(src.size());
    for (auto _ : state) {
        platform::x11::bgrx_to_rgba(src.data(), 1920 * 4, 1920, 1080, dst.data());
        benchmark::DoNotOptimize(dst.data());
    }
}

// What the encoder thread does with each change: the captured pixels straight to I420, pointer drawn.
void BM_BgrxToI420(benchmark::State& state) {
    std::vector<uint8_t> src(size_t{1920} * 1080 * 4);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    const BgrxView view{src.data(), 1920 * 4, 1920, 1080};
    codec::I420 out;
    for (auto _ : state) {
        codec::bgrx_to_i420(view, codec::Pointer{500, 500}, codec::CapRect{0, 0, 1920, 1080}, out);
        benchmark::DoNotOptimize(out.data.data());
    }
}

// The same through the 256-bit path, as on a machine without AVX-512.
void BM_BgrxToI420Avx2(benchmark::State& state) {
    const codec::ForwardPath was = codec::forward_path();
    if (codec::use_forward_path(codec::ForwardPath::Avx2) != codec::ForwardPath::Avx2) {
        codec::use_forward_path(was);
        state.SkipWithError("no AVX2 on this machine");
        return;
    }
    BM_BgrxToI420(state);
    codec::use_forward_path(was);
}

// The same on pictures that are not in the caches, as a capture leaves them: each pass reads the next of
// enough pictures to outgrow the last-level cache.
void BM_BgrxToI420Cold(benchmark::State& state) {
    constexpr std::size_t bytes = std::size_t{1920} * 1080 * 4, pictures = 8;
    std::vector<uint8_t> src(bytes * pictures);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    codec::I420 out;
    std::size_t n = 0;
    for (auto _ : state) {
        const BgrxView view{src.data() + bytes * (n++ % pictures), 1920 * 4, 1920, 1080};
        codec::bgrx_to_i420(view, codec::Pointer{500, 500}, codec::CapRect{0, 0, 1920, 1080}, out);
        benchmark::DoNotOptimize(out.data.data());
    }
}

#define QLM_CAPTURE_BENCH(fn)                                                                                \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.5)

QLM_CAPTURE_BENCH(BM_GetImageFreshPerFrame);
QLM_CAPTURE_BENCH(BM_GdiGrabMonitor);
QLM_CAPTURE_BENCH(BM_ShmGrab);
QLM_CAPTURE_BENCH(BM_DuplicationNextFrame);
QLM_CAPTURE_BENCH(BM_BgrxToRgba);
QLM_CAPTURE_BENCH(BM_BgrxToI420);
QLM_CAPTURE_BENCH(BM_BgrxToI420Avx2);
QLM_CAPTURE_BENCH(BM_BgrxToI420Cold);

} // namespace

BENCHMARK_MAIN();
