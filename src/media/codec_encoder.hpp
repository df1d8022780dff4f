#pragma once
// The host's encoder thread behind narrow interfaces (clock, screen, encoder), so that its timing and
// transition rules run the same against the real captures and against test doubles.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "media/codec.hpp"

namespace codec {

class EncoderClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~EncoderClock() = default;
    virtual time_point now() = 0;
    virtual void sleep(std::chrono::steady_clock::duration d) = 0;
};

// A desktop-duplication capturer: a picture when the desktop changed, nothing after its wait, or an
// error after which it is discarded.
class Duplication {
public:
    virtual ~Duplication() = default;
    virtual Result<std::optional<RgbaFrame>> next_frame() = 0;
    // The same without waiting: a change already reported, or nothing at once.
    virtual Result<std::optional<RgbaFrame>> poll_frame() { return next_frame(); }
    // Whether next_view can be used: the capturer hands out its own buffer instead of a copy.
    virtual bool offers_views() const { return false; }
    // As next_frame (or poll_frame, without `wait`), with the picture where it was captured: valid
    // until the next call.
    virtual Result<std::optional<BgrxView>> next_view(bool /*wait*/) { return util::fail("no views"); }
};

// The captures and the pointer as the encoder thread uses them.
class Screen {
public:
    virtual ~Screen() = default;
    virtual Result<RgbaFrame> grab() = 0; // one-shot capture; updates capture::CAP
    virtual Result<capture::Monitor> primary_monitor() = 0;
    virtual capture::MonitorRect monitor_rect(const capture::Monitor& m) = 0;
    virtual Result<RgbaFrame> grab_monitor(const capture::Monitor& m) = 0;
    virtual Result<std::unique_ptr<Duplication>> open_duplication() = 0;
    virtual std::optional<Pointer> pointer() = 0; // nullopt: hidden
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    virtual void force_idr() = 0;
    virtual Result<EncodedFrame> encode(const RgbaFrame& frame) = 0;
    // Whether encode_i420 can be used, with a picture converted already (sides even, at least
    // MIN_ENCODED_SIDE); failures are logged as encode logs them. A `content` other than 0 names the
    // picture's pixels (see H264Encoder::encode_i420).
    virtual bool takes_i420() const { return false; }
    virtual Result<EncodedFrame> encode_i420(const I420&, std::uint64_t /*content*/) {
        return util::fail("no I420 input");
    }
};

using EncoderFactory = std::function<Result<std::unique_ptr<VideoEncoder>>(std::uint32_t bitrate, float fps)>;

struct EncoderParams {
    bool use_h264 = true;
    util::ChannelPtr<CapturedUnit> tx;
    std::shared_ptr<std::atomic<bool>> closed;
    std::shared_ptr<std::atomic<bool>> authenticated;
    QualityProfile profile;
    std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate;
    std::shared_ptr<std::atomic<bool>> keyframe_request;
};

// The encoder thread's body; returns when closed is set or tx is closed.
void run_encoder(EncoderParams p, Screen& screen, EncoderClock& clock, const EncoderFactory& make_encoder);

// The real pieces: steady clock and sleeps, the captures of the capture modules, OpenH264.
EncoderClock& system_clock();
std::unique_ptr<Screen> system_screen();
EncoderFactory openh264_factory();

// Whether a stream captures through desktop duplication: QLM_CAPTURE "dxgi" chooses it and "gdi" the
// monitor capture whatever the setting; otherwise the hardware-acceleration setting decides.
bool duplication_selected(bool hardware_accel);

// Frame rate chosen for a bitrate adaptation to `target`.
float adapted_fps(std::uint32_t target, float profile_fps);
// Pacing interval for a frame rate: 1000/fps whole milliseconds, truncated.
std::uint64_t interval_for(float fps);

} // namespace codec
