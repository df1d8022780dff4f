#pragma once
// System-sound capture: what this PC plays (the monitor of the default sink), as 48 kHz mono frames
// of 960 samples for the peer that asked to listen.

#include <optional>

#include "media/audio.hpp"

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

// Down-mixes one packet frame by frame into the framer (the framer's own conversion steps, then
// frames to its sink).
void frame_packet(audio::CaptureFramer& framer, MixFormat format, const MixPacket& packet);

} // namespace loopback
