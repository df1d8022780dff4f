// Our host-side pipeline on whatever the screen shows: capture of the primary monitor through the
// MIT-SHM reader (the change-driven capture's method, here without waiting for a change), cursor,
// conversion and OpenH264 encoding with the system's parameters. Prints per-frame medians and means.
//
//   bench_vs_reference_ours [frames] [bitrate]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>

#include "build_type.hpp"
#include "media/capture.hpp"
#include "media/codec.hpp"
#include "platform/x11/cursor.hpp"
#include "platform/x11/display.hpp"
#include "platform/x11/image.hpp"

namespace {
using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
}
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const auto bitrate = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4'000'000);
    auto mon = capture::primary_monitor();
    if (!mon) {
        std::fprintf(stderr, "no monitor: %s\n", mon.error().chain().c_str());
        return 1;
    }
    auto d = platform::x11::open_display();
    if (!d) return 1;
    auto shm = platform::x11::ShmImage::create(d->get(), std::uint32_t(mon->width), std::uint32_t(mon->height));
    if (!shm) {
        std::fprintf(stderr, "no shm: %s\n", shm.error().chain().c_str());
        return 1;
    }
    capture::store_cap(mon->x, mon->y, mon->width, mon->height);
    auto enc = codec::build_encoder(bitrate, 30);
    if (!enc) return 1;

    std::vector<double> cap, prep, encode, total;
    std::size_t bytes = 0;
    codec::I420 yuv;
    const double cpu0 = cpu_ms();
    const auto start = Clock::now();
    for (int n = 0; n < frames; ++n) {
        const auto t0 = Clock::now();
        if (auto r = shm->read_root(mon->x, mon->y); !r) {
            std::fprintf(stderr, "capture: %s\n", r.error().chain().c_str());
            return 1;
        }
        RgbaFrame pic = shm->to_rgba();
        const auto t1 = Clock::now();
        pic = codec::downscale(std::move(pic), 1920);
        std::optional<codec::Pointer> p;
        if (auto pp = platform::x11::pointer_position()) p = codec::Pointer{pp->x, pp->y};
        codec::draw_cursor(pic, p, codec::load_cap());
        codec::rgba_to_i420(pic, yuv, 16);
        const auto t2 = Clock::now();
        auto unit = enc->encode_i420(yuv);
        const auto t3 = Clock::now();
        if (!unit) return 1;
        bytes += unit->size() - 1;
        cap.push_back(ms(t1 - t0));
        prep.push_back(ms(t2 - t1));
        encode.push_back(ms(t3 - t2));
        total.push_back(ms(t3 - t0));
    }
    const double wall = ms(Clock::now() - start), cpu = cpu_ms() - cpu0;
    std::printf("build %s\n", bench::BUILD_TYPE);
    std::printf("ours %dx%d at %u bit/s, %d frames: wall %.2f ms/frame, cpu %.2f ms/frame\n", mon->width, mon->height, bitrate, frames,
                wall / frames, cpu / frames);
    std::printf("  median capture %.2f, preparation %.2f, encode %.2f, total %.2f ms (means %.2f %.2f %.2f %.2f)\n",
                median(cap), median(prep), median(encode), median(total), mean(cap), mean(prep), mean(encode),
                mean(total));
    std::printf("  %.0f kbit/s at 30 fps\n", double(bytes) * 8 / (frames / 30.0) / 1000);
    std::printf("OURS_MS_PER_FRAME %.3f\n", wall / frames);
    std::printf("OURS_CPU_MS_PER_FRAME %.3f\n", cpu / frames);
    return 0;
}
