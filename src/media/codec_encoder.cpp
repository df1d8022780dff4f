#include "media/codec_encoder.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "util/log.hpp"

#ifndef QLM_VERSION
#define QLM_VERSION "0.0.0"
#endif

namespace codec {

using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto l = util::logger("quillmaren::codec");
    return l;
}

// Pacing beyond 10 s is no real profile's; a longer sleep would only delay noticing `closed`.
constexpr std::uint64_t kMaxIntervalMs = 10'000;

class H264VideoEncoder final : public VideoEncoder {
public:
    explicit H264VideoEncoder(H264Encoder e) : enc_(std::move(e)) {}
    void force_idr() override { enc_.force_idr(); }
    Result<EncodedFrame> encode(const RgbaFrame& frame) override { return encode_h264(enc_, frame); }

private:
    H264Encoder enc_;
};

class SteadyClock final : public EncoderClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
};

bool dxgi_selected() {
    const char* v = std::getenv("QLM_CAPTURE");
    return v && std::string_view(v) == "dxgi";
}

std::optional<capture::Monitor> lookup_monitor(Screen& screen) {
    auto m = screen.primary_monitor();
    if (!m) return std::nullopt;
    return std::move(*m);
}

} // namespace

float adapted_fps(std::uint32_t target, float profile_fps) {
    if (target < 1'200'000) return 15.0f;
    if (target < 2'500'000) return 20.0f;
    return profile_fps;
}

std::uint64_t interval_for(float fps) {
    const float ms = 1000.0f / usable_fps(fps);
    if (!(ms < float(kMaxIntervalMs))) return kMaxIntervalMs;
    return static_cast<std::uint64_t>(ms);
}

EncoderClock& system_clock() {
    static SteadyClock c;
    return c;
}

EncoderFactory openh264_factory() {
    return [](std::uint32_t bitrate, float fps) -> Result<std::unique_ptr<VideoEncoder>> {
        auto e = build_encoder(bitrate, fps);
        if (!e) return std::unexpected(e.error());
        return std::make_unique<H264VideoEncoder>(std::move(*e));
    };
}

void run_encoder(EncoderParams p, Screen& screen, EncoderClock& clock, const EncoderFactory& make_encoder) {
    auto& closed = *p.closed;
    auto& keyframe = *p.keyframe_request;
    const QualityProfile& prof = p.profile;
    const float fps = usable_fps(prof.fps);

    // Start.
    std::uint32_t cur_bitrate = p.target_bitrate->load(std::memory_order_relaxed);
    if (cur_bitrate == 0) cur_bitrate = 1;
    auto last_build = clock.now();
    std::uint64_t interval = std::min(prof.frame_interval_ms, kMaxIntervalMs);
    bool use_h264 = p.use_h264;
    std::unique_ptr<VideoEncoder> enc;
    if (use_h264) {
        auto e = make_encoder(cur_bitrate, fps);
        if (e) {
            enc = std::move(*e);
        } else {
            log()->warn("H.264 encoder unavailable ({}); falling back to MJPEG", e.error().chain());
            use_h264 = false;
        }
    }

    // Nothing is captured before the controller is admitted.
    while (!p.authenticated->load(std::memory_order_relaxed) && !closed.load(std::memory_order_relaxed))
        clock.sleep(50ms);
    if (closed.load(std::memory_order_relaxed)) return;

    log()->info("v{} streaming with {} @ {} kbps, {} fps target", QLM_VERSION, use_h264 ? "H.264" : "MJPEG",
                prof.bitrate / 1000, prof.fps);

    std::unique_ptr<Duplication> dup;
    std::optional<capture::Monitor> monitor;
    std::optional<RgbaFrame> cached;
    if (dxgi_selected()) {
        if (auto g = screen.grab()) {
            cached = downscale(std::move(*g), prof.max_width);
        } else {
            log()->warn("initial prime grab failed: {}", g.error().chain());
        }
        if (auto d = screen.open_duplication()) {
            dup = std::move(*d);
            log()->info("capture backend: DXGI Desktop Duplication (hardware-accelerated)");
        } else {
            log()->warn("DXGI capture unavailable ({}); using GDI (CPU) capture", d.error().chain());
        }
    }
    if (!dup) monitor = lookup_monitor(screen);

    std::uint64_t sent = 0;
    auto last_stats = clock.now();
    auto last_sent = last_stats;
    auto last_idr = last_stats - 10s;
    std::uint32_t mon_gen = capture::MON_GEN.load(std::memory_order_relaxed);
    keyframe.store(true, std::memory_order_relaxed);

    while (!closed.load(std::memory_order_relaxed)) {
        const auto pass_start = clock.now();

        if (const auto gen = capture::MON_GEN.load(std::memory_order_relaxed); gen != mon_gen) {
            if (dup) {
                auto d = screen.open_duplication();
                if (d) {
                    dup = std::move(*d);
                } else {
                    dup.reset();
                    monitor = lookup_monitor(screen);
                }
            } else {
                monitor = lookup_monitor(screen);
            }
            cached.reset();
            keyframe.store(true, std::memory_order_relaxed);
            log()->info("switched capture to monitor index {}", capture::SELECTED_MONITOR.load(std::memory_order_relaxed));
            mon_gen = gen;
        }

        if (use_h264) {
            const std::uint32_t target = p.target_bitrate->load(std::memory_order_relaxed);
            // Single precision on purpose: 20 % more is exactly 0.2f and must not rebuild.
            const float diff = float(target > cur_bitrate ? target - cur_bitrate : cur_bitrate - target) /
                               float(std::max<std::uint32_t>(cur_bitrate, 1));
            const auto now = clock.now();
            if (diff > 0.2f && now - last_build >= 1s) {
                const float rate = adapted_fps(target, fps);
                if (auto e = make_encoder(target, rate)) {
                    enc = std::move(*e);
                    interval = interval_for(rate);
                    last_build = now;
                    cur_bitrate = target;
                    keyframe.store(false, std::memory_order_relaxed);
                    last_idr = now;
                    log()->info("encoder adapted: {} kbps @ {} fps", target / 1000, rate);
                }
            }
        }

        const auto pacing = std::chrono::milliseconds(std::max<std::uint64_t>(interval, 1));

        // Get a picture: a fresh capture, or a copy of the cached one.
        std::optional<RgbaFrame> pic;
        bool fresh = false;
        if (dup) {
            auto r = dup->next_frame();
            if (r && *r) {
                pic = downscale(std::move(**r), prof.max_width);
                fresh = true;
            } else {
                if (!r) {
                    log()->warn("DXGI capture lost ({}); refreshing + rebuilding", r.error().chain());
                    dup.reset();
                    if (auto g = screen.grab()) cached = downscale(std::move(*g), prof.max_width);
                    if (auto d = screen.open_duplication()) {
                        dup = std::move(*d);
                    } else {
                        monitor = lookup_monitor(screen);
                    }
                    keyframe.store(true, std::memory_order_relaxed);
                    clock.sleep(120ms);
                }
                // Idle: keep the stream alive with the cached picture.
                const bool due = keyframe.load(std::memory_order_relaxed) || clock.now() - last_sent >= 400ms;
                if (dup) {
                    if (!cached) {
                        clock.sleep(30ms);
                        continue;
                    }
                    if (!due) {
                        clock.sleep(8ms);
                        continue;
                    }
                    pic = *cached;
                } else if (auto g = screen.grab()) {
                    pic = downscale(std::move(*g), prof.max_width);
                    fresh = true;
                } else {
                    log()->warn("keep-alive grab failed: {}", g.error().chain());
                    if (!cached) {
                        clock.sleep(50ms);
                        continue;
                    }
                    pic = *cached;
                }
            }
        } else {
            if (!monitor) {
                monitor = lookup_monitor(screen);
                clock.sleep(200ms);
                continue;
            }
            const capture::MonitorRect rect = screen.monitor_rect(*monitor);
            auto g = screen.grab_monitor(*monitor);
            if (!g) {
                log()->warn("capture error: {}", g.error().chain());
                clock.sleep(300ms);
                continue;
            }
            capture::store_cap(rect.x, rect.y, static_cast<std::int32_t>(g->width), static_cast<std::int32_t>(g->height));
            pic = downscale(std::move(*g), prof.max_width);
            fresh = true;
        }

        draw_cursor(*pic, screen.pointer(), load_cap());

        Result<EncodedFrame> unit;
        if (use_h264) {
            const auto now = clock.now();
            if (keyframe.exchange(false, std::memory_order_relaxed) || now - last_idr >= 2s) {
                enc->force_idr();
                last_idr = now;
            }
            unit = enc->encode(*pic);
        } else {
            unit = encode_jpeg(*pic, prof.jpeg_quality);
        }
        if (unit) {
            if (!p.tx->send(std::move(*unit))) break;
            ++sent;
            last_sent = clock.now();
            if (last_sent - last_stats >= 3s) {
                log()->info("host: streamed {} frames", sent);
                last_stats = last_sent;
            }
        }

        if (fresh) cached = std::move(pic);

        const auto now = clock.now();
        const auto took = now > pass_start ? now - pass_start : std::chrono::steady_clock::duration::zero();
        if (took < pacing) clock.sleep(pacing - took);
    }
}

} // namespace codec
