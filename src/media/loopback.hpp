#pragma once
// System-sound capture: what this PC plays (the monitor of the default sink), as 48 kHz mono frames
// of 960 samples for the peer that asked to listen.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "media/audio.hpp"
#include "util/error.hpp"

namespace loopback {

// Runs the "loopback" thread until dropped. The capture stays on the sink that was the default when
// it started; any failure is logged once ("loopback capture: ...") and ends it for good, leaving this
// object inert.
class LoopbackCapture {
public:
    // `sink` runs on the capture thread for every complete frame. Fails only when the thread cannot
    // be created.
    static std::optional<LoopbackCapture> start(audio::FrameSink sink);

private:
    LoopbackCapture() = default;
    audio::StopFlag stop_;
};

// One packet of the mix as the capture loop sees it; a null `data` is silence (the server's hole).
struct MixPacket {
    const std::byte* data = nullptr;
    std::size_t frames = 0;
};

enum class MixFormat { F32, I16 };

// The capture loop's view of the stream: how much is pending, and the next packet. A packet's data
// stays valid until the next call.
class MixSource {
public:
    virtual ~MixSource() = default;
    virtual Result<std::size_t> pending_bytes() = 0;
    virtual Result<MixPacket> next_packet() = 0;
};

// Until `stop`: drains every pending packet back to back into `deliver`, then pauses 5 ms, so that a
// stop seen after a drain still ends the loop 5 ms later. Ends early with the source's error.
Result<> run_capture_loop(const std::atomic<bool>& stop, MixSource& source,
                          const std::function<void(const MixPacket&)>& deliver,
                          const std::function<void(std::chrono::milliseconds)>& pause);

// Down-mixes one packet frame by frame into the framer (the framer's own conversion steps, then
// frames to its sink).
void frame_packet(audio::CaptureFramer& framer, MixFormat format, const MixPacket& packet);

} // namespace loopback
