#pragma once
// Video encoding and decoding for both roles: the H.264 (OpenH264) and JPEG steps, the host's encoder
// thread and the controller's decoder thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "media/capture.hpp"
#include "media/codec_prepare.hpp"
#include "media/codec_repeat.hpp"
#include "media/frame_slot.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

class ISVCEncoder;
class ISVCDecoder;

namespace codec {

// ---- encoding steps --------------------------------------------------------------------------------------

// A frame rate no configuration produces (NaN, infinite, not positive) would poison the encoder
// parameters and the pacing; such a value becomes 30 fps. Every real value passes unchanged.
float usable_fps(float fps);

// IDR period in pictures for a frame rate: max(2, 2 x fps truncated), saturating.
std::uint32_t idr_period(float fps);

// The encoder refuses pictures smaller than one macroblock on either side; shorter sides are padded
// to this by repeating the last column or row.
inline constexpr std::uint32_t MIN_ENCODED_SIDE = 16;

// An OpenH264 encoder with the parameters it was built with. The parameters are applied when the
// first picture, or a picture of a new size, arrives.
class H264Encoder {
public:
    H264Encoder(H264Encoder&& o) noexcept;
    H264Encoder& operator=(H264Encoder&& o) noexcept;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;
    ~H264Encoder(); // Uninitialize, then destroy

    std::uint32_t bitrate() const { return bitrate_; }
    float fps() const { return fps_; }

    // The next encoded picture is an IDR picture.
    void force_idr();

    // Encodes one picture (odd sides padded by repeating the last column/row) as a tag-2 unit.
    // Fails, with a warning logged, for a zero side, a picture over the size limit or any call that
    // does not succeed; the next picture tries again.
    Result<EncodedFrame> encode(const RgbaFrame& frame);

    // Encodes an already converted picture (sides even, at least MIN_ENCODED_SIDE); `encode` is this
    // after the conversion. Failures are not logged here. A `content` other than 0 names the
    // picture's content: the same number again promises the same pixels, and when the stream holds
    // that picture already the unit is made without the encoder, a picture of skipped macroblocks or,
    // for an IDR picture, the IDR unit it was sent in.
    Result<EncodedFrame> encode_i420(const I420& pic, std::uint64_t content = 0);

private:
    friend Result<H264Encoder> build_encoder(std::uint32_t bitrate, float fps);
    H264Encoder(ISVCEncoder* enc, std::uint32_t bitrate, float fps) : enc_(enc), bitrate_(bitrate), fps_(fps) {}
    Result<> apply_size(std::uint32_t w, std::uint32_t h);
    void release();

    ISVCEncoder* enc_ = nullptr;
    std::uint32_t bitrate_ = 0;
    float fps_ = 0;
    // Apart from the size: a failed option after a good InitializeExt must not initialise again.
    bool initialised_ = false;
    std::uint32_t width_ = 0, height_ = 0; // 0 until parameters were applied
    I420 scratch_; // reused for every picture: a fresh buffer costs page faults each time
    // Asked for and not yet given to the encoder, which is told only when it encodes.
    bool idr_wanted_ = false;
    // The content of the encoder's last picture, when the viewer has it (0: none), and that
    // picture's unit when it was an IDR picture and nothing was encoded since.
    std::uint64_t shown_content_ = 0;
    EncodedFrame shown_idr_;
    StreamFollower stream_;
};

Result<H264Encoder> build_encoder(std::uint32_t bitrate, float fps);

inline Result<EncodedFrame> encode_h264(H264Encoder& enc, const RgbaFrame& frame) { return enc.encode(frame); }

// A tag-1 unit: the picture as a JPEG file at quality q (0 counts as 1, over 100 as 100).
Result<EncodedFrame> encode_jpeg(const RgbaFrame& frame, std::uint8_t quality);

// ---- decoding steps --------------------------------------------------------------------------------------

class H264Decoder {
public:
    H264Decoder(H264Decoder&& o) noexcept : dec_(std::exchange(o.dec_, nullptr)) {}
    H264Decoder& operator=(H264Decoder&& o) noexcept;
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;
    ~H264Decoder();

    static Result<H264Decoder> create();

    // One access unit in; the picture out, if the decoder gave one. Failures are logged.
    friend std::optional<RgbaFrame> decode_h264(H264Decoder& d, std::span<const std::uint8_t> payload);
    // The same into `out`, whose buffer is reused when the picture keeps its size; false when no
    // picture came (`out` is then as it was).
    friend bool decode_h264(H264Decoder& d, std::span<const std::uint8_t> payload, RgbaFrame& out);
    // The same in the decoder's planar form, copied out of its buffers.
    friend bool decode_h264(H264Decoder& d, std::span<const std::uint8_t> payload, YuvFrame& out);

private:
    explicit H264Decoder(ISVCDecoder* d) : dec_(d) {}
    // The decoder's own planes, valid until its next call; failures are logged.
    std::optional<PlanesView> decode_planes(std::span<const std::uint8_t> payload);
    void release();
    ISVCDecoder* dec_ = nullptr;
};

// One access unit in; the picture out, if the decoder gave one. Failures are logged.
std::optional<RgbaFrame> decode_h264(H264Decoder& d, std::span<const std::uint8_t> payload);
// The same into `out`, whose buffer is reused when the picture keeps its size; false when no
// picture came (`out` is then as it was).
bool decode_h264(H264Decoder& d, std::span<const std::uint8_t> payload, RgbaFrame& out);

std::optional<RgbaFrame> decode_jpeg(std::span<const std::uint8_t> payload);
// The same into `out`, reusing its buffer for a picture of its size; false (logged) on failure, when
// `out` holds no usable picture.
bool decode_jpeg(std::span<const std::uint8_t> payload, RgbaFrame& out);

// ---- decoder thread --------------------------------------------------------------------------------------

using Repaint = std::function<void()>;

// Decodes the units of `rx` in order on its own detached thread, stores each picture into `slot` and
// calls `repaint` (outside the lock). Ends when rx is closed and drained; the slot keeps its picture.
void spawn_decoder(util::ChannelPtr<EncodedFrame> rx, FrameSlot slot, Repaint repaint,
                   std::shared_ptr<std::atomic<bool>> need_keyframe);

// The decoder thread's body, for running it on a thread of one's own.
void run_decoder(util::ChannelPtr<EncodedFrame> rx, FrameSlot slot, Repaint repaint,
                 std::shared_ptr<std::atomic<bool>> need_keyframe);

// ---- encoder thread --------------------------------------------------------------------------------------

// False (JPEG) only when QLM_CODEC is exactly "jpeg" or "mjpeg".
bool codec_from_env();

// Starts the host's encoder thread. It captures nothing before `authenticated` (or ends once `closed`)
// is set, then streams units into `tx` until `closed` is set or `tx` is closed; it closes `tx` when it
// ends. `target_bitrate` is
// followed with encoder rebuilds; `keyframe_request` forces an IDR picture. The profile's
// hardware_accel field chooses desktop duplication over the monitor capture (QLM_CAPTURE overrides).
void spawn_encoder(bool use_h264, util::ChannelPtr<CapturedUnit> tx,
                   std::shared_ptr<std::atomic<bool>> closed,
                   std::shared_ptr<std::atomic<bool>> authenticated, QualityProfile profile,
                   std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate,
                   std::shared_ptr<std::atomic<bool>> keyframe_request);

} // namespace codec
