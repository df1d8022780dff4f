#include "platform/pulse.hpp"

#include <pulse/pulseaudio.h>

#include <utility>

namespace platform::pulse {

namespace {

// No server call may hold a caller longer than this; a server that stops answering is an error,
// not a hang.
constexpr std::chrono::milliseconds kReplyTimeout{5000};

// Holds the main loop lock for a scope. Never used on the loop's own thread.
class Lock {
public:
    explicit Lock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~Lock() { pa_threaded_mainloop_unlock(m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

SampleFormat from_pa(pa_sample_format_t f) {
    switch (f) {
    case PA_SAMPLE_S16NE:
        return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32NE:
        return SampleFormat::F32;
    default:
        return SampleFormat::Other;
    }
}

std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
    switch (f) {
    case SampleFormat::I16:
        return PA_SAMPLE_S16NE;
    case SampleFormat::F32:
        return PA_SAMPLE_FLOAT32NE;
    default:
        return std::nullopt;
    }
}

uint32_t attr_bytes(std::chrono::milliseconds ms, const pa_sample_spec& ss) {
    if (ms.count() <= 0) return static_cast<uint32_t>(-1);
    return static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(ms.count()) * 1000, &ss));
}

} // namespace

std::size_t sample_bytes(SampleFormat f) {
    switch (f) {
    case SampleFormat::I16:
    case SampleFormat::U16:
        return 2;
    case SampleFormat::F32:
        return 4;
    case SampleFormat::Other:
        break;
    }
    return 0;
}

// ---- connection ------------------------------------------------------------------------------

struct Connection::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;

    ~Impl() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (ctx) {
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    std::string last_error() const { return pa_strerror(pa_context_errno(ctx)); }

    bool context_good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)); }

    // With the lock held: waits until done() holds, the context breaks or the deadline passes.
    // Returns done().
    template <class Done> bool wait(Done&& done, std::chrono::milliseconds timeout = kReplyTimeout) {
        struct Alarm {
            pa_threaded_mainloop* loop = nullptr;
            bool rang = false;
        } alarm{loop};
        auto ring = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
            auto* a = static_cast<Alarm*>(ud);
            a->rang = true;
            pa_threaded_mainloop_signal(a->loop, 0);
        };
        const auto usec = static_cast<pa_usec_t>(std::chrono::microseconds(timeout).count());
        pa_time_event* ev = pa_context_rttime_new(ctx, pa_rtclock_now() + usec, ring, &alarm);
        while (!done() && !alarm.rang && context_good())
            pa_threaded_mainloop_wait(loop);
        if (ev) pa_threaded_mainloop_get_api(loop)->time_free(ev);
        return done();
    }

    // With the lock held: runs one server request to its end. The reply callback sets `finished`.
    Result<> finish(pa_operation* op, const bool& finished, std::string_view what) {
        if (!op) return util::fail("{}: {}", what, last_error());
        const bool ok = wait([&] { return finished || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!finished) pa_operation_cancel(op); // the callback must not touch our stack after this
        pa_operation_unref(op);
        if (!ok && !finished) {
            if (!context_good()) return util::fail("{}: {}", what, last_error());
            return util::fail("{}: the sound server did not answer", what);
        }
        if (!finished) return util::fail("{}: {}", what, last_error());
        return {};
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Result<std::shared_ptr<Connection>> Connection::open(std::string_view client_name,
                                                     std::string_view thread_name) {
    auto impl = std::make_unique<Impl>();
    impl->loop = pa_threaded_mainloop_new();
    if (!impl->loop) return util::fail("cannot connect to the sound server: no main loop");
    pa_threaded_mainloop_set_name(impl->loop, std::string(thread_name).c_str());
    impl->ctx = pa_context_new(pa_threaded_mainloop_get_api(impl->loop), std::string(client_name).c_str());
    if (!impl->ctx) return util::fail("cannot connect to the sound server: no context");
    pa_context_set_state_callback(
        impl->ctx,
        [](pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); },
        impl->loop);
    if (pa_threaded_mainloop_start(impl->loop) < 0)
        return util::fail("cannot connect to the sound server: no thread");
    {
        Lock lock(impl->loop);
        // Never spawn a server: a machine without one should say so.
        if (pa_context_connect(impl->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return util::fail("cannot connect to the sound server: {}", impl->last_error());
        const bool ready = impl->wait([&] { return pa_context_get_state(impl->ctx) == PA_CONTEXT_READY; });
        if (!ready) {
            if (!impl->context_good())
                return util::fail("cannot connect to the sound server: {}", impl->last_error());
            return util::fail("cannot connect to the sound server: it did not answer");
        }
    }
    return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

namespace {
// The state of one list request; `pick` turns an entry into an item or skips it.
template <class Out> struct ListState {
    pa_threaded_mainloop* loop = nullptr;
    std::vector<Out> out;
    bool finished = false;
    bool failed = false;
};

template <class Info, class Out, std::optional<Out> (*Pick)(const Info&)>
void on_list(pa_context*, const Info* i, int eol, void* ud) {
    auto* s = static_cast<ListState<Out>*>(ud);
    if (eol) {
        s->failed = eol < 0;
        s->finished = true;
        pa_threaded_mainloop_signal(s->loop, 0);
        return;
    }
    if (auto v = Pick(*i)) s->out.push_back(std::move(*v));
}

template <class Info> std::optional<Device> pick_device(const Info& i) {
    if constexpr (std::is_same_v<Info, pa_source_info>) {
        // A sink's monitor is what the sink plays, not a microphone.
        if (i.monitor_of_sink != PA_INVALID_INDEX) return std::nullopt;
    }
    if (!i.name || !*i.name) return std::nullopt;
    return Device{i.name, i.description ? i.description : ""};
}

template <class Info> std::optional<ClientStream> pick_stream(const Info& i) {
    return ClientStream{i.index, i.name ? i.name : ""};
}

template <class Out>
Result<std::vector<Out>> collect(Connection::Impl& c, pa_operation* op, ListState<Out>& st,
                                 std::string_view what) {
    if (auto r = c.finish(op, st.finished, what); !r) return std::unexpected(r.error());
    if (st.failed) return util::fail("{}: {}", what, c.last_error());
    return std::move(st.out);
}
} // namespace

Result<std::vector<Device>> Connection::devices(Direction dir) {
    ListState<Device> st;
    st.loop = impl_->loop;
    Lock lock(impl_->loop);
    pa_operation* op =
        dir == Direction::Output
            ? pa_context_get_sink_info_list(impl_->ctx, on_list<pa_sink_info, Device, pick_device>, &st)
            : pa_context_get_source_info_list(impl_->ctx, on_list<pa_source_info, Device, pick_device>, &st);
    return collect(*impl_, op, st, "listing audio devices");
}

Result<std::optional<std::string>> Connection::default_device(Direction dir) {
    struct State {
        pa_threaded_mainloop* loop = nullptr;
        Direction dir = Direction::Output;
        std::optional<std::string> name;
        bool finished = false;
    } st;
    st.loop = impl_->loop;
    st.dir = dir;
    Lock lock(impl_->loop);
    pa_operation* op = pa_context_get_server_info(
        impl_->ctx,
        [](pa_context*, const pa_server_info* i, void* ud) {
            auto* s = static_cast<State*>(ud);
            if (i) {
                const char* n = s->dir == Direction::Output ? i->default_sink_name : i->default_source_name;
                if (n && *n) s->name = n;
            }
            s->finished = true;
            pa_threaded_mainloop_signal(s->loop, 0);
        },
        &st);
    if (auto r = impl_->finish(op, st.finished, "reading the default audio device"); !r)
        return std::unexpected(r.error());
    return std::move(st.name);
}

namespace {
struct InfoState {
    pa_threaded_mainloop* loop = nullptr;
    std::optional<pa_sample_spec> spec;
    std::string monitor;
    bool finished = false;
};

template <class Info> void on_info(pa_context*, const Info* i, int eol, void* ud) {
    auto* s = static_cast<InfoState*>(ud);
    if (eol) {
        s->finished = true;
        pa_threaded_mainloop_signal(s->loop, 0);
        return;
    }
    if (s->spec) return; // only the first answer counts
    s->spec = i->sample_spec;
    if constexpr (std::is_same_v<Info, pa_sink_info>) {
        if (i->monitor_source_name) s->monitor = i->monitor_source_name;
    }
}
} // namespace

Result<StreamConfig> Connection::device_config(Direction dir, const std::string& name) {
    InfoState st;
    st.loop = impl_->loop;
    Lock lock(impl_->loop);
    pa_operation* op =
        dir == Direction::Output
            ? pa_context_get_sink_info_by_name(impl_->ctx, name.c_str(), on_info<pa_sink_info>, &st)
            : pa_context_get_source_info_by_name(impl_->ctx, name.c_str(), on_info<pa_source_info>, &st);
    const auto what = fmt::format("reading the configuration of \"{}\"", name);
    if (auto r = impl_->finish(op, st.finished, what); !r) return std::unexpected(r.error());
    if (!st.spec) return util::fail("{}: {}", what, impl_->last_error());
    return StreamConfig{from_pa(st.spec->format), st.spec->rate, st.spec->channels};
}

Result<std::string> Connection::monitor_of(const std::string& sink) {
    InfoState st;
    st.loop = impl_->loop;
    Lock lock(impl_->loop);
    pa_operation* op = pa_context_get_sink_info_by_name(impl_->ctx, sink.c_str(), on_info<pa_sink_info>, &st);
    const auto what = fmt::format("finding the monitor of \"{}\"", sink);
    if (auto r = impl_->finish(op, st.finished, what); !r) return std::unexpected(r.error());
    if (!st.spec) return util::fail("{}: {}", what, impl_->last_error());
    if (st.monitor.empty()) return util::fail("{}: the sink has no monitor", what);
    return st.monitor;
}

Result<std::vector<ClientStream>> Connection::client_streams(Direction dir) {
    ListState<ClientStream> st;
    st.loop = impl_->loop;
    Lock lock(impl_->loop);
    pa_operation* op = dir == Direction::Output
                           ? pa_context_get_sink_input_info_list(
                                 impl_->ctx, on_list<pa_sink_input_info, ClientStream, pick_stream>, &st)
                           : pa_context_get_source_output_info_list(
                                 impl_->ctx, on_list<pa_source_output_info, ClientStream, pick_stream>, &st);
    return collect(*impl_, op, st, "listing audio streams");
}

// ---- streams ---------------------------------------------------------------------------------

struct Stream::Impl {
    std::shared_ptr<Connection> conn;
    pa_stream* s = nullptr;
    CaptureCallback on_data;
    RenderCallback render;
    ErrorCallback on_error;
    std::size_t frame_bytes = 0;
    bool live = false; // failures while connecting are the opener's result, not an error event
    bool error_reported = false;

    Connection::Impl& c() { return conn->impl(); }

    ~Impl() {
        if (!s) return;
        Lock lock(c().loop);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }

    std::string failure() {
        if (c().context_good() && pa_stream_get_state(s) != PA_STREAM_FAILED) return "the stream ended";
        return c().last_error();
    }

    static void on_state(pa_stream* s, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->live && self->on_error &&
            !self->error_reported) {
            self->error_reported = true;
            self->on_error(self->c().last_error());
        }
        pa_threaded_mainloop_signal(self->c().loop, 0);
    }

    static void on_read(pa_stream* s, size_t, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        for (;;) {
            const void* data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
            self->on_data(Fragment{static_cast<const std::byte*>(data), n});
            pa_stream_drop(s);
        }
    }

    static void on_write(pa_stream* s, size_t nbytes, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        while (nbytes >= self->frame_bytes) {
            void* data = nullptr;
            size_t n = nbytes;
            if (pa_stream_begin_write(s, &data, &n) < 0 || !data || n == 0) return;
            n -= n % self->frame_bytes;
            if (n == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            self->render(std::span<std::byte>(static_cast<std::byte*>(data), n));
            if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            nbytes -= std::min(nbytes, n);
        }
    }
};

Stream::Stream(std::unique_ptr<Impl> impl, std::string device)
    : impl_(std::move(impl)), device_(std::move(device)) {}
Stream::~Stream() = default;

namespace {
enum class Kind { Record, RecordPolled, Playback };
} // namespace

Result<std::unique_ptr<Stream>> Stream::open(std::shared_ptr<Connection> conn, const std::string& device,
                                             const StreamOptions& opts, int kind_code,
                                             CaptureCallback on_data, RenderCallback render,
                                             ErrorCallback on_error) {
    const auto kind = static_cast<Kind>(kind_code);
    auto pf = to_pa(opts.config.format);
    if (!pf) return util::fail("unsupported sample format");
    if (opts.config.rate == 0) return util::fail("invalid sample rate");
    if (opts.config.channels == 0) return util::fail("invalid channel count");
    if (opts.config.channels > PA_CHANNELS_MAX) return util::fail("invalid channel count");
    pa_sample_spec ss{*pf, opts.config.rate, static_cast<uint8_t>(opts.config.channels)};
    if (!pa_sample_spec_valid(&ss)) return util::fail("invalid stream configuration");
    pa_channel_map map;
    pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);

    // Declared before the lock, so that a failed stream is torn down after the lock is released.
    auto impl = std::make_unique<Impl>();
    impl->conn = std::move(conn);
    impl->frame_bytes = pa_frame_size(&ss);
    impl->on_data = std::move(on_data);
    impl->render = std::move(render);
    impl->on_error = std::move(on_error);
    auto& c = impl->c();

    Lock lock(c.loop);
    impl->s = pa_stream_new(c.ctx, opts.stream_name.c_str(), &ss, &map);
    if (!impl->s) return util::fail("cannot create the stream: {}", c.last_error());
    pa_stream_set_state_callback(impl->s, &Impl::on_state, impl.get());

    pa_buffer_attr attr;
    attr.maxlength = attr_bytes(opts.buffering.max_length, ss);
    attr.tlength = attr_bytes(opts.buffering.target, ss);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = attr_bytes(opts.buffering.min_request, ss);
    attr.fragsize = attr_bytes(opts.buffering.fragment, ss);
    // Without ADJUST_LATENCY the server's defaults buffer about two seconds.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (opts.dont_move) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);

    int rc = 0;
    if (kind == Kind::Playback) {
        pa_stream_set_write_callback(impl->s, &Impl::on_write, impl.get());
        rc = pa_stream_connect_playback(impl->s, device.c_str(), &attr, flags, nullptr, nullptr);
    } else {
        if (kind == Kind::Record) pa_stream_set_read_callback(impl->s, &Impl::on_read, impl.get());
        rc = pa_stream_connect_record(impl->s, device.c_str(), &attr, flags);
    }
    if (rc < 0) return util::fail("cannot open \"{}\": {}", device, c.last_error());
    pa_stream* s = impl->s;
    const bool settled = c.wait([&] {
        auto st = pa_stream_get_state(s);
        return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
    });
    if (!settled || pa_stream_get_state(s) != PA_STREAM_READY) {
        if (settled || !c.context_good()) return util::fail("cannot open \"{}\": {}", device, c.last_error());
        return util::fail("cannot open \"{}\": the sound server did not answer", device);
    }
    impl->live = true;
    const char* dn = pa_stream_get_device_name(s);
    std::string actual = dn ? dn : device;
    return std::unique_ptr<Stream>(new Stream(std::move(impl), std::move(actual)));
}

Result<std::unique_ptr<Stream>> Stream::record(std::shared_ptr<Connection> conn, const std::string& source,
                                               StreamOptions opts, CaptureCallback on_data,
                                               ErrorCallback on_error) {
    return open(std::move(conn), source, opts, static_cast<int>(Kind::Record), std::move(on_data), {},
                std::move(on_error));
}

Result<std::unique_ptr<Stream>> Stream::record_polled(std::shared_ptr<Connection> conn,
                                                      const std::string& source, StreamOptions opts) {
    return open(std::move(conn), source, opts, static_cast<int>(Kind::RecordPolled), {}, {}, {});
}

Result<std::unique_ptr<Stream>> Stream::playback(std::shared_ptr<Connection> conn, const std::string& sink,
                                                 StreamOptions opts, RenderCallback render,
                                                 ErrorCallback on_error) {
    return open(std::move(conn), sink, opts, static_cast<int>(Kind::Playback), {}, std::move(render),
                std::move(on_error));
}

Result<> Stream::start() {
    struct State {
        pa_threaded_mainloop* loop = nullptr;
        bool finished = false;
        bool ok = false;
    } st;
    st.loop = impl_->c().loop;
    Lock lock(impl_->c().loop);
    pa_operation* op = pa_stream_cork(
        impl_->s, 0,
        [](pa_stream*, int success, void* ud) {
            auto* s = static_cast<State*>(ud);
            s->ok = success != 0;
            s->finished = true;
            pa_threaded_mainloop_signal(s->loop, 0);
        },
        &st);
    if (auto r = impl_->c().finish(op, st.finished, "starting the stream"); !r) return r;
    if (!st.ok) return util::fail("starting the stream: {}", impl_->c().last_error());
    return {};
}

Result<std::size_t> Stream::readable_bytes() {
    Lock lock(impl_->c().loop);
    if (pa_stream_get_state(impl_->s) != PA_STREAM_READY) return util::fail(impl_->failure());
    const size_t n = pa_stream_readable_size(impl_->s);
    if (n == static_cast<size_t>(-1)) return util::fail(impl_->c().last_error());
    return n;
}

Result<> Stream::read(const std::function<void(Fragment)>& fn) {
    Lock lock(impl_->c().loop);
    if (pa_stream_get_state(impl_->s) != PA_STREAM_READY) return util::fail(impl_->failure());
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(impl_->s, &data, &n) < 0) return util::fail(impl_->c().last_error());
    if (n == 0) return {}; // nothing buffered: there is nothing to drop either
    fn(Fragment{static_cast<const std::byte*>(data), n});
    if (pa_stream_drop(impl_->s) < 0) return util::fail(impl_->c().last_error());
    return {};
}

} // namespace platform::pulse
