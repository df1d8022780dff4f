#pragma once
// The audio device layer on libpulse: device lists, default devices, their stream configuration, and
// record and playback streams. Each connection runs one threaded main loop, which is the thread that
// calls the streams' data and error callbacks. No libpulse type appears here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace platform::pulse {

enum class Direction { Input, Output };

// Sample formats as the layer reports them. The server has no unsigned 16-bit format; U16 exists so
// that code above the layer can treat the three formats it knows alike.
enum class SampleFormat { I16, U16, F32, Other };

struct StreamConfig {
    SampleFormat format = SampleFormat::F32;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
};

// `name` is the server's stable identifier (what settings store and streams connect to);
// `description` the friendly text a user is shown.
struct Device {
    std::string name;
    std::string description;
};

// A client stream as the server lists it, for diagnostics and tests.
struct ClientStream {
    std::uint32_t index = 0;
    std::string name;
};

struct Buffering {
    std::chrono::milliseconds target{0};      // playback: tlength
    std::chrono::milliseconds min_request{0}; // playback: minreq
    std::chrono::milliseconds fragment{0};    // record: fragsize
    std::chrono::milliseconds max_length{0};  // 0 = server default
};

class Connection {
public:
    // Connects to the default server (PULSE_SERVER and the usual client configuration apply). The
    // main loop thread gets `thread_name`. Fails with a clear reason when no server answers.
    static Result<std::shared_ptr<Connection>> open(std::string_view client_name,
                                                    std::string_view thread_name);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sources without the monitors of sinks (Input), or sinks (Output), in server order.
    Result<std::vector<Device>> devices(Direction dir);
    // The server's default source or sink; nullopt when it has none.
    Result<std::optional<std::string>> default_device(Direction dir);
    Result<StreamConfig> device_config(Direction dir, const std::string& name);
    // The monitor source of a sink: what that sink is playing.
    Result<std::string> monitor_of(const std::string& sink);
    // Playback streams (Output) or record streams (Input) currently on the server, of every client.
    Result<std::vector<ClientStream>> client_streams(Direction dir);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The data of one record fragment; `data` is null for a hole (the server lost data there).
struct Fragment {
    const std::byte* data = nullptr;
    std::size_t bytes = 0;
};

using ErrorCallback = std::function<void(const std::string&)>;
using CaptureCallback = std::function<void(Fragment)>;
// Fills the whole buffer it is given (whole frames in the stream's format).
using RenderCallback = std::function<void(std::span<std::byte>)>;

struct StreamOptions {
    std::string stream_name;
    StreamConfig config;
    Buffering buffering;
    bool dont_move = false; // stay on this device even when it stops being the default
};

// A record or playback stream; created corked, so nothing moves before start(). Destroying it
// disconnects it from the server; no callback runs after the destructor returns.
class Stream {
public:
    // Record stream on `source` with a data callback run on the connection's thread.
    static Result<std::unique_ptr<Stream>> record(std::shared_ptr<Connection> conn, const std::string& source,
                                                  StreamOptions opts, CaptureCallback on_data,
                                                  ErrorCallback on_error);
    // Record stream read by polling (readable_bytes, read) instead of a callback.
    static Result<std::unique_ptr<Stream>> record_polled(std::shared_ptr<Connection> conn,
                                                         const std::string& source, StreamOptions opts);
    static Result<std::unique_ptr<Stream>> playback(std::shared_ptr<Connection> conn, const std::string& sink,
                                                    StreamOptions opts, RenderCallback render,
                                                    ErrorCallback on_error);

    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    Result<> start();
    const std::string& device() const { return device_; }

    // Polled record streams: bytes ready to read (0 when none), then one fragment handed to `fn`
    // and released. Both fail once the stream or its connection failed.
    Result<std::size_t> readable_bytes();
    Result<> read(const std::function<void(Fragment)>& fn);

    struct Impl;

private:
    Stream(std::unique_ptr<Impl> impl, std::string device);
    static Result<std::unique_ptr<Stream>> open(std::shared_ptr<Connection> conn, const std::string& device,
                                                const StreamOptions& opts, int kind, CaptureCallback on_data,
                                                RenderCallback render, ErrorCallback on_error);
    std::unique_ptr<Impl> impl_;
    std::string device_;
};

// Bytes per sample of a stream format; 0 for Other (no stream opens with it).
std::size_t sample_bytes(SampleFormat f);

} // namespace platform::pulse
