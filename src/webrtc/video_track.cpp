// The send-only H.264 track: our own access units into the payloader, paced, into webrtcbin.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsrc.h>

#include "webrtc/h264_depacketizer.hpp"
#include "webrtc/impl/peer.hpp"
#include "webrtc/pacer.hpp"

namespace webrtc {

using detail::GRef;

namespace {

// Holds each packet on the payloader's streaming thread until the pacer lets it go.
GstPadProbeReturn pace_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* pacer = static_cast<BytePacer*>(data);
    if (GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info)) {
        const auto wait = pacer->before_send(gst_buffer_get_size(buf), BytePacer::Clock::now());
        if (wait > BytePacer::Clock::duration::zero()) std::this_thread::sleep_for(wait);
    }
    return GST_PAD_PROBE_OK;
}

// Feedback the stack offers of its own accord unless an entry says otherwise.
constexpr const char* STACK_FEEDBACK[] = {"transport-cc", "nack pli", "ccm fir"};

std::string feedback_field(std::string fb) {
    for (auto& ch : fb)
        if (ch == ' ') ch = '-';
    return "rtcp-fb-" + fb;
}

// The codec table as codec-preferences caps: one structure per entry, offering the feedback it lists
// and nothing else, and the track's SSRC, which the offer names along with its retransmissions' one.
GstCaps* codec_caps(const std::vector<CodecEntry>& codecs,
                    const std::vector<std::pair<int, std::string>>& exts, guint ssrc) {
    GstCaps* caps = gst_caps_new_empty();
    for (const auto& c : codecs) {
        GstStructure* s =
            gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                              G_TYPE_STRING, c.encoding.c_str(), "payload", G_TYPE_INT, c.payload_type,
                              "clock-rate", G_TYPE_INT, c.clock_rate, nullptr);
        for (const auto& [k, v] : c.fmtp)
            gst_structure_set(s, k.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
        for (const char* fb : STACK_FEEDBACK)
            gst_structure_set(s, feedback_field(fb).c_str(), G_TYPE_BOOLEAN, FALSE, nullptr);
        for (const auto& fb : c.rtcp_fb)
            gst_structure_set(s, feedback_field(fb).c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
        for (const auto& [id, uri] : exts)
            gst_structure_set(s, ("extmap-" + std::to_string(id)).c_str(), G_TYPE_STRING, uri.c_str(),
                              nullptr);
        gst_structure_set(s, "ssrc", G_TYPE_UINT, ssrc, nullptr);
        gst_caps_append_structure(caps, s);
    }
    return caps;
}

} // namespace

struct H264Track::Impl {
    GRef<GstElement> appsrc;
    std::mutex mu;
    bool started = false;
    GstClockTime base = 0; // the running time of the first unit's capture
    std::chrono::steady_clock::time_point first{};
    GstClockTime last = 0;
};

namespace {

// How long before the first write its picture was taken. The first unit's stamp lies that far back,
// so no later one, however quickly it follows its capture, is stamped ahead of the stack's clock. An
// instant of another clock counts as now.
std::chrono::nanoseconds capture_lag(std::chrono::steady_clock::time_point captured) {
    const auto lag = std::chrono::steady_clock::now() - captured;
    return lag < std::chrono::seconds(0) || lag > std::chrono::seconds(1) ? std::chrono::nanoseconds(0) : lag;
}

} // namespace

H264Track::H264Track(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Track::~H264Track() = default;

Result<> H264Track::write(std::span<const std::uint8_t> au, std::chrono::steady_clock::time_point captured,
                          std::chrono::nanoseconds duration) {
    std::lock_guard lk(impl_->mu);
    GstElement* src = impl_->appsrc.get();
    if (!impl_->started) {
        GstClock* clock = gst_element_get_clock(src);
        if (!clock) return util::fail("video track is not running");
        const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(src);
        gst_object_unref(clock);
        const auto lag = static_cast<GstClockTime>(capture_lag(captured).count());
        impl_->base = now > lag ? now - lag : 0;
        impl_->first = captured;
        impl_->started = true;
    }
    // Never behind the unit before: the payloader's time stamps only go forward.
    const auto since = std::max(captured - impl_->first, std::chrono::steady_clock::duration::zero());
    const GstClockTime pts = std::max(
        impl_->base + static_cast<GstClockTime>(std::chrono::nanoseconds(since).count()), impl_->last);
    impl_->last = pts;
    GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    if (!holds_keyframe(au)) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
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
    g_object_set(src, "caps", src_caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
                 FALSE, nullptr);
    // No header extension is offered or written. Were the payloader to add the transport-wide sequence
    // number, the RTP session would number each packet and keep a record of it until feedback on it
    // arrives; none does, so the records grew for as long as the session ran (about 1 MiB a minute of a
    // moving screen).
    // Chosen here rather than by the payloader: the offer has to name it.
    const guint ssrc = g_random_int_range(1, G_MAXINT32);
    s.video_ssrc = ssrc;
    g_object_set(pay, "pt", static_cast<guint>(pt), "ssrc", ssrc, "config-interval", -1, "mtu", 1200u,
                 "auto-header-extension", FALSE, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    detail::CapsPtr rtp_caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                                 "encoding-name", G_TYPE_STRING, "H264", "payload",
                                                 G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, 90000, nullptr));
    g_object_set(filter, "caps", rtp_caps.get(), nullptr);
    GstBin* bin = GST_BIN(s.gst->pipeline.get());
    gst_bin_add_many(bin, src, pay, pace, filter, nullptr);
    s.gst->appsrc = GRef<GstElement>::take_ref(src);
    if (!gst_element_link_many(src, pay, pace, filter, nullptr))
        return util::fail("could not link the video track");
    GRef<GstPad> sinkpad = GRef<GstPad>::adopt(gst_element_request_pad_simple(s.gst->wb.get(), "sink_%u"));
    GRef<GstPad> srcpad = GRef<GstPad>::adopt(gst_element_get_static_pad(filter, "src"));
    if (!sinkpad || gst_pad_link(srcpad.get(), sinkpad.get()) != GST_PAD_LINK_OK)
        return util::fail("could not attach the video track");
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sinkpad.get(), "transceiver", &trans, nullptr);
    if (!trans) return util::fail("the video track has no transceiver");
    // Answers the receiver's NACKs with retransmissions on a payload type of their own (RFC 4588),
    // kept for the last packets sent.
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);
    if (!s.cfg.video_codecs.empty()) {
        detail::CapsPtr prefs(codec_caps(s.cfg.video_codecs, s.cfg.video_extensions, ssrc));
        g_object_set(trans, "codec-preferences", prefs.get(), nullptr);
    }
    g_object_unref(trans);
    for (GstElement* e : {filter, pace, pay, src})
        gst_element_sync_state_with_parent(e);
    auto impl = std::make_shared<H264Track::Impl>();
    impl->appsrc = s.gst->appsrc;
    return std::make_shared<H264Track>(std::move(impl));
}

} // namespace webrtc
