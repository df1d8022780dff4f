#include "webrtc/peer_connection.hpp"

#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/impl/glue.hpp"
#include "webrtc/impl/peer.hpp"
#include "webrtc/stack.hpp"

namespace asio = boost::asio;

namespace webrtc {

using detail::GRef;
using detail::StructurePtr;

namespace {

// A peer has a few candidates per network interface; each one the stack keeps and checks, so a peer
// that sends without end is refused rather than kept.
constexpr std::size_t MAX_REMOTE_CANDIDATES = 256;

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

ConnectionState map_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        return ConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return ConnectionState::Closed;
    }
    return ConnectionState::New;
}

GstWebRTCSDPType map_type(SdpType t) {
    switch (t) {
    case SdpType::Offer:
        return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::Answer:
        return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Pranswer:
        return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Rollback:
        return GST_WEBRTC_SDP_TYPE_ROLLBACK;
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

bool has_property(gpointer obj, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

} // namespace

// --- the connection's body ----------------------------------------------------------------------

namespace {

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

void sig_ice_state(GstElement* wb, GParamSpec*, gpointer ud) {
    auto self = detail::lock<PcImpl>(ud);
    if (!self) return;
    GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(wb, "ice-connection-state", &st, nullptr);
    if (st == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || st == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED)
        self->post([](PcImpl& s) { s.fetch_pair(); });
}

// The remote address of the selected candidate pair in a reply of "get-stats". The stack reports the pair
// with the statistics of a media stream only, which every host session has.
std::optional<std::string> selected_remote_address(const GstStructure* stats) {
    const auto entry = [stats](const char* id) -> const GstStructure* {
        const GValue* v = id ? gst_structure_get_value(stats, id) : nullptr;
        return v && G_VALUE_HOLDS(v, GST_TYPE_STRUCTURE) ? gst_value_get_structure(v) : nullptr;
    };
    for (int i = 0, n = gst_structure_n_fields(stats); i < n; ++i) {
        // The pair's entry is the one that names a remote candidate (its type differs between versions).
        const GstStructure* s = entry(gst_structure_nth_field_name(stats, i));
        const GstStructure* remote = s ? entry(gst_structure_get_string(s, "remote-candidate-id")) : nullptr;
        const char* address = remote ? gst_structure_get_string(remote, "address") : nullptr;
        if (address && *address) return std::string(address);
    }
    return std::nullopt;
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
    track_pipeline(pipe);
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
    if (cfg.relay_only)
        g_object_set(wb, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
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
            if (has_property(agent, "keepalive-conncheck"))
                g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            g_object_unref(agent);
        }
    }

    if (auto r = attach_rtp_reader(); !r) return r;
    if (auto r = ask_for_lost_packets(); !r) return r;

    std::weak_ptr<PcImpl> w = weak_from_this();
    wb_signals.push_back(detail::connect_weak(wb, "on-ice-candidate", G_CALLBACK(sig_candidate), w));
    wb_signals.push_back(detail::connect_weak(wb, "notify::connection-state", G_CALLBACK(sig_state), w));
    wb_signals.push_back(
        detail::connect_weak(wb, "notify::ice-connection-state", G_CALLBACK(sig_ice_state), w));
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

// Asks the stack once which address ICE paired with; the pair's statistics may lag the state a little.
void PcImpl::fetch_pair() {
    if (closing || pair_asked) return;
    pair_asked = true;
    asio::co_spawn(
        strand,
        [](std::shared_ptr<PcImpl> self) -> asio::awaitable<void> {
            asio::steady_timer t(self->strand);
            for (int attempt = 0; attempt < 40 && !self->closing; ++attempt) {
                GstElement* wb = self->gst->wb.get();
                auto reply = co_await await_promise(
                    [wb](GstPromise* p) { g_signal_emit_by_name(wb, "get-stats", nullptr, p); });
                if (reply && *reply)
                    if (auto address = selected_remote_address(reply->get())) {
                        std::lock_guard lk(self->mu);
                        self->pair =
                            PeerConnection::IcePair{std::move(*address), std::chrono::steady_clock::now()};
                        co_return;
                    }
                t.expires_after(std::chrono::milliseconds(25));
                co_await t.async_wait(asio::use_awaitable);
            }
        }(shared_from_this()),
        asio::detached);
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

PeerConnection::~PeerConnection() {
    impl_->shutdown_detached();
}

namespace {
asio::awaitable<Result<SessionDescription>> make_description(std::shared_ptr<PcImpl> self, SdpType type) {
    if (self->closing) co_return util::fail("peer connection closed");
    GstElement* wb = self->gst->wb.get();
    const char* action = type == SdpType::Offer ? "create-offer" : "create-answer";
    const char* field = type == SdpType::Offer ? "offer" : "answer";
    auto reply = co_await await_promise(
        [wb, action](GstPromise* p) { g_signal_emit_by_name(wb, action, nullptr, p); });
    if (!reply) co_return std::unexpected(reply.error());
    GstWebRTCSessionDescription* desc = nullptr;
    if (!*reply ||
        !gst_structure_get(reply->get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc)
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
asio::awaitable<Result<>> apply_description(std::shared_ptr<PcImpl> self, SessionDescription d,
                                            const char* action) {
    if (self->closing) co_return util::fail("peer connection closed");
    auto desc = to_gst(d);
    if (!desc) co_return std::unexpected(desc.error());
    GstElement* wb = self->gst->wb.get();
    GstWebRTCSessionDescription* raw = desc->get();
    auto reply = co_await await_promise(
        [wb, raw, action](GstPromise* p) { g_signal_emit_by_name(wb, action, raw, p); });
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
void PeerConnection::on_rtp_lost(std::function<void(std::uint16_t)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->rtp_lost_fn = std::move(fn);
}
void PeerConnection::on_remote_track(std::function<void()> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->track_fn = std::move(fn);
}
void PeerConnection::on_rtcp(std::function<void(RtcpEvent)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->rtcp_fn = std::move(fn);
}

ConnectionState PeerConnection::state() const {
    return impl_->reported.load();
}
bool PeerConnection::has_remote_description() const {
    std::lock_guard lk(impl_->mu);
    return impl_->remote_set;
}
std::optional<PeerConnection::IcePair> PeerConnection::paired() const {
    std::lock_guard lk(impl_->mu);
    return impl_->pair;
}
bool PeerConnection::admitted() const {
    return impl_->admitted.load();
}

asio::awaitable<void> PeerConnection::close() {
    auto self = impl_;
    co_await self->close();
}

} // namespace webrtc
