#include "media/codec_encoder.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "media/codec_log.hpp"
#include "media/codec_policy.hpp"
#include "media/codec_source.hpp"
#include "util/log.hpp"

#ifndef QLM_VERSION
#define QLM_VERSION "0.0.0"
#endif

namespace codec {

using namespace std::chrono_literals;

namespace {

// Pacing beyond 10 s is no real profile's; a longer sleep would only delay noticing `closed`.
constexpr std::uint64_t MAX_INTERVAL_MS = 10'000;
// How often the admission flag is looked at before the first capture.
constexpr auto ADMISSION_POLL = 50ms;
// An unchanged desktop is sent again at least this often, so the controller sees a live stream.
constexpr auto KEEP_ALIVE = 400ms;
// How often the count of units sent is logged.
constexpr auto STATS_EVERY = 3s;

// Every wait of the encoder thread goes through here.
void pause_for(EncoderClock& clock, std::chrono::steady_clock::duration d) {
    if (d > std::chrono::steady_clock::duration::zero()) clock.sleep(d);
}

// What is left of a pass's pacing once the pass took until `now`.
std::chrono::steady_clock::duration rest_of(std::chrono::milliseconds pacing, EncoderClock::time_point start,
                                            EncoderClock::time_point now) {
    const auto took = now > start ? now - start : std::chrono::steady_clock::duration::zero();
    return took < pacing ? pacing - took : std::chrono::steady_clock::duration::zero();
}

// The units sent: when the last went, for the keep-alive, and a count logged now and then.
class SendCount {
public:
    explicit SendCount(EncoderClock::time_point start) : last_(start), last_line_(start) {}
    EncoderClock::time_point last() const { return last_; }
    void one_more(EncoderClock::time_point now) {
        ++count_;
        last_ = now;
        if (now - last_line_ >= STATS_EVERY) {
            log()->info("host: streamed {} frames", count_);
            last_line_ = now;
        }
    }

private:
    std::uint64_t count_ = 0;
    EncoderClock::time_point last_;
    EncoderClock::time_point last_line_;
};

class H264VideoEncoder final : public VideoEncoder {
public:
    explicit H264VideoEncoder(H264Encoder e) : enc_(std::move(e)) {}
    void force_idr() override { enc_.force_idr(); }
    Result<EncodedFrame> encode(const RgbaFrame& frame) override { return encode_h264(enc_, frame); }
    bool takes_i420() const override { return true; }
    Result<EncodedFrame> encode_i420(const I420& pic, std::uint64_t content) override {
        auto r = enc_.encode_i420(pic, content);
        if (!r) log()->warn("h264 encode: {}", r.error().chain());
        return r;
    }

private:
    H264Encoder enc_;
};

class SteadyClock final : public EncoderClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
};

std::unique_ptr<VideoEncoder> first_encoder(const EncoderFactory& make_encoder, std::uint32_t bitrate,
                                            float fps) {
    auto e = make_encoder(bitrate, fps);
    if (e) return std::move(*e);
    log()->warn("H.264 encoder unavailable ({}); falling back to MJPEG", e.error().chain());
    return nullptr;
}

// Rebuilds `enc` at the wanted bitrate when the adapter says so, and answers the new frame rate. A
// failed build keeps the old encoder; the adapter tries again at the next pass.
std::optional<float> follow_bitrate(std::unique_ptr<VideoEncoder>& enc, RateAdapter& rate,
                                    std::uint32_t target, float profile_fps, EncoderClock::time_point now,
                                    const EncoderFactory& make_encoder) {
    if (!rate.due(target, now)) return std::nullopt;
    const float fps = adapted_fps(target, profile_fps);
    auto e = make_encoder(target, fps);
    if (!e) return std::nullopt;
    enc = std::move(*e);
    rate.rebuilt(target, now);
    log()->info("encoder adapted: {} kbps @ {} fps", target / 1000, fps);
    return fps;
}

} // namespace

bool duplication_selected(bool hardware_accel) {
    const char* v = std::getenv("QLM_CAPTURE");
    if (v && std::string_view(v) == "dxgi") return true;
    if (v && std::string_view(v) == "gdi") return false;
    return hardware_accel;
}

float adapted_fps(std::uint32_t target, float profile_fps) {
    if (target < 1'200'000) return 15.0f;
    if (target < 2'500'000) return 20.0f;
    return profile_fps;
}

std::uint64_t interval_for(float fps) {
    const float ms = 1000.0f / usable_fps(fps);
    if (!(ms < float(MAX_INTERVAL_MS))) return MAX_INTERVAL_MS;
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
    const QualityProfile& prof = p.profile;
    const float fps = usable_fps(prof.fps);
    const auto open = [&] { return !p.closed->load(std::memory_order_relaxed); };

    // 1. The encoder, at the bitrate wanted now; without H.264 the stream is MJPEG.
    RateAdapter rate(p.target_bitrate->load(std::memory_order_relaxed), clock.now());
    std::uint64_t interval_ms = std::min(prof.frame_interval_ms, MAX_INTERVAL_MS);
    std::unique_ptr<VideoEncoder> enc =
        p.use_h264 ? first_encoder(make_encoder, rate.bitrate(), fps) : nullptr;

    // 2. Nothing is captured before the controller is admitted.
    while (!p.authenticated->load(std::memory_order_relaxed) && open())
        pause_for(clock, ADMISSION_POLL);
    if (!open()) return;
    log()->info("v{} streaming with {} @ {} kbps, {} fps target", QLM_VERSION, enc ? "H.264" : "MJPEG",
                prof.bitrate / 1000, prof.fps);

    // 3. The capture, and the stream's rules from its first picture on.
    // The encoder converts nothing itself when the capture can hand it I420 straight away.
    CaptureSource source(screen, prof.max_width, duplication_selected(prof.hardware_accel),
                         enc && enc->takes_i420());
    SendCount sent(clock.now());
    IdrPolicy idr(*p.keyframe_request, sent.last());
    std::uint32_t mon_gen = capture::MON_GEN.load(std::memory_order_relaxed);
    // A kept picture goes again when a keyframe is wanted or the stream has been quiet too long.
    const std::function<bool()> repeat_due = [&] {
        return idr.requested() || clock.now() - sent.last() >= KEEP_ALIVE;
    };

    // 4. One picture a pass, paced to the frame interval.
    while (open()) {
        const auto pass_start = clock.now();

        if (const auto gen = capture::MON_GEN.load(std::memory_order_relaxed); gen != mon_gen) {
            source.switch_monitor();
            idr.request();
            mon_gen = gen;
        }

        if (enc) {
            const auto now = clock.now();
            if (auto rebuilt_fps = follow_bitrate(
                    enc, rate, p.target_bitrate->load(std::memory_order_relaxed), fps, now, make_encoder)) {
                interval_ms = interval_for(*rebuilt_fps);
                idr.encoder_rebuilt(now);
            }
        }
        const auto pacing = std::chrono::milliseconds(std::max<std::uint64_t>(interval_ms, 1));

        auto shot = source.next(repeat_due);
        if (shot.kind == CaptureSource::Answer::Kind::Lost) {
            idr.request();
            pause_for(clock, shot.pause);
            shot = source.next(repeat_due);
        }
        const auto captured = clock.now();
        if (shot.kind != CaptureSource::Answer::Kind::Picture) {
            pause_for(clock, shot.pause);
            continue;
        }

        Result<EncodedFrame> unit;
        if (enc) {
            if (idr.take(clock.now())) enc->force_idr();
            unit = shot.yuv ? enc->encode_i420(*shot.yuv, shot.content) : enc->encode(*shot.picture);
        } else {
            unit = encode_jpeg(*shot.picture, prof.jpeg_quality);
        }
        if (unit) {
            // The tag alone: the encoder's rate control skipped the picture.
            source.delivered(unit->size() > 1);
            if (!p.tx->send(CapturedUnit{std::move(*unit), captured})) break;
            sent.one_more(clock.now());
        }

        pause_for(clock, rest_of(pacing, pass_start, clock.now()));
    }
}

} // namespace codec
