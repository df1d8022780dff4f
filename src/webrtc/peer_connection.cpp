#include "webrtc/peer_connection.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include "util/runtime.hpp"
#include "webrtc/fingerprint.hpp"
#include "webrtc/impl/channel.hpp"
#include "webrtc/impl/glue.hpp"
#include "webrtc/pacer.hpp"
#include "webrtc/rtcp.hpp"
#include "webrtc/sdp_check.hpp"
#include "webrtc/stack.hpp"
#include "webrtc/watchdog.hpp"

namespace asio = boost::asio;

namespace webrtc {

using detail::GRef;
using detail::StructurePtr;

namespace {

// A peer has a few candidates per network interface; each one the stack keeps and checks, so a peer
// that sends without end is refused rather than kept.
constexpr std::size_t MAX_REMOTE_CANDIDATES = 256;
constexpr auto WATCH_TICK = std::chrono::milliseconds(100);

// --- GstPromise as an awaitable -----------------------------------------------------------------

template <class Handler> struct PromiseBox {
    Handler handler;
    bool done = false; // the change function and the destroy notify never run at the same time
};

template <class Box> void complete(Box* box, Result<StructurePtr> r) {
    if (box->done) return;
    box->done = true;
    auto ex = asio::get_associated_executor(box->handler);
    asio::post(ex, [h = std::move(box->handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
}

template <class Box> void promise_changed(GstPromise* p, gpointer ud) {
    auto* box = static_cast<Box*>(ud);
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) {
        complete(box, util::fail("operation interrupted"));
        return;
    }
    const GstStructure* reply = gst_promise_get_reply(p);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* err = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
        detail::ErrorPtr e(err);
        complete(box, util::fail(e ? e->message : "operation failed"));
        return;
    }
    complete(box, StructurePtr(reply ? gst_structure_copy(reply) : nullptr));
}

template <class Box> void promise_freed(gpointer ud) {
    auto* box = static_cast<Box*>(ud);
    complete(box, util::fail("operation dropped"));
    delete box;
}

// Runs `issue(promise)` and resumes with the promise's reply (or its error) on the caller's executor.
// Plain functions returning the operation, not coroutines: arguments travel into the initiation.
template <class Issue> auto await_promise(Issue issue) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<StructurePtr>)>(
        [](auto handler, Issue issue) {
            using Box = PromiseBox<decltype(handler)>;
            auto* box = new Box{std::move(handler)};
            GstPromise* p = gst_promise_new_with_change_func(&promise_changed<Box>, box, &promise_freed<Box>);
            issue(p);
            gst_promise_unref(p);
        },
        asio::use_awaitable, std::move(issue));
}

// Runs fn on a thread of its own (state changes may block for a while) and resumes afterwards.
template <class Fn> auto run_on_thread(Fn fn) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [](auto handler, Fn fn) {
            auto job = [fn = std::optional<Fn>(std::move(fn)), h = std::move(handler)]() mutable {
                (*fn)();
                // What it holds goes first: a last reference released after the resumption would
                // finalise stack objects here while their owner tears them down elsewhere.
                fn.reset();
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, std::move(h));
            };
            util::spawn_outside("a peer connection's state change", std::move(job));
        },
        asio::use_awaitable, std::move(fn));
}

ConnectionState map_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnectionState::Closed;
    }
    return ConnectionState::New;
}

GstWebRTCSDPType map_type(SdpType t) {
    switch (t) {
    case SdpType::Offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::Answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Pranswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    }
    return GST_WEBRTC_SDP_TYPE_OFFER;
}

Result<detail::DescPtr> to_gst(const SessionDescription& d) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
        if (msg) gst_sdp_message_free(msg);
        return util::fail("unparsable session description");
    }
    return detail::DescPtr(gst_webrtc_session_description_new(map_type(d.type), msg));
}

SessionDescription from_gst(const GstWebRTCSessionDescription* d, SdpType type) {
    return SessionDescription{type, detail::take_string(gst_sdp_message_as_text(d->sdp))};
}

// Holds each packet on the payloader's streaming thread until the pacer lets it go.
GstPadProbeReturn pace_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* pacer = static_cast<BytePacer*>(data);
    if (GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info)) {
        const auto wait = pacer->before_send(gst_buffer_get_size(buf), BytePacer::Clock::now());
        if (wait > BytePacer::Clock::duration::zero()) std::this_thread::sleep_for(wait);
    }
    return GST_PAD_PROBE_OK;
}

bool has_property(gpointer obj, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

// The codec table as codec-preferences caps: one structure per entry.
GstCaps* codec_caps(const std::vector<CodecEntry>& codecs, const std::vector<std::pair<int, std::string>>& exts) {
    GstCaps* caps = gst_caps_new_empty();
    for (const auto& c : codecs) {
        GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                            G_TYPE_STRING, c.encoding.c_str(), "payload", G_TYPE_INT,
                                            c.payload_type, "clock-rate", G_TYPE_INT, c.clock_rate, nullptr);
        for (const auto& [k, v] : c.fmtp) gst_structure_set(s, k.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
        for (const auto& fb : c.rtcp_fb) {
            std::string field = "rtcp-fb-" + fb;
            for (auto& ch : field)
                if (ch == ' ') ch = '-';
            gst_structure_set(s, field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
        }
        for (const auto& [id, uri] : exts)
            gst_structure_set(s, ("extmap-" + std::to_string(id)).c_str(), G_TYPE_STRING, uri.c_str(), nullptr);
        gst_caps_append_structure(caps, s);
    }
    return caps;
}

bool contains_idr(std::span<const std::uint8_t> au) {
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            if ((au[i + 3] & 0x1f) == 5) return true;
            i += 2;
        }
    }
    return false;
}

} // namespace

// --- the connection's body ----------------------------------------------------------------------

namespace {

GstPadProbeReturn drop_packet(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// Calls fn on each sink pad of every element of the pipeline made by `factory`.
void for_each_sink_pad(GstElement* pipe, const char* factory, GstElementForeachPadFunc fn) {
    GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipe), factory);
    if (!it) return;
    const auto each = [](const GValue* element, gpointer f) {
        gst_element_foreach_sink_pad(GST_ELEMENT(g_value_get_object(element)),
                                     *static_cast<GstElementForeachPadFunc*>(f), nullptr);
    };
    // An element may be taken twice after a resync: both uses below bear that.
    while (gst_iterator_foreach(it, each, &fn) == GST_ITERATOR_RESYNC) gst_iterator_resync(it);
    gst_iterator_free(it);
}

// Two faults of the SCTP elements as the pipeline stops:
// - The decoder makes a pad for a stream when the stream's first packet or its reset comes in, and
//   removes every pad as it stops. A packet of the peer's that came in meanwhile (its answers to our
//   closes, late on a busy machine) made a pad that the stop freed while the stack still announced
//   it: a crash. So nothing of the peer's reaches the decoder once the stop has begun.
// - The encoder's input waits, for ever, for room at a peer that takes nothing more, and its stop
//   waits for that input: a hang. A flush ends the wait.
void stop_pipeline(GstElement* pipe) {
    for_each_sink_pad(pipe, "sctpdec", [](GstElement*, GstPad* sink, gpointer) -> gboolean {
        gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          drop_packet, nullptr, nullptr);
        // A packet already past the probe is handled under the pad's stream lock.
        GST_PAD_STREAM_LOCK(sink);
        GST_PAD_STREAM_UNLOCK(sink);
        return TRUE;
    });
    for_each_sink_pad(pipe, "sctpenc", [](GstElement*, GstPad* sink, gpointer) -> gboolean {
        gst_pad_send_event(sink, gst_event_new_flush_start());
        return TRUE;
    });
    gst_element_set_state(pipe, GST_STATE_NULL);
}

} // namespace

// Every stack object of one connection. Released together, off any stack thread: a pipeline must not
// be stopped or finalised from one of its own threads.
struct GstObjects {
    GRef<GstElement> pipeline, wb, rtp_queue, rtp_sink, appsrc;
    GRef<GObject> rtp_session;
    ~GstObjects() {
        if (pipeline) stop_pipeline(pipeline.get());
    }
};

// The last owner may be one of the stack's own threads.
void release_off_stack(std::unique_ptr<GstObjects> gst) {
    auto* raw = gst.release();
    try {
        util::spawn_outside("a peer connection's teardown", [raw] { delete raw; });
    } catch (const std::system_error&) {
        delete raw; // no thread to be had: better here than never
    }
}

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
    struct ChannelEntry {
        std::shared_ptr<DataChannel> dc;
        std::shared_ptr<DataChannel::Impl> impl;
    };
    Impl(asio::any_io_executor e, Config c) : ex(e), strand(asio::make_strand(e)), cfg(std::move(c)) {
        gst = std::make_unique<GstObjects>();
    }
    ~Impl() {
        for (auto id : wb_signals) g_signal_handler_disconnect(gst->wb.get(), id);
        if (rtcp_signal && gst->rtp_session) g_signal_handler_disconnect(gst->rtp_session.get(), rtcp_signal);
        release_off_stack(std::move(gst));
    }

    Result<> build();
    template <class F> void post(F&& f) {
        asio::post(strand, [w = weak_from_this(), f = std::forward<F>(f)]() mutable {
            if (auto self = w.lock()) f(*self);
        });
    }
    // Copies the handler under the lock and calls it outside, so a handler may replace itself.
    template <class Fn, class... A> void call(std::function<Fn> Impl::*slot, A&&... args) {
        std::function<Fn> fn;
        {
            std::lock_guard lk(mu);
            fn = this->*slot;
        }
        if (fn) fn(std::forward<A>(args)...);
    }
    // Strand only.
    void report(ConnectionState s);
    void on_stack_state(ConnectionState s);
    void check_certificate();
    void distribute_latency();
    void refuse_peer(const std::string& why);
    void on_channel_closed(bool local);
    void start_ticking();
    void schedule_tick();
    // Any thread.
    void hook_rtp_session();
    std::shared_ptr<DataChannel> adopt_channel(GstWebRTCDataChannel* ch);
    std::optional<std::string> remote_certificate();
    void shutdown_detached();
    asio::awaitable<void> close();
    std::vector<ChannelEntry> take_channels(bool clear_handlers);
    SilenceWatchdog& dog(Watch w) { return w == Watch::Rtcp ? rtcp_dog : rtp_dog; }

    asio::any_io_executor ex;
    asio::strand<asio::any_io_executor> strand;
    Config cfg;
    std::unique_ptr<GstObjects> gst;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::vector<gulong> wb_signals;
    gulong rtcp_signal = 0;

    std::mutex mu;
    std::function<void(IceCandidate)> cand_fn;
    std::function<void(ConnectionState)> state_fn;
    std::function<void(std::shared_ptr<DataChannel>)> dc_fn;
    std::function<void(RtpPacket)> rtp_fn;
    std::function<void()> track_fn;
    std::function<void(RtcpEvent)> rtcp_fn;
    bool track_announced = false; // under mu
    std::vector<ChannelEntry> channels;
    bool remote_set = false;
    std::vector<std::pair<unsigned, std::string>> early_candidates;
    std::size_t remote_candidates = 0; // under mu
    std::optional<Fingerprint> expected_fp;
    std::optional<Fingerprint> admitted_fp;
    NegotiationState negotiation;
    bool has_track = false;

    std::atomic<ConnectionState> reported{ConnectionState::New};
    std::atomic<bool> admitted{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> rtp_linked{false};
    std::atomic<std::size_t> rtp_backlog{0};   // packets handed to the strand, not yet handled
    std::atomic<std::size_t> peer_channels{0}; // channels the peer opened
    std::atomic<bool> rtcp_hooked{false};
    bool remote_closed_channel = false; // strand only
    SilenceWatchdog rtcp_dog, rtp_dog;
    std::optional<asio::steady_timer> tick; // strand only
    bool ticking = false;                   // strand only
    int cert_attempts = 0;                  // strand only
    bool latency_pending = false;           // strand only
    bool send_path_up = false;              // strand only
};

namespace {

using PcImpl = PeerConnection::Impl;

void sig_candidate(GstElement*, guint mline, gchar* cand, gpointer ud) {
    auto self = detail::lock<PcImpl>(ud);
    if (!self || !cand) return;
    self->post([c = IceCandidate{mline, cand}](PcImpl& s) { s.call(&PcImpl::cand_fn, c); });
}

void sig_state(GstElement* wb, GParamSpec*, gpointer ud) {
    auto self = detail::lock<PcImpl>(ud);
    if (!self) return;
    GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(wb, "connection-state", &st, nullptr);
    self->post([s = map_state(st)](PcImpl& pc) { pc.on_stack_state(s); });
}

void sig_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer ud) {
    auto self = detail::lock<PcImpl>(ud);
    if (!self || !ch || self->closing) return;
    gchar* raw_label = nullptr;
    g_object_get(ch, "label", &raw_label, nullptr);
    const std::string label = detail::take_string(raw_label);
    const auto& allowed = self->cfg.peer_channel_labels;
    const bool known = !allowed || std::find(allowed->begin(), allowed->end(), label) != allowed->end();
    if (!known || self->peer_channels.fetch_add(1) >= self->cfg.max_peer_channels) {
        detail::log()->debug("data channel {} of the peer closed: {}", label,
                             known ? "too many channels" : "unknown label");
        // Closed off the stack's thread, which is inside its own announcement now.
        self->post([c = GRef<GstWebRTCDataChannel>::take_ref(ch)](PcImpl&) {
            gst_webrtc_data_channel_close(c.get());
        });
        return;
    }
    self->adopt_channel(ch);
}

void sig_pad_added(GstElement*, GstPad* pad, gpointer ud) {
    auto self = detail::lock<PcImpl>(ud);
    if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    if (self->rtp_linked.exchange(true)) {
        detail::log()->warn("second remote media stream ignored");
        return;
    }
    GRef<GstPad> sink = GRef<GstPad>::adopt(gst_element_get_static_pad(self->gst->rtp_queue.get(), "sink"));
    if (gst_pad_link(pad, sink.get()) != GST_PAD_LINK_OK) detail::log()->warn("remote media stream could not be linked");
}

void sig_rtcp(GObject*, GstBuffer* buf, gpointer ud) {
    auto self = detail::lock<PcImpl>(ud);
    if (!self || !buf) return;
    self->rtcp_dog.feed(SilenceWatchdog::Clock::now());
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    RtcpEvent ev = parse_rtcp(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buf, &map);
    self->post([ev = std::move(ev)](PcImpl& s) { s.call(&PcImpl::rtcp_fn, ev); });
}

// Packets the strand may owe its RTP handler. A sender faster than the handler would otherwise queue
// handlers without bound (and a stop would wait for all of them); a packet dropped here is a loss the
// receiver recovers from like any other.
constexpr std::size_t RTP_BACKLOG_LIMIT = 2048;

void emit_rtp(PcImpl& self, GstBuffer* buf) {
    if (self.rtp_backlog.load(std::memory_order_relaxed) >= RTP_BACKLOG_LIMIT) return;
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return;
    RtpPacket pkt;
    pkt.seq = gst_rtp_buffer_get_seq(&rtp);
    pkt.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    pkt.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    pkt.payload_type = gst_rtp_buffer_get_payload_type(&rtp);
    pkt.marker = gst_rtp_buffer_get_marker(&rtp);
    pkt.extension = gst_rtp_buffer_get_extension(&rtp);
    auto* data = static_cast<const char*>(gst_rtp_buffer_get_payload(&rtp));
    pkt.payload.assign(data, gst_rtp_buffer_get_payload_len(&rtp));
    gst_rtp_buffer_unmap(&rtp);
    self.rtp_backlog.fetch_add(1, std::memory_order_relaxed);
    self.post([pkt = std::move(pkt)](PcImpl& s) mutable {
        s.rtp_backlog.fetch_sub(1, std::memory_order_relaxed);
        s.call(&PcImpl::rtp_fn, std::move(pkt));
    });
}

GstFlowReturn sig_new_sample(GstAppSink* sink, gpointer ud) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    if (auto self = detail::lock<PcImpl>(ud)) {
        self->rtp_dog.feed(SilenceWatchdog::Clock::now());
        if (GstBufferList* list = gst_sample_get_buffer_list(sample)) {
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) emit_rtp(*self, gst_buffer_list_get(list, i));
        } else if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
            emit_rtp(*self, buf);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstBusSyncReply bus_message(GstBus*, GstMessage* msg, gpointer ud) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_LATENCY) {
        if (auto self = detail::lock<PcImpl>(ud))
            self->post([](PcImpl& s) {
                s.latency_pending = true;
                s.distribute_latency();
            });
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        detail::ErrorPtr e(err);
        std::string text = redact_credentials(e ? e->message : "unknown error");
        detail::log()->warn("media stack error: {}", text);
        if (auto self = detail::lock<PcImpl>(ud))
            self->post([](PcImpl& s) {
                if (!s.closing) s.report(ConnectionState::Failed);
            });
    }
    // A dropped message is the handler's to release: each holds its source element, so one kept
    // keeps the whole pipeline, its ICE thread and its sockets.
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

} // namespace

Result<> PcImpl::build() {
    GstElement* pipe = gst_pipeline_new(nullptr);
    gst->pipeline = GRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(pipe)));
    GstElement* wb = gst_element_factory_make("webrtcbin", nullptr);
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!wb || !queue || !sink) return util::fail("could not create the WebRTC elements");
    gst->wb = GRef<GstElement>::take_ref(wb);
    gst->rtp_queue = GRef<GstElement>::take_ref(queue);
    gst->rtp_sink = GRef<GstElement>::take_ref(sink);
    gst_bin_add_many(GST_BIN(gst->pipeline.get()), wb, queue, sink, nullptr);

    // Every candidate is signalled on m-line 0, which only works when everything is bundled.
    g_object_set(wb, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0u, nullptr);
    if (cfg.relay_only) g_object_set(wb, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    if (cfg.stun_server) g_object_set(wb, "stun-server", cfg.stun_server->c_str(), nullptr);
    for (const auto& turn : cfg.turn_servers) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(wb, "add-turn-server", turn.c_str(), &ok);
        // The URI holds the credentials: never put it into an error or a log line.
        if (!ok) return util::fail("TURN server URL refused by the stack");
    }

    GstWebRTCICE* ice = nullptr;
    g_object_get(wb, "ice-agent", &ice, nullptr);
    if (!ice) return util::fail("webrtcbin has no ICE agent");
    GRef<GObject> ice_ref = GRef<GObject>::adopt(G_OBJECT(ice));
    for (const auto& addr : cfg.local_addresses) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", addr.c_str(), &ok);
        if (!ok) return util::fail("local address {} refused by the ICE agent", addr);
    }
    if (has_property(ice, "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // UPnP would send discovery traffic onto the local network; the keep-alive checks are
            // what lets a vanished peer end in Failed at all.
            if (has_property(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
            if (has_property(agent, "keepalive-conncheck")) g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            g_object_unref(agent);
        }
    }

    GstCaps* rtp_caps = gst_caps_new_empty_simple("application/x-rtp");
    g_object_set(sink, "caps", rtp_caps, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
    gst_caps_unref(rtp_caps);
    GstAppSinkCallbacks cbs{};
    cbs.new_sample = sig_new_sample;
    gst_app_sink_set_callbacks(
        GST_APP_SINK(sink), &cbs, new std::weak_ptr<PcImpl>(weak_from_this()),
        [](gpointer d) { delete static_cast<std::weak_ptr<PcImpl>*>(d); });
    if (!gst_element_link(queue, sink)) return util::fail("could not link the RTP reader");

    std::weak_ptr<PcImpl> w = weak_from_this();
    wb_signals.push_back(detail::connect_weak(wb, "on-ice-candidate", G_CALLBACK(sig_candidate), w));
    wb_signals.push_back(detail::connect_weak(wb, "notify::connection-state", G_CALLBACK(sig_state), w));
    wb_signals.push_back(detail::connect_weak(wb, "on-data-channel", G_CALLBACK(sig_data_channel), w));
    wb_signals.push_back(detail::connect_weak(wb, "pad-added", G_CALLBACK(sig_pad_added), w));

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(gst->pipeline.get()));
    gst_bus_set_sync_handler(bus, bus_message, new std::weak_ptr<PcImpl>(w),
                             [](gpointer d) { delete static_cast<std::weak_ptr<PcImpl>*>(d); });
    gst_object_unref(bus);

    if (gst_element_set_state(gst->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return util::fail("could not start the WebRTC pipeline");
    return {};
}

std::shared_ptr<DataChannel> PcImpl::adopt_channel(GstWebRTCDataChannel* raw) {
    auto impl = std::make_shared<DataChannel::Impl>(ex, GRef<GstWebRTCDataChannel>::take_ref(raw), gate);
    std::weak_ptr<PcImpl> w = weak_from_this();
    impl->closed_hook = [w](bool local) {
        if (auto self = w.lock()) self->post([local](PcImpl& s) { s.on_channel_closed(local); });
    };
    auto dc = std::make_shared<DataChannel>(impl);
    {
        std::lock_guard lk(mu);
        channels.push_back({dc, impl});
    }
    gate->add(impl);
    // The announcement goes first on the channel's strand, so its handlers are in place before any
    // of its events run.
    asio::post(impl->strand, [w, dc] {
        if (auto self = w.lock()) self->call(&PcImpl::dc_fn, dc);
    });
    impl->attach();
    if (impl->stack_open()) impl->deliver({DataChannel::Impl::Kind::Open, {}});
    return dc;
}

void PcImpl::report(ConnectionState s) {
    if (reported.load() == s) return;
    if (reported.load() == ConnectionState::Closed) return;
    reported = s;
    detail::log()->debug("connection state {}", to_string(s));
    call(&PcImpl::state_fn, s);
}

// The stack builds its send path after the pipeline started and leaves handing out the new latency
// to the application: until that happens the RTP session cannot place any packet in running time
// and warns for each. Before the connection is up the encryption stage is stopped and the latency
// would not get through, so a request from then waits for the connection.
void PcImpl::distribute_latency() {
    if (!latency_pending || !send_path_up || closing) return;
    latency_pending = false;
    gst_bin_recalculate_latency(GST_BIN(gst->pipeline.get()));
}

void PcImpl::on_stack_state(ConnectionState s) {
    if (closing) return;
    if (s == ConnectionState::Connected) {
        send_path_up = true;
        distribute_latency();
    }
    if (s == ConnectionState::Connected && !admitted) {
        cert_attempts = 0;
        check_certificate();
        return;
    }
    report(s);
}

std::optional<std::string> PcImpl::remote_certificate() {
    GRef<GObject> dtls;
    GObject* sctp = nullptr;
    g_object_get(gst->wb.get(), "sctp-transport", &sctp, nullptr);
    if (sctp) {
        GObject* t = nullptr;
        g_object_get(sctp, "transport", &t, nullptr);
        dtls = GRef<GObject>::adopt(t);
        g_object_unref(sctp);
    }
    if (!dtls) {
        GstWebRTCRTPTransceiver* tr = nullptr;
        g_signal_emit_by_name(gst->wb.get(), "get-transceiver", 0, &tr);
        if (tr) {
            GObject* sender = nullptr;
            g_object_get(tr, "sender", &sender, nullptr);
            if (sender) {
                GObject* t = nullptr;
                g_object_get(sender, "transport", &t, nullptr);
                dtls = GRef<GObject>::adopt(t);
                g_object_unref(sender);
            }
            g_object_unref(tr);
        }
    }
    if (!dtls) return std::nullopt;
    gchar* pem = nullptr;
    g_object_get(dtls.get(), "remote-certificate", &pem, nullptr);
    if (!pem) return std::nullopt;
    return detail::take_string(pem);
}

void PcImpl::check_certificate() {
    if (closing || admitted) return;
    // Read off the stack's thread: property reads from its callbacks can stop it.
    auto pem = remote_certificate();
    if (!pem) {
        if (++cert_attempts > 40) return refuse_peer("the peer presented no DTLS certificate");
        auto t = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(25));
        t->async_wait([w = weak_from_this(), t](boost::system::error_code ec) {
            if (auto self = w.lock(); self && !ec) self->check_certificate();
        });
        return;
    }
    std::optional<Fingerprint> expected;
    {
        std::lock_guard lk(mu);
        expected = expected_fp;
    }
    if (!expected) return refuse_peer("the remote description carries no DTLS fingerprint");
    auto actual = certificate_fingerprint(*pem, expected->algorithm);
    if (!actual) return refuse_peer(actual.error().message());
    if (*actual != *expected) return refuse_peer("the peer's DTLS certificate does not match its fingerprint");
    {
        std::lock_guard lk(mu);
        admitted_fp = actual.value();
    }
    admitted = true;
    gate->open();
    report(ConnectionState::Connected);
}

void PcImpl::refuse_peer(const std::string& why) {
    detail::log()->warn("closing connection: {}", why);
    gate->refuse();
    report(ConnectionState::Failed);
    asio::co_spawn(ex, close(), asio::detached);
}

void PcImpl::on_channel_closed(bool local) {
    if (closing) return;
    if (!local) remote_closed_channel = true;
    if (!remote_closed_channel) return;
    // The stack never reports the end of a connection; a peer that closed every channel has left.
    {
        std::lock_guard lk(mu);
        for (auto& c : channels)
            if (!c.impl->close_seen) return;
    }
    detail::log()->debug("the peer closed every data channel");
    report(ConnectionState::Closed);
}

void PcImpl::start_ticking() {
    if (ticking || closing) return;
    ticking = true;
    tick.emplace(strand);
    schedule_tick();
}

void PcImpl::schedule_tick() {
    tick->expires_after(WATCH_TICK);
    tick->async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto self = w.lock();
        if (!self) return;
        if (ec || self->closing) {
            self->ticking = false;
            return;
        }
        auto now = SilenceWatchdog::Clock::now();
        if (self->rtcp_dog.check(now)) {
            detail::log()->warn("no RTCP from the peer: connection failed");
            self->report(ConnectionState::Failed);
        }
        if (self->rtp_dog.check(now)) {
            detail::log()->warn("no RTP from the peer: connection failed");
            self->report(ConnectionState::Failed);
        }
        if (self->rtcp_dog.armed() || self->rtp_dog.armed()) self->schedule_tick();
        else self->ticking = false;
    });
}

void PcImpl::hook_rtp_session() {
    if (rtcp_hooked) return;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(gst->wb.get()), "rtpbin");
    if (!rtpbin) return;
    GObject* sess = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &sess);
    gst_object_unref(rtpbin);
    if (!sess) return;
    if (rtcp_hooked.exchange(true)) {
        g_object_unref(sess);
        return;
    }
    // Receiver reports every 0.5-1.5 s instead of 2.5-7.5 s: the sender adapts its bitrate on them.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.rtcp_interval).count();
    g_object_set(sess, "rtcp-min-interval", static_cast<guint64>(ns), nullptr);
    rtcp_signal = detail::connect_weak(sess, "on-receiving-rtcp", G_CALLBACK(sig_rtcp), weak_from_this());
    gst->rtp_session = GRef<GObject>::adopt(sess);
}

std::vector<PcImpl::ChannelEntry> PcImpl::take_channels(bool clear_handlers) {
    std::lock_guard lk(mu);
    if (clear_handlers) {
        cand_fn = nullptr;
        state_fn = nullptr;
        dc_fn = nullptr;
        rtp_fn = nullptr;
        track_fn = nullptr;
        rtcp_fn = nullptr;
        for (auto& c : channels) c.impl->clear_handlers();
        // Handlers that captured a channel or the connection no longer keep them alive.
        return std::exchange(channels, {});
    }
    return channels;
}

namespace {

// True while a channel that opened has not yet seen its close: the peer's answer to ours is under way.
bool closes_pending(const std::vector<PcImpl::ChannelEntry>& list) {
    return std::ranges::any_of(list, [](const auto& c) { return c.impl->open_seen && !c.impl->close_seen; });
}

} // namespace

asio::awaitable<void> PcImpl::close() {
    auto self = shared_from_this();
    if (closing.exchange(true)) co_return;
    rtcp_dog.disarm();
    rtp_dog.disarm();
    auto list = take_channels(false);
    // Closing the channels is the only end the peer sees; give the closes a moment to go out.
    for (auto& c : list) c.dc->close();
    constexpr auto step = std::chrono::milliseconds(10);
    for (auto i = cfg.close_answer_wait / step; i > 0 && closes_pending(list); --i) {
        asio::steady_timer t(ex, step);
        co_await t.async_wait(asio::use_awaitable);
    }
    // Held by `gst` for as long as `self` is. No counted reference goes into the awaited call: one
    // copied into its closure was released twice (GCC 12), which finalised the pipeline under its owner.
    GstElement* pipe = gst->pipeline.get();
    co_await run_on_thread([pipe] { stop_pipeline(pipe); });
    // The stack never reports Closed itself.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            asio::post(strand, [this, h = std::move(handler)]() mutable {
                if (tick) tick->cancel();
                if (reported.exchange(ConnectionState::Closed) != ConnectionState::Closed)
                    call(&PcImpl::state_fn, ConnectionState::Closed);
                auto ex2 = asio::get_associated_executor(h);
                asio::post(ex2, std::move(h));
            });
        },
        asio::use_awaitable);
    take_channels(true);
}

void PcImpl::shutdown_detached() {
    if (closing.exchange(true)) return;
    auto list = take_channels(true);
    for (auto& c : list) c.dc->close();
    GRef<GstElement> pipe = gst->pipeline;
    try {
        util::spawn_outside("a peer connection's detached close", [pipe, list = std::move(list)]() mutable {
            // Stopping the pipeline releases the channels' encoder pads. A stream reset from the peer,
            // its answer to our closes, that arrives meanwhile flushes a pad being released, and the
            // stack then reads freed memory (a division by zero at exit, on a busy machine). So the
            // pipeline stops once the peer has answered, or after two seconds when it does not.
            for (int i = 0; i < 200 && closes_pending(list); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stop_pipeline(pipe.get());
            list.clear();
            pipe = {};
        });
    } catch (const std::system_error&) {
        stop_pipeline(pipe.get());
    }
}

// --- public face --------------------------------------------------------------------------------

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(asio::any_io_executor ex, Config cfg) {
    if (auto r = init_stack(); !r) return std::unexpected(r.error());
    auto impl = std::make_shared<Impl>(std::move(ex), std::move(cfg));
    if (auto r = impl->build(); !r) {
        impl->closing = true;
        return std::unexpected(r.error());
    }
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { impl_->shutdown_detached(); }

namespace {
asio::awaitable<Result<SessionDescription>> make_description(std::shared_ptr<PcImpl> self, SdpType type) {
    if (self->closing) co_return util::fail("peer connection closed");
    GstElement* wb = self->gst->wb.get();
    const char* action = type == SdpType::Offer ? "create-offer" : "create-answer";
    const char* field = type == SdpType::Offer ? "offer" : "answer";
    auto reply = co_await await_promise([wb, action](GstPromise* p) { g_signal_emit_by_name(wb, action, nullptr, p); });
    if (!reply) co_return std::unexpected(reply.error());
    GstWebRTCSessionDescription* desc = nullptr;
    if (!*reply || !gst_structure_get(reply->get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
        !desc)
        co_return util::fail("the stack made no {}", field);
    detail::DescPtr owned(desc);
    co_return from_gst(desc, type);
}
} // namespace

asio::awaitable<Result<SessionDescription>> PeerConnection::create_offer() {
    return make_description(impl_, SdpType::Offer);
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_answer() {
    return make_description(impl_, SdpType::Answer);
}

namespace {
asio::awaitable<Result<>> apply_description(std::shared_ptr<PcImpl> self, SessionDescription d, const char* action) {
    if (self->closing) co_return util::fail("peer connection closed");
    auto desc = to_gst(d);
    if (!desc) co_return std::unexpected(desc.error());
    GstElement* wb = self->gst->wb.get();
    GstWebRTCSessionDescription* raw = desc->get();
    auto reply =
        co_await await_promise([wb, raw, action](GstPromise* p) { g_signal_emit_by_name(wb, action, raw, p); });
    if (!reply) co_return std::unexpected(reply.error());
    co_return Result<>{};
}
} // namespace

asio::awaitable<Result<>> PeerConnection::set_local_description(SessionDescription d) {
    auto self = impl_;
    auto kept = d;
    auto r = co_await apply_description(self, std::move(d), "set-local-description");
    if (r) {
        std::lock_guard lk(self->mu);
        self->negotiation.local_offer_pending = kept.type == SdpType::Offer;
        self->negotiation.local = std::move(kept);
    }
    if (r) self->hook_rtp_session();
    co_return r;
}

Result<> PeerConnection::check_remote_description(const SessionDescription& d) const {
    std::lock_guard lk(impl_->mu);
    return webrtc::check_remote_description(impl_->negotiation, d);
}

asio::awaitable<Result<>> PeerConnection::set_remote_description(SessionDescription d) {
    auto self = impl_;
    if (auto c = check_remote_description(d); !c) co_return std::unexpected(c.error());
    auto fp = description_fingerprint(d.sdp);
    if (!fp) co_return std::unexpected(fp.error());
    {
        std::lock_guard lk(self->mu);
        // A later description may not swap the certificate that was checked.
        if (self->admitted_fp && *fp && **fp != *self->admitted_fp)
            co_return util::fail("the DTLS fingerprint changed during the session");
    }
    const SdpType type = d.type;
    const bool video = sends_video(d);
    auto r = co_await apply_description(self, std::move(d), "set-remote-description");
    if (!r) co_return r;
    GstElement* wb = self->gst->wb.get();
    {
        std::lock_guard lk(self->mu);
        if (*fp) self->expected_fp = **fp;
        if (type == SdpType::Answer) self->negotiation.local_offer_pending = false;
        if (!self->remote_set) {
            self->remote_set = true;
            for (auto& [mline, text] : self->early_candidates)
                g_signal_emit_by_name(wb, "add-ice-candidate", mline, text.c_str());
            self->early_candidates.clear();
        }
    }
    self->hook_rtp_session();
    // The stack makes the track's pad only at its first packet; the track itself exists from here.
    bool announce = false;
    if (video) {
        std::lock_guard lk(self->mu);
        announce = !std::exchange(self->track_announced, true);
    }
    if (announce) self->post([](PcImpl& s) { s.call(&PcImpl::track_fn); });
    co_return Result<>{};
}

Result<> PeerConnection::add_remote_candidate(unsigned mline, std::string_view candidate) {
    if (impl_->closing) return util::fail("peer connection closed");
    if (candidate.empty()) return {}; // end of the peer's candidates: nothing to do
    // The stack takes any other text silently as the end of candidates.
    if (!candidate.starts_with("candidate:")) return util::fail("not an ICE candidate line");
    for (char c : candidate)
        if (c == '\r' || c == '\n' || c == '\0') return util::fail("not an ICE candidate line");
    std::lock_guard lk(impl_->mu);
    if (impl_->remote_candidates >= MAX_REMOTE_CANDIDATES) return util::fail("too many candidates");
    ++impl_->remote_candidates;
    if (!impl_->remote_set) {
        impl_->early_candidates.emplace_back(mline, std::string(candidate));
        return {};
    }
    std::string text(candidate);
    g_signal_emit_by_name(impl_->gst->wb.get(), "add-ice-candidate", mline, text.c_str());
    return {};
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label,
                                                                         const DataChannelOptions& opts) {
    if (impl_->closing) return util::fail("peer connection closed");
    StructurePtr o(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, opts.ordered ? TRUE : FALSE, nullptr));
    if (opts.max_retransmits) gst_structure_set(o.get(), "max-retransmits", G_TYPE_INT, *opts.max_retransmits, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(impl_->gst->wb.get(), "create-data-channel", label.c_str(), o.get(), &ch);
    if (!ch) return util::fail("could not create data channel {}", label);
    auto dc = impl_->adopt_channel(ch);
    g_object_unref(ch);
    return dc;
}

void PeerConnection::on_local_candidate(std::function<void(IceCandidate)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->cand_fn = std::move(fn);
}
void PeerConnection::on_state_change(std::function<void(ConnectionState)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->state_fn = std::move(fn);
}
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->dc_fn = std::move(fn);
}
void PeerConnection::on_rtp(std::function<void(RtpPacket)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->rtp_fn = std::move(fn);
}
void PeerConnection::on_remote_track(std::function<void()> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->track_fn = std::move(fn);
}
void PeerConnection::on_rtcp(std::function<void(RtcpEvent)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->rtcp_fn = std::move(fn);
}

bool PeerConnection::request_keyframe() {
    if (impl_->closing || !impl_->rtp_linked) return false;
    GRef<GstPad> pad = GRef<GstPad>::adopt(gst_element_get_static_pad(impl_->gst->rtp_sink.get(), "sink"));
    // Travels upstream to the RTP session, which answers it with a PLI to the sender.
    return gst_pad_push_event(pad.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
}

void PeerConnection::watch(Watch what, std::chrono::steady_clock::duration limit) {
    impl_->dog(what).arm(limit, SilenceWatchdog::Clock::now());
    impl_->post([](Impl& s) { s.start_ticking(); });
}

void PeerConnection::unwatch(Watch what) { impl_->dog(what).disarm(); }

ConnectionState PeerConnection::state() const { return impl_->reported.load(); }
bool PeerConnection::has_remote_description() const {
    std::lock_guard lk(impl_->mu);
    return impl_->remote_set;
}
bool PeerConnection::admitted() const { return impl_->admitted.load(); }

asio::awaitable<void> PeerConnection::close() {
    auto self = impl_;
    co_await self->close();
}

// --- the video track ------------------------------------------------------------------------------

struct H264Track::Impl {
    GRef<GstElement> appsrc;
    std::mutex mu;
    bool started = false;
    GstClockTime base = 0;
    GstClockTime elapsed = 0;
};

H264Track::H264Track(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Track::~H264Track() = default;

Result<> H264Track::write(std::span<const std::uint8_t> au, std::chrono::nanoseconds duration) {
    std::lock_guard lk(impl_->mu);
    GstElement* src = impl_->appsrc.get();
    if (!impl_->started) {
        GstClock* clock = gst_element_get_clock(src);
        if (!clock) return util::fail("video track is not running");
        impl_->base = gst_clock_get_time(clock) - gst_element_get_base_time(src);
        gst_object_unref(clock);
        impl_->started = true;
    }
    GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
    GST_BUFFER_PTS(buf) = impl_->base + impl_->elapsed;
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    if (!contains_idr(au)) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    impl_->elapsed += static_cast<GstClockTime>(duration.count());
    if (gst_app_src_push_buffer(GST_APP_SRC(src), buf) != GST_FLOW_OK) return util::fail("write failed");
    return {};
}

std::size_t H264Track::waiting() const {
    return static_cast<std::size_t>(gst_app_src_get_current_level_buffers(GST_APP_SRC(impl_->appsrc.get())));
}

Result<std::shared_ptr<H264Track>> PeerConnection::add_h264_track() {
    auto& s = *impl_;
    if (s.closing) return util::fail("peer connection closed");
    {
        std::lock_guard lk(s.mu);
        if (s.has_track) return util::fail("the connection has a video track already");
        s.has_track = true;
        s.negotiation.sends_media = true;
    }
    int pt = 102;
    for (const auto& c : s.cfg.video_codecs)
        if (c.encoding == "H264") {
            pt = c.payload_type;
            break;
        }
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* pace = gst_element_factory_make("identity", nullptr);
    if (!src || !pay || !filter || !pace) return util::fail("could not create the video track elements");
    // A keyframe is a few hundred packets, which would leave at memory speed: faster than a receiver
    // drains its socket, whose system-default buffer holds barely one keyframe. Each packet dropped
    // there costs a keyframe request and another such burst. The element passes the payloader's
    // packet lists on one packet at a time, so the pacer sees each.
    g_object_set(pace, "silent", TRUE, nullptr);
    {
        GRef<GstPad> out = GRef<GstPad>::adopt(gst_element_get_static_pad(pace, "src"));
        gst_pad_add_probe(
            out.get(), GST_PAD_PROBE_TYPE_BUFFER, pace_packet,
            new BytePacer(VIDEO_PACE_BYTES_PER_SECOND, VIDEO_PACE_BURST_BYTES, VIDEO_PACE_MIN_WAIT),
            [](gpointer p) { delete static_cast<BytePacer*>(p); });
    }
    // The payloader insists on profile and level once the offer names a profile-level-id.
    detail::CapsPtr src_caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au,"
                                                  "profile=constrained-baseline,level=(string)3.1"));
    g_object_set(src, "caps", src_caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
                 nullptr);
    // The offer names the transport-wide sequence-number extension for the receiver's sake only. Were
    // the payloader to add it, the RTP session would number each packet and keep a record of it until
    // feedback on it arrives; none does, so the records grew for as long as the session ran (about
    // 1 MiB a minute of a moving screen).
    g_object_set(pay, "pt", static_cast<guint>(pt), "config-interval", -1, "mtu", 1200u, "auto-header-extension",
                 FALSE, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    detail::CapsPtr rtp_caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                                 "encoding-name", G_TYPE_STRING, "H264", "payload", G_TYPE_INT, pt,
                                                 "clock-rate", G_TYPE_INT, 90000, nullptr));
    g_object_set(filter, "caps", rtp_caps.get(), nullptr);
    GstBin* bin = GST_BIN(s.gst->pipeline.get());
    gst_bin_add_many(bin, src, pay, pace, filter, nullptr);
    s.gst->appsrc = GRef<GstElement>::take_ref(src);
    if (!gst_element_link_many(src, pay, pace, filter, nullptr)) return util::fail("could not link the video track");
    GRef<GstPad> sinkpad = GRef<GstPad>::adopt(gst_element_request_pad_simple(s.gst->wb.get(), "sink_%u"));
    GRef<GstPad> srcpad = GRef<GstPad>::adopt(gst_element_get_static_pad(filter, "src"));
    if (!sinkpad || gst_pad_link(srcpad.get(), sinkpad.get()) != GST_PAD_LINK_OK)
        return util::fail("could not attach the video track");
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sinkpad.get(), "transceiver", &trans, nullptr);
    if (!trans) return util::fail("the video track has no transceiver");
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    if (!s.cfg.video_codecs.empty()) {
        detail::CapsPtr prefs(codec_caps(s.cfg.video_codecs, s.cfg.video_extensions));
        g_object_set(trans, "codec-preferences", prefs.get(), nullptr);
    }
    g_object_unref(trans);
    for (GstElement* e : {filter, pace, pay, src}) gst_element_sync_state_with_parent(e);
    auto impl = std::make_shared<H264Track::Impl>();
    impl->appsrc = s.gst->appsrc;
    return std::make_shared<H264Track>(std::move(impl));
}

} // namespace webrtc
