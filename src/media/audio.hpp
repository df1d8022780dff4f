#pragma once
// Voice and system sound: the 48 kHz mono 16-bit packet, the sample conversions and resampling every
// audio path shares, the voice engine (microphone to frames, queued samples to the speaker) and the
// remote-sound playback.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pulse.hpp"
#include "util/error.hpp"

namespace audio {

inline constexpr std::uint8_t VOICE_KIND = 0x10; // microphone frame
inline constexpr std::uint8_t SOUND_KIND = 0x22; // system-sound frame
inline constexpr std::uint32_t SAMPLE_RATE = 48000;
inline constexpr std::size_t FRAME_SAMPLES = 960; // 20 ms

// ---- packet ----------------------------------------------------------------------------------

// 0x10 followed by the samples, low byte first.
std::vector<std::uint8_t> encode_pcm(std::span<const std::int16_t> samples);
// The packet without its kind byte: one sample per byte pair, an odd trailing byte ignored.
std::vector<std::int16_t> decode_pcm(std::span<const std::uint8_t> bytes);

// ---- sample conversions (working representation: float, nominally [-1, 1]) -------------------

inline float from_i16(std::int16_t s) {
    return static_cast<float>(s) * (1.0f / 32768.0f);
}
inline float from_u16(std::uint16_t s) {
    return from_i16(static_cast<std::int16_t>(s ^ 0x8000u));
}
// A NaN from a float device would poison the interpolation state; it counts as silence.
inline float from_f32(float s) {
    return std::isnan(s) ? 0.0f : s;
}

inline float to_working(std::int16_t s) {
    return from_i16(s);
}
inline float to_working(std::uint16_t s) {
    return from_u16(s);
}
inline float to_working(float s) {
    return from_f32(s);
}

namespace detail {
// Clamps and truncates toward zero; NaN gives 0 (a plain cast would be undefined).
inline std::int16_t sat_i16(float v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}
} // namespace detail

// Capture side: working value to packet sample (scale 32767, so -32768 never occurs).
inline std::int16_t to_packet(float v) {
    if (std::isnan(v)) return 0;
    return detail::sat_i16(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
}

// Playback side: working value to a device sample (scale 32768).
template <class T> T to_device(float v);
template <> inline float to_device<float>(float v) {
    return v;
}
template <> inline std::int16_t to_device<std::int16_t>(float v) {
    return detail::sat_i16(v * 32768.0f);
}
template <> inline std::uint16_t to_device<std::uint16_t>(float v) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_device<std::int16_t>(v)) ^ 0x8000u);
}

template <class T> constexpr T silence() {
    if constexpr (std::is_same_v<T, std::uint16_t>)
        return 0x8000;
    else
        return T{};
}

// ---- framing and resampling ------------------------------------------------------------------

// Receives one frame of exactly FRAME_SAMPLES samples and owns it.
using FrameSink = std::function<void(std::vector<std::int16_t>)>;

// Down-mixes captured audio to mono, resamples it linearly to 48 kHz and cuts it into frames.
class CaptureFramer {
public:
    // A rate or channel count of 0 is refused: either would never leave the interpolation loop or
    // divide by zero.
    static Result<CaptureFramer> create(std::uint32_t channels, std::uint32_t rate, FrameSink sink);

    // One device buffer of interleaved samples (a trailing partial frame is ignored).
    template <class T> void push(std::span<const T> interleaved) {
        const std::size_t frames = interleaved.size() / channels_;
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (std::uint32_t c = 0; c < channels_; ++c)
                sum += to_working(interleaved[f * channels_ + c]);
            push_mono(sum / static_cast<float>(channels_));
        }
        flush();
    }

    // One input frame already down-mixed: interpolation into the accumulator.
    void push_mono(float mono);
    // Hands every complete frame of the accumulator to the sink.
    void flush();

    std::uint32_t channels() const { return channels_; }

private:
    CaptureFramer(std::uint32_t channels, std::uint32_t rate, FrameSink sink);

    std::vector<std::int16_t> acc_;
    FrameSink sink_;
    std::uint32_t channels_;
    double pos_ = 0.0;
    double ratio_;
    float last_ = 0.0f;
    bool has_last_ = false;
};

// Resamples the 48 kHz mono queue linearly to the device rate and writes it to every channel.
class PlaybackResampler {
public:
    static Result<PlaybackResampler> create(std::uint32_t channels, std::uint32_t rate);

    // Renders one device buffer; `pull` gives the next queued sample in the working representation,
    // 0.0 once the queue is empty. A trailing partial frame is written too.
    template <class T, class Pull> void render(std::span<T> out, Pull&& pull) {
        for (std::size_t i = 0; i < out.size(); i += channels_) {
            if (!primed_) {
                cur_ = pull();
                next_ = pull();
                primed_ = true;
            }
            const float value = cur_ + static_cast<float>(pos_) * (next_ - cur_);
            pos_ += step_;
            while (pos_ >= 1.0) {
                cur_ = next_;
                next_ = pull();
                pos_ -= 1.0;
            }
            const T s = to_device<T>(value);
            const std::size_t end = std::min(out.size(), i + channels_);
            for (std::size_t j = i; j < end; ++j)
                out[j] = s;
        }
    }

    bool primed() const { return primed_; }
    float cur() const { return cur_; }
    float next() const { return next_; }

private:
    PlaybackResampler(std::uint32_t channels, std::uint32_t rate);

    std::uint32_t channels_;
    double pos_ = 0.0;
    double step_;
    float cur_ = 0.0f;
    float next_ = 0.0f;
    bool primed_ = false;
};

// ---- playback queue --------------------------------------------------------------------------

inline constexpr std::size_t QUEUE_LIMIT = 19200; // 400 ms
inline constexpr std::size_t QUEUE_KEEP = 9600;   // 200 ms
inline constexpr std::size_t PLAY_THRESHOLD = FRAME_SAMPLES;

// 48 kHz mono samples waiting for an output stream, oldest first.
struct PlaybackQueue {
    std::mutex mutex;
    std::deque<std::int16_t> samples;
};
using SharedQueue = std::shared_ptr<PlaybackQueue>;

// Appends samples; a backlog above 400 ms is first cut to its newest 200 ms.
void feed(PlaybackQueue& queue, std::span<const std::int16_t> samples);

// The output stream's buffer: silence unless a full frame is queued when the buffer starts, then the
// whole buffer is rendered, with zeros once the queue runs dry.
template <class T> void render_output(std::span<T> buffer, PlaybackQueue& queue, PlaybackResampler& rs) {
    std::lock_guard lock(queue.mutex);
    if (queue.samples.size() < PLAY_THRESHOLD) {
        std::fill(buffer.begin(), buffer.end(), silence<T>());
        return;
    }
    rs.render(buffer, [&queue]() -> float {
        if (queue.samples.empty()) return 0.0f;
        const std::int16_t s = queue.samples.front();
        queue.samples.pop_front();
        return from_i16(s);
    });
}

// ---- devices and streams ---------------------------------------------------------------------

using Device = platform::pulse::Device;

// What device choice needs of the device layer; a fake one makes it testable.
struct DeviceDirectory {
    std::function<Result<std::vector<Device>>()> list;
    std::function<Result<std::optional<std::string>>()> default_name;
};

// The first device named exactly `wanted`; otherwise (empty name, no match, unreadable list) the
// default device; nullopt when there is none.
std::optional<std::string> choose_device(std::string_view wanted, const DeviceDirectory& dir);

// The stream configuration for a device's own one: its rate and channels, its format when the
// streams know it, else float. Fails for a rate or channel count of 0.
Result<platform::pulse::StreamConfig> stream_config(const platform::pulse::StreamConfig& device);

// Microphones and speakers by server name (what the settings store) with their descriptions (what
// a user is shown). Empty when the sound server cannot be reached.
std::vector<Device> input_devices();
std::vector<Device> output_devices();

// An open device stream; releasing it closes the stream. Null means no stream.
using DeviceStream = std::unique_ptr<platform::pulse::Stream>;

// A microphone stream feeding a CaptureFramer whose frames go to `sink` on the stream's thread.
DeviceStream build_input(const std::string& name, FrameSink sink);
// A speaker stream playing `queue` through a PlaybackResampler.
DeviceStream build_output(const std::string& name, SharedQueue queue);

// ---- audio threads ---------------------------------------------------------------------------

// The owner's end of an audio thread's stop flag: dropping or overwriting it tells the thread to end.
class StopFlag {
public:
    StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    StopFlag(StopFlag&&) noexcept = default;
    StopFlag& operator=(StopFlag&& o) noexcept {
        if (this != &o) {
            raise();
            flag_ = std::move(o.flag_);
        }
        return *this;
    }
    ~StopFlag() { raise(); }

    // The thread's end.
    std::shared_ptr<const std::atomic<bool>> watch() const { return flag_; }

private:
    void raise() {
        if (flag_) flag_->store(true);
    }
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Starts a detached thread of that name; false when the system cannot create one.
bool spawn_thread(const char* name, std::function<void()> body);

// ---- voice engine and remote playback --------------------------------------------------------

// The local end of a voice call. Dropping it stops the "voice-audio" thread, which closes both
// streams within 60 ms.
class VoiceEngine {
public:
    // Fails only when the thread cannot be created; missing devices leave that direction silent.
    static std::optional<VoiceEngine> start(std::string in_name, std::string out_name, FrameSink sink);

    void feed(std::span<const std::int16_t> samples) { audio::feed(*queue_, samples); }
    const SharedQueue& queue() const { return queue_; }

private:
    VoiceEngine() = default;
    StopFlag stop_;
    SharedQueue queue_ = std::make_shared<PlaybackQueue>();
};

// Plays the peer's system sound. Dropping it stops the "sound-playback" thread, which closes the
// stream within 60 ms.
class Playback {
public:
    static std::optional<Playback> start(std::string out_name);

    void feed(std::span<const std::int16_t> samples) { audio::feed(*queue_, samples); }
    const SharedQueue& queue() const { return queue_; }

private:
    Playback() = default;
    StopFlag stop_;
    SharedQueue queue_ = std::make_shared<PlaybackQueue>();
};

} // namespace audio
