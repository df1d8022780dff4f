#include "media/loopback.hpp"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/pulse.hpp"
#include "util/log.hpp"

namespace loopback {

namespace pulse = platform::pulse;

namespace {

auto log() {
    static auto l = util::logger("quillmaren::loopback");
    return l;
}

constexpr auto IDLE_SLEEP = std::chrono::milliseconds(5);
// The loopback buffer of a shared-mode device; reads come in small fragments well inside it.
constexpr pulse::Buffering BUFFERING{.fragment = std::chrono::milliseconds(10),
                                     .max_length = std::chrono::milliseconds(200)};

template <class T> float frame_mono(const std::byte* frame, std::uint32_t channels) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) {
        T s;
        std::memcpy(&s, frame + c * sizeof(T), sizeof(T));
        sum += audio::to_working(s);
    }
    return sum / static_cast<float>(channels);
}

class PulseSource final : public MixSource {
public:
    PulseSource(pulse::Stream& stream, std::size_t frame_bytes) : stream_(stream), frame_bytes_(frame_bytes) {}
    Result<std::size_t> pending_bytes() override { return stream_.readable_bytes(); }
    Result<MixPacket> next_packet() override {
        MixPacket packet;
        bool hole = false;
        auto r = stream_.read([&](pulse::Fragment frag) {
            packet.frames = frag.bytes / frame_bytes_;
            if (!frag.data) {
                hole = true;
                return;
            }
            // Copied out so that the sink never runs under the server connection's lock.
            copy_.assign(frag.data, frag.data + packet.frames * frame_bytes_);
        });
        if (!r) return std::unexpected(r.error());
        packet.data = hole ? nullptr : copy_.data();
        return packet;
    }

private:
    pulse::Stream& stream_;
    std::size_t frame_bytes_;
    std::vector<std::byte> copy_; // grows to the largest fragment once, then is reused
};

Result<> capture(const std::atomic<bool>& stop, audio::FrameSink sink) {
    auto conn = pulse::Connection::open("Quillmaren", "loopback-pa");
    if (!conn) return std::unexpected(conn.error());
    auto sink_name = (*conn)->default_device(pulse::Direction::Output);
    if (!sink_name) return std::unexpected(sink_name.error());
    if (!*sink_name) return util::fail("no default output device");
    // The monitor by its explicit name, so that the capture does not follow a later default change.
    auto monitor = (*conn)->monitor_of(**sink_name);
    if (!monitor) return std::unexpected(monitor.error());
    auto mix = (*conn)->device_config(pulse::Direction::Input, *monitor);
    if (!mix) return util::fail("no mix format");
    if (mix->rate == 0) return util::fail("invalid sample rate");
    if (mix->channels == 0) return util::fail("invalid channel count");
    const pulse::StreamConfig config{pulse::SampleFormat::F32, mix->rate, mix->channels};

    auto framer = audio::CaptureFramer::create(config.channels, config.rate, std::move(sink));
    if (!framer) return std::unexpected(framer.error());
    auto stream = pulse::Stream::record_polled(*conn, *monitor, {"loopback", config, BUFFERING, true});
    if (!stream) return std::unexpected(stream.error());
    if (auto r = (*stream)->start(); !r) return r;

    PulseSource source(**stream, sizeof(float) * config.channels);
    return run_capture_loop(
        stop, source, [&](const MixPacket& p) { frame_packet(*framer, MixFormat::F32, p); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

} // namespace

Result<> run_capture_loop(const std::atomic<bool>& stop, MixSource& source,
                          const std::function<void(const MixPacket&)>& deliver,
                          const std::function<void(std::chrono::milliseconds)>& pause) {
    while (!stop.load()) {
        auto ready = source.pending_bytes();
        if (!ready) return std::unexpected(ready.error());
        // Pending data is drained back to back, without looking at `stop` in between.
        while (*ready > 0) {
            auto packet = source.next_packet();
            if (!packet) return std::unexpected(packet.error());
            deliver(*packet);
            ready = source.pending_bytes();
            if (!ready) return std::unexpected(ready.error());
        }
        pause(IDLE_SLEEP);
    }
    return {};
}

void frame_packet(audio::CaptureFramer& framer, MixFormat format, const MixPacket& packet) {
    const std::uint32_t channels = framer.channels();
    const std::size_t frame_bytes =
        (format == MixFormat::F32 ? sizeof(float) : sizeof(std::int16_t)) * channels;
    for (std::size_t f = 0; f < packet.frames; ++f) {
        float mono = 0.0f;
        if (packet.data) {
            const std::byte* frame = packet.data + f * frame_bytes;
            mono = format == MixFormat::F32 ? frame_mono<float>(frame, channels)
                                            : frame_mono<std::int16_t>(frame, channels);
        }
        framer.push_mono(mono);
        framer.flush();
    }
}

std::optional<LoopbackCapture> LoopbackCapture::start(audio::FrameSink sink) {
    LoopbackCapture c;
    const bool ok = audio::spawn_thread("loopback", [stop = c.stop_.watch(), sink = std::move(sink)] {
        if (auto r = capture(*stop, sink); !r) log()->warn("loopback capture: {}", r.error().chain());
    });
    if (!ok) return std::nullopt;
    return c;
}

} // namespace loopback
