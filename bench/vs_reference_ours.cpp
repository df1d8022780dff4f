// Our host-side pipeline as the encoder thread runs it on the default capture path: the capture
// source's desktop duplication, converted straight from its buffer with the pointer drawn in (or with
// QLM_CAPTURE=gdi the one-shot monitor capture and the conversion of its RGBA picture), and OpenH264
// encoding with the system's parameters, one picture per pacing interval of the frame rate. On a
// still screen the duplication's pictures are repeats of the last change. Prints the wall and
// CPU time per frame of the whole run, per-stage medians of the work, and, over the frames after the
// first `warm` (start-up left out), the CPU time of the whole loop beside that of the encoder library's
// calls alone: what no work of ours around it can go below.
//
//   bench_vs_reference_ours [frames] [bitrate] [fps] [warm]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "build_type.hpp"
#include "media/codec.hpp"
#include "media/codec_encoder.hpp"
#include "media/codec_prepare.hpp"
#include "media/codec_source.hpp"

namespace {
using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e3 +
           (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e3;
}
} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const auto bitrate =
        static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4'000'000);
    const float fps = argc > 3 ? static_cast<float>(std::atof(argv[3])) : 30.0f;
    const int warm = std::clamp(argc > 4 ? std::atoi(argv[4]) : 30, 0, frames - 1);
    const auto pacing = std::chrono::milliseconds(codec::interval_for(fps));

    auto screen = codec::system_screen();
    const bool duplication = codec::duplication_selected(true);
    codec::CaptureSource source(*screen, 1920, duplication, true);
    std::printf("capture: %s\n", duplication ? "desktop duplication, straight to I420" : "monitor capture");
    auto enc = codec::build_encoder(bitrate, fps);
    if (!enc) return 1;

    std::vector<double> capture, convert, encode;
    codec::I420 pic;
    double library_cpu = 0, library_cpu_warm = 0, cpu_warm = 0, capture_cpu = 0;
    std::size_t bytes = 0;
    const double cpu0 = cpu_ms();
    const auto start = Clock::now();
    for (int n = 0; n < frames; ++n) {
        if (n == warm) {
            cpu_warm = cpu_ms();
            library_cpu_warm = library_cpu;
        }
        const auto t0 = Clock::now();
        const double s0 = cpu_ms();
        auto shot = source.next([] { return true; });
        if (n >= warm) capture_cpu += cpu_ms() - s0;
        if (shot.kind != codec::CaptureSource::Answer::Kind::Picture) {
            std::fprintf(stderr, "no picture from the capture source\n");
            return 1;
        }
        // The steps of H264Encoder::encode, taken apart to time the library alone.
        const auto t1 = Clock::now();
        if (!shot.yuv) codec::rgba_to_i420(*shot.picture, pic, codec::MIN_ENCODED_SIDE);
        const auto t2 = Clock::now();
        const double c0 = cpu_ms();
        auto unit = enc->encode_i420(shot.yuv ? *shot.yuv : pic, shot.yuv ? shot.content : 0);
        library_cpu += cpu_ms() - c0;
        const auto t3 = Clock::now();
        if (!unit) return 1;
        bytes += unit->size() - 1;
        capture.push_back(ms(t1 - t0));
        convert.push_back(ms(t2 - t1));
        encode.push_back(ms(t3 - t2));
        if (t3 - t0 < pacing) std::this_thread::sleep_for(pacing - (t3 - t0));
    }
    const double wall = ms(Clock::now() - start), cpu = cpu_ms() - cpu0;
    std::printf(
        "ours, build %s, %d frames at %u bit/s, %.0f fps (pacing %lld ms): wall %.2f ms/frame, cpu %.2f "
        "ms/frame\n",
        bench::BUILD_TYPE, frames, bitrate, double(fps), static_cast<long long>(pacing.count()),
        wall / frames, cpu / frames);
    std::printf("  median capture with pointer %.2f ms, conversion %.2f ms, encode %.2f ms; %.0f kbit/s\n",
                median(capture), median(convert), median(encode),
                double(bytes) * 8 / (frames / double(fps)) / 1000);
    std::printf("OURS_MS_PER_FRAME %.3f\n", wall / frames);
    std::printf("OURS_CPU_MS_PER_FRAME %.3f\n", cpu / frames);
    std::printf("OURS_LIBRARY_CPU_MS_PER_FRAME %.3f\n", library_cpu / frames);
    // The CPU time of each sleep's wake-up counts for ours: the loop is what the encoder thread runs.
    const double loop = cpu_ms() - cpu_warm, lib = library_cpu - library_cpu_warm;
    std::printf("OURS_LOOP_CPU_MS_PER_FRAME %.3f\n", loop / (frames - warm));
    std::printf("OURS_LOOP_LIBRARY_CPU_MS_PER_FRAME %.3f\n", lib / (frames - warm));
    std::printf(
        "  of the loop's cpu per frame after the first %d: capture with pointer %.3f ms, the library %.3f "
        "ms, the rest %.3f ms\n",
        warm, capture_cpu / (frames - warm), lib / (frames - warm),
        (loop - lib - capture_cpu) / (frames - warm));
    return 0;
}
