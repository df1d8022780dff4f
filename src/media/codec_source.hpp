#pragma once
// The encoder thread's pictures from one verb. Behind it are three ways of capturing: desktop
// duplication (a picture only when the desktop changed, the last one kept for repeats), the one-shot
// capture of the whole screen (priming and refreshing that kept picture), and the capture of the
// chosen monitor when duplication is not in use or was lost. The source never waits: it says how long
// the thread should pause instead, so every wait of the thread stays in its driver.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "media/codec_encoder.hpp"

namespace codec {

class CaptureSource {
public:
    using Duration = std::chrono::milliseconds;

    // Duplication changed nothing and there is no picture kept to repeat.
    static constexpr Duration NOTHING_KEPT_PAUSE{30};
    // Duplication changed nothing and no repeat is due yet.
    static constexpr Duration UNCHANGED_PAUSE{8};
    // The refresh capture after a loss failed and there is no picture kept to repeat.
    static constexpr Duration REFRESH_FAILED_PAUSE{50};
    // No monitor to capture was found.
    static constexpr Duration NO_MONITOR_PAUSE{200};
    // The monitor capture failed.
    static constexpr Duration CAPTURE_ERROR_PAUSE{300};
    // A lost duplication was rebuilt; the pause before asking again.
    static constexpr Duration LOST_PAUSE{120};

    struct Answer {
        enum class Kind {
            Picture, // `picture` is ready to encode, the pointer drawn in
            Nothing, // nothing to encode now (failures are logged here): pause `pause`, then the next pass
            Lost,    // the capture broke and was rebuilt: restart the stream with an IDR picture, pause
                     // `pause` and ask again in the same pass
        };
        Kind kind = Kind::Nothing;
        const RgbaFrame* picture = nullptr; // valid until the next call
        Duration pause{0};
        // A Picture in I420 instead of `picture` (only when asked for): valid until the next call.
        const I420* yuv = nullptr;
        // For `yuv`: the same number as an earlier answer's means the same pixels; 0 tells nothing.
        std::uint64_t content = 0;
    };

    // With `duplication`, primes the kept picture and opens a duplication, falling back to the
    // monitor capture when that fails. Pictures wider than `max_width` are scaled down to it. With
    // `i420`, pictures the duplication need not scale come converted straight from its buffer.
    CaptureSource(Screen& screen, std::uint32_t max_width, bool duplication, bool i420 = false);

    // The next picture to encode. `repeat_due` is asked only when the desktop is unchanged and a kept
    // picture could be sent again.
    Answer next(const std::function<bool()>& repeat_due);

    // The chosen monitor changed: captures it from now on and forgets the kept picture.
    void switch_monitor();

    // What became of the last picture answered: false when the encoder skipped it (rate control), so
    // the viewer has not got it. A skipped change is owed: with duplication, which captures only on
    // change, the next pass sends the kept picture again (or a newer change) instead of waiting for
    // the keep-alive.
    void delivered(bool shown);

private:
    Answer from_duplication(const std::function<bool()>& repeat_due);
    Answer lost(const util::Error& why);
    Answer fresh_view(const BgrxView& view);
    bool kept() const { return kept_ || kept_yuv_; }
    Answer after_loss(const std::function<bool()>& repeat_due);
    Answer unchanged(const std::function<bool()>& repeat_due);
    Answer from_monitor();
    Answer fresh(RgbaFrame frame);
    Answer repeat();
    void find_monitor();
    RgbaFrame fit(RgbaFrame frame) const { return downscale(std::move(frame), max_width_); }
    // Replaces the kept picture (or drops it, for nullopt), its buffer going back to the pool.
    void keep(std::optional<RgbaFrame> frame);

    Screen& screen_;
    std::uint32_t max_width_;
    std::unique_ptr<Duplication> dup_;
    std::optional<capture::Monitor> monitor_;
    bool recovering_ = false;       // the last answer was Lost
    bool last_fresh_ = false;       // the last picture answered was a new capture
    bool owed_ = false;             // a captured change has not reached the viewer yet
    std::optional<RgbaFrame> kept_; // the last picture captured, for repeats
    RgbaFrame repeat_;              // a copy of kept_ with the pointer drawn where it is now
    bool i420_;
    // The last picture captured in I420 instead of kept_, with where the pointer was drawn into it
    // and the size of the picture it was made of.
    std::optional<I420> kept_yuv_;
    std::optional<Pointer> kept_pointer_;
    CapRect kept_cap_;
    std::uint32_t kept_w_ = 0, kept_h_ = 0;
    I420 repeat_yuv_;
    // Numbers the I420 pictures answered; kept_yuv_'s is kept_content_.
    std::uint64_t contents_ = 0;
    std::uint64_t kept_content_ = 0;
};

} // namespace codec
