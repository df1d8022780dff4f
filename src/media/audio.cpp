#include "media/audio.hpp"

#include <chrono>
#include <cstring>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "util/log.hpp"

namespace audio {

namespace pulse = platform::pulse;

namespace {

auto log() {
    static auto l = util::logger("quillmaren::audio");
    return l;
}

constexpr auto POLL = std::chrono::milliseconds(60);

// Near the latency of a shared-mode device; the server's own defaults buffer about two seconds.
constexpr pulse::Buffering INPUT_BUFFERING{.fragment = std::chrono::milliseconds(20)};
constexpr pulse::Buffering OUTPUT_BUFFERING{.target = std::chrono::milliseconds(40),
                                            .min_request = std::chrono::milliseconds(10)};

DeviceDirectory directory_of(pulse::Connection& conn, pulse::Direction dir) {
    return {[&conn, dir] { return conn.devices(dir); }, [&conn, dir] { return conn.default_device(dir); }};
}

// The outcome of opening one direction: a stream, or why there is none. `no_server` marks the one
// failure a user must hear about: without a sound server no device can ever work.
struct Opened {
    DeviceStream stream;
    std::optional<util::Error> no_server;
};

struct Chosen {
    std::shared_ptr<pulse::Connection> conn;
    std::string device;
    pulse::StreamConfig config;
};

Result<Chosen> choose(pulse::Direction dir, const std::string& name, const char* thread_name,
                      std::optional<util::Error>& no_server) {
    auto conn = pulse::Connection::open("Quillmaren", thread_name);
    if (!conn) {
        no_server = conn.error();
        return std::unexpected(conn.error());
    }
    auto device = choose_device(name, directory_of(**conn, dir));
    if (!device) return util::fail("no default device");
    auto dev_config = (*conn)->device_config(dir, *device);
    if (!dev_config) return std::unexpected(dev_config.error());
    auto config = stream_config(*dev_config);
    if (!config) return std::unexpected(config.error());
    return Chosen{std::move(*conn), std::move(*device), *config};
}

template <class T> std::span<T> as_samples(std::span<std::byte> bytes) {
    return {reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T)};
}

// Runs one record fragment through the framer. Copied out in chunks, so that no sample is read
// through a pointer the server may not have aligned for it.
template <class T> void frame_fragment(CaptureFramer& framer, pulse::Fragment frag, std::size_t frame_bytes) {
    const std::size_t frames = frag.bytes / frame_bytes;
    if (!frag.data) {
        // A hole in the recording: silence of the same length.
        for (std::size_t i = 0; i < frames; ++i)
            framer.push_mono(0.0f);
        framer.flush();
        return;
    }
    constexpr std::size_t CHUNK = 1024;
    T chunk[CHUNK];
    const std::size_t per_chunk = CHUNK / framer.channels() * framer.channels();
    std::size_t samples = frames * framer.channels();
    const std::byte* p = frag.data;
    while (samples > 0) {
        const std::size_t n = std::min(samples, per_chunk);
        std::memcpy(chunk, p, n * sizeof(T));
        framer.push(std::span<const T>(chunk, n));
        p += n * sizeof(T);
        samples -= n;
    }
}

Opened open_input(const std::string& name, FrameSink sink) {
    Opened out;
    auto chosen = choose(pulse::Direction::Input, name, "voice-in", out.no_server);
    if (!chosen) {
        log()->debug("no voice input: {}", chosen.error().chain());
        return out;
    }
    auto framer = CaptureFramer::create(chosen->config.channels, chosen->config.rate, std::move(sink));
    if (!framer) return out;
    const auto format = chosen->config.format;
    const std::size_t frame_bytes = pulse::sample_bytes(format) * chosen->config.channels;
    auto on_data = [framer = std::move(*framer), format, frame_bytes](pulse::Fragment frag) mutable {
        switch (format) {
        case pulse::SampleFormat::I16:
            return frame_fragment<std::int16_t>(framer, frag, frame_bytes);
        case pulse::SampleFormat::U16:
            return frame_fragment<std::uint16_t>(framer, frag, frame_bytes);
        default:
            return frame_fragment<float>(framer, frag, frame_bytes);
        }
    };
    auto stream = pulse::Stream::record(
        chosen->conn, chosen->device, {"voice input", chosen->config, INPUT_BUFFERING}, std::move(on_data),
        [](const std::string& e) { log()->warn("voice input stream error: {}", e); });
    if (!stream) {
        log()->debug("no voice input: {}", stream.error().chain());
        return out;
    }
    out.stream = std::move(*stream);
    return out;
}

Opened open_output(const std::string& name, SharedQueue queue, const char* stream_name,
                   const char* thread_name) {
    Opened out;
    auto chosen = choose(pulse::Direction::Output, name, thread_name, out.no_server);
    if (!chosen) {
        log()->debug("no {}: {}", stream_name, chosen.error().chain());
        return out;
    }
    auto rs = PlaybackResampler::create(chosen->config.channels, chosen->config.rate);
    if (!rs) return out;
    const auto format = chosen->config.format;
    auto render = [queue = std::move(queue), rs = *rs, format](std::span<std::byte> buf) mutable {
        switch (format) {
        case pulse::SampleFormat::I16:
            return render_output(as_samples<std::int16_t>(buf), *queue, rs);
        case pulse::SampleFormat::U16:
            return render_output(as_samples<std::uint16_t>(buf), *queue, rs);
        default:
            return render_output(as_samples<float>(buf), *queue, rs);
        }
    };
    auto stream = pulse::Stream::playback(
        chosen->conn, chosen->device, {stream_name, chosen->config, OUTPUT_BUFFERING}, std::move(render),
        [](const std::string& e) { log()->warn("voice output stream error: {}", e); });
    if (!stream) {
        log()->debug("no {}: {}", stream_name, stream.error().chain());
        return out;
    }
    out.stream = std::move(*stream);
    return out;
}

void wait_for_stop(const std::atomic<bool>& stop) {
    while (!stop.load())
        std::this_thread::sleep_for(POLL);
}

} // namespace

// ---- packet ----------------------------------------------------------------------------------

std::vector<std::uint8_t> encode_pcm(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + 2 * samples.size());
    out.push_back(VOICE_KIND);
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

std::vector<std::int16_t> decode_pcm(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    return out;
}

// ---- framing and resampling ------------------------------------------------------------------

Result<CaptureFramer> CaptureFramer::create(std::uint32_t channels, std::uint32_t rate, FrameSink sink) {
    if (rate == 0) return util::fail("invalid sample rate");
    if (channels == 0) return util::fail("invalid channel count");
    return CaptureFramer(channels, rate, std::move(sink));
}

CaptureFramer::CaptureFramer(std::uint32_t channels, std::uint32_t rate, FrameSink sink)
    : sink_(std::move(sink)), channels_(channels), ratio_(static_cast<double>(SAMPLE_RATE) / rate) {
    acc_.reserve(2 * FRAME_SAMPLES);
}

void CaptureFramer::push_mono(float mono) {
    if (!has_last_) {
        last_ = mono;
        has_last_ = true;
    }
    while (pos_ < 1.0) {
        acc_.push_back(to_packet(last_ + static_cast<float>(pos_) * (mono - last_)));
        pos_ += 1.0 / ratio_;
    }
    pos_ -= 1.0;
    last_ = mono;
}

void CaptureFramer::flush() {
    std::size_t taken = 0;
    while (acc_.size() - taken >= FRAME_SAMPLES) {
        std::vector<std::int16_t> frame(acc_.begin() + static_cast<std::ptrdiff_t>(taken),
                                        acc_.begin() + static_cast<std::ptrdiff_t>(taken + FRAME_SAMPLES));
        taken += FRAME_SAMPLES;
        if (sink_) sink_(std::move(frame));
    }
    if (taken) acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(taken));
}

Result<PlaybackResampler> PlaybackResampler::create(std::uint32_t channels, std::uint32_t rate) {
    if (rate == 0) return util::fail("invalid sample rate");
    if (channels == 0) return util::fail("invalid channel count");
    return PlaybackResampler(channels, rate);
}

PlaybackResampler::PlaybackResampler(std::uint32_t channels, std::uint32_t rate)
    : channels_(channels), step_(static_cast<double>(SAMPLE_RATE) / rate) {}

// ---- playback queue --------------------------------------------------------------------------

void feed(PlaybackQueue& queue, std::span<const std::int16_t> samples) {
    std::lock_guard lock(queue.mutex);
    auto& q = queue.samples;
    if (q.size() > QUEUE_LIMIT)
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(q.size() - QUEUE_KEEP));
    q.insert(q.end(), samples.begin(), samples.end());
}

// ---- devices and streams ---------------------------------------------------------------------

std::optional<std::string> choose_device(std::string_view wanted, const DeviceDirectory& dir) {
    if (!wanted.empty()) {
        if (auto list = dir.list(); list) {
            for (const auto& d : *list) {
                // A device without a readable name can match nothing.
                if (!d.name.empty() && d.name == wanted) return d.name;
            }
        }
    }
    auto def = dir.default_name();
    if (!def || !*def || (*def)->empty()) return std::nullopt;
    return **def;
}

Result<pulse::StreamConfig> stream_config(const pulse::StreamConfig& device) {
    if (device.rate == 0) return util::fail("invalid sample rate");
    if (device.channels == 0) return util::fail("invalid channel count");
    pulse::StreamConfig c = device;
    if (c.format == pulse::SampleFormat::Other) c.format = pulse::SampleFormat::F32;
    return c;
}

namespace {
std::vector<Device> list_devices(pulse::Direction dir) {
    auto conn = pulse::Connection::open("Quillmaren", "audio-list");
    if (!conn) {
        log()->warn("audio devices unavailable: {}", conn.error().chain());
        return {};
    }
    auto list = (*conn)->devices(dir);
    if (!list) {
        log()->warn("audio devices unavailable: {}", list.error().chain());
        return {};
    }
    return std::move(*list);
}
} // namespace

std::vector<Device> input_devices() {
    return list_devices(pulse::Direction::Input);
}
std::vector<Device> output_devices() {
    return list_devices(pulse::Direction::Output);
}

DeviceStream build_input(const std::string& name, FrameSink sink) {
    return open_input(name, std::move(sink)).stream;
}

DeviceStream build_output(const std::string& name, SharedQueue queue) {
    return open_output(name, std::move(queue), "voice output", "voice-out").stream;
}

// ---- audio threads ---------------------------------------------------------------------------

bool spawn_thread(const char* name, std::function<void()> body) {
    try {
        std::thread([name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name);
            body();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// ---- voice engine ----------------------------------------------------------------------------

std::optional<VoiceEngine> VoiceEngine::start(std::string in_name, std::string out_name, FrameSink sink) {
    VoiceEngine e;
    auto stop = e.stop_.watch();
    // Frames captured after the owner let go of the engine are not delivered.
    FrameSink guarded = [stop, sink = std::move(sink)](std::vector<std::int16_t> frame) {
        if (!stop->load() && sink) sink(std::move(frame));
    };
    const bool ok =
        spawn_thread("voice-audio", [stop, queue = e.queue_, in_name = std::move(in_name),
                                     out_name = std::move(out_name), guarded = std::move(guarded)] {
            Opened in = open_input(in_name, guarded);
            Opened out = open_output(out_name, queue, "voice output", "voice-out");
            if (in.no_server) log()->warn("voice audio unavailable: {}", in.no_server->chain());
            if (in.stream) (void)in.stream->start();
            if (out.stream) (void)out.stream->start();
            if (!in.stream && !out.stream) return;
            wait_for_stop(*stop);
            in.stream.reset();
            out.stream.reset();
        });
    if (!ok) return std::nullopt;
    return e;
}

// ---- remote playback -------------------------------------------------------------------------

std::optional<Playback> Playback::start(std::string out_name) {
    Playback p;
    const bool ok = spawn_thread(
        "sound-playback", [stop = p.stop_.watch(), queue = p.queue_, out_name = std::move(out_name)] {
            Opened out = open_output(out_name, queue, "sound playback", "playback-out");
            if (out.no_server) log()->warn("sound playback unavailable: {}", out.no_server->chain());
            if (!out.stream) return;
            (void)out.stream->start();
            wait_for_stop(*stop);
            out.stream.reset();
        });
    if (!ok) return std::nullopt;
    return p;
}

} // namespace audio
