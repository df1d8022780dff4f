// The media of a connection as the peer sees it: the remote track's RTP, the RTCP about the local
// track, keyframe requests, and the watch for a peer that went silent.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include <gst/app/gstappsink.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include "util/error.hpp"
#include "webrtc/impl/glue.hpp"
#include "webrtc/impl/peer.hpp"
#include "webrtc/rtcp.hpp"

namespace webrtc {

using detail::GRef;

namespace {

constexpr auto WATCH_TICK = std::chrono::milliseconds(100);

void sig_rtcp(GObject*, GstBuffer* buf, gpointer ud) {
    auto self = detail::lock<PcImpl>(ud);
    if (!self || !buf) return;
    self->rtcp_dog.feed(SilenceWatchdog::Clock::now());
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    RtcpEvent ev = parse_rtcp(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buf, &map);
    // A receiver that gets our resends reports on their stream as well (it has an SSRC of its own),
    // often first, and finds little lost there: only the block about the video says what it lost.
    if (const std::uint32_t video = self->video_ssrc.load(); video != 0)
        for (auto& rr : ev.receiver_reports)
            std::erase_if(rr.blocks, [video](const ReportBlock& b) { return b.ssrc != video; });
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

// The jitter buffer's word that it gave a packet up travels down with the packets, after those
// before the gap and before those after it.
GstPadProbeReturn packet_lost(GstPad*, GstPadProbeInfo* info, gpointer ud) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure* s =
        ev && GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_DOWNSTREAM ? gst_event_get_structure(ev) : nullptr;
    guint seq = 0;
    if (!s || !gst_structure_has_name(s, "GstRTPPacketLost") || !gst_structure_get_uint(s, "seqnum", &seq))
        return GST_PAD_PROBE_OK;
    if (auto self = detail::lock<PcImpl>(ud))
        self->post([seq = static_cast<std::uint16_t>(seq)](PcImpl& s) { s.call(&PcImpl::rtp_lost_fn, seq); });
    return GST_PAD_PROBE_OK;
}

GstFlowReturn sig_new_sample(GstAppSink* sink, gpointer ud) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    if (auto self = detail::lock<PcImpl>(ud)) {
        self->rtp_dog.feed(SilenceWatchdog::Clock::now());
        if (GstBufferList* list = gst_sample_get_buffer_list(sample)) {
            for (guint i = 0; i < gst_buffer_list_length(list); ++i)
                emit_rtp(*self, gst_buffer_list_get(list, i));
        } else if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
            emit_rtp(*self, buf);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// The stack's jitter buffer ahead of our reader asks the sender again for what it missed (NACK, which
// the offer names) and restores what comes back. It waits for a missing packet at most this long and
// drops one that comes later still, so the wait has to cover a round trip and the resend; packets in
// sequence pass at once.
constexpr guint RESEND_WAIT_MS = 200;

void sig_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* trans, gpointer) {
    g_object_set(trans, "do-nack", TRUE, nullptr);
}

void sig_new_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, gpointer) {
    g_object_set(jitterbuffer, "latency", RESEND_WAIT_MS, "do-lost", TRUE, nullptr);
}

} // namespace

Result<> PcImpl::ask_for_lost_packets() {
    GstElement* wb = gst->wb.get();
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(wb), "rtpbin");
    if (!rtpbin) return util::fail("webrtcbin has no RTP bin");
    g_signal_connect(rtpbin, "new-jitterbuffer", G_CALLBACK(sig_new_jitterbuffer), nullptr);
    gst_object_unref(rtpbin);
    g_signal_connect(wb, "on-new-transceiver", G_CALLBACK(sig_new_transceiver), nullptr);
    return {};
}

void sig_pad_added(GstElement*, GstPad* pad, gpointer ud) {
    auto self = detail::lock<PcImpl>(ud);
    if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    if (self->rtp_linked.exchange(true)) {
        detail::log()->warn("second remote media stream ignored");
        return;
    }
    GRef<GstPad> sink = GRef<GstPad>::adopt(gst_element_get_static_pad(self->gst->rtp_queue.get(), "sink"));
    if (gst_pad_link(pad, sink.get()) != GST_PAD_LINK_OK)
        detail::log()->warn("remote media stream could not be linked");
}

Result<> PcImpl::attach_rtp_reader() {
    GstElement* sink = gst->rtp_sink.get();
    GstElement* queue = gst->rtp_queue.get();
    GstCaps* rtp_caps = gst_caps_new_empty_simple("application/x-rtp");
    g_object_set(sink, "caps", rtp_caps, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
    gst_caps_unref(rtp_caps);
    GstAppSinkCallbacks cbs{};
    cbs.new_sample = sig_new_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, new std::weak_ptr<PcImpl>(weak_from_this()),
                               [](gpointer d) { delete static_cast<std::weak_ptr<PcImpl>*>(d); });
    if (!gst_element_link(queue, sink)) return util::fail("could not link the RTP reader");
    GRef<GstPad> in = GRef<GstPad>::adopt(gst_element_get_static_pad(sink, "sink"));
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, packet_lost,
                      new std::weak_ptr<PcImpl>(weak_from_this()),
                      [](gpointer d) { delete static_cast<std::weak_ptr<PcImpl>*>(d); });
    return {};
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
        if (self->rtcp_dog.armed() || self->rtp_dog.armed())
            self->schedule_tick();
        else
            self->ticking = false;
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
    // Reports every 0.1-0.3 s instead of 2.5-7.5 s: the stack sends a NACK or a PLI ahead of the next
    // report only once per report interval, so with reports a second apart a second loss within one
    // waited for the report, too late for its resend, and so did the keyframe asked for after it. The
    // sender adapts its bitrate on them, once a second whatever their pace.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.rtcp_interval).count();
    g_object_set(sess, "rtcp-min-interval", static_cast<guint64>(ns), nullptr);
    rtcp_signal = detail::connect_weak(sess, "on-receiving-rtcp", G_CALLBACK(sig_rtcp), weak_from_this());
    gst->rtp_session = GRef<GObject>::adopt(sess);
}

bool PeerConnection::request_keyframe() {
    if (impl_->closing || !impl_->rtp_linked) return false;
    GRef<GstPad> pad = GRef<GstPad>::adopt(gst_element_get_static_pad(impl_->gst->rtp_sink.get(), "sink"));
    // Travels upstream to the RTP session, which answers it with a PLI to the sender.
    return gst_pad_push_event(pad.get(),
                              gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
}

void PeerConnection::watch(Watch what, std::chrono::steady_clock::duration limit) {
    impl_->dog(what).arm(limit, SilenceWatchdog::Clock::now());
    impl_->post([](Impl& s) { s.start_ticking(); });
}

void PeerConnection::unwatch(Watch what) {
    impl_->dog(what).disarm();
}

} // namespace webrtc
