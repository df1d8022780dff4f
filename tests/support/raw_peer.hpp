#pragma once
// A webrtcbin of the test's own, as another WebRTC stack would face ours: on 127.0.0.1, without UPnP,
// with its descriptions made and applied in a few calls. The test owns the pipeline it is in.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/pair.hpp"
#include "support/sdp_text.hpp"
#include "webrtc/peer_connection.hpp"

namespace qlm_test {

// A webrtcbin in `pipe` that gathers on loopback only; the pipeline is not started.
inline GstElement* loopback_webrtcbin(GstElement* pipe) {
    GstElement* wb = gst_element_factory_make("webrtcbin", nullptr);
    gst_util_set_object_arg(G_OBJECT(wb), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipe), wb);
    GstWebRTCICE* ice = nullptr;
    g_object_get(wb, "ice-agent", &ice, nullptr);
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
    }
    gst_object_unref(ice);
    return wb;
}

// Candidates both ways between it and one of our connections. Disconnect with the connection's
// address as data before the connection goes.
inline void trade_candidates(GstElement* wb, webrtc::PeerConnection& ours) {
    ours.on_local_candidate([wb](webrtc::IceCandidate c) {
        g_signal_emit_by_name(wb, "add-ice-candidate", c.mline, c.candidate.c_str());
    });
    g_signal_connect(wb, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer pc) {
                         (void)static_cast<webrtc::PeerConnection*>(pc)->add_remote_candidate(mline, cand);
                     }),
                     &ours);
}

inline void forget_candidates(GstElement* wb, webrtc::PeerConnection& ours) {
    g_signal_handlers_disconnect_matched(wb, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &ours);
}

// Runs `action` ("set-remote-description", "set-local-description") with `desc` and waits for it.
inline void apply_description(GstElement* wb, const char* action, GstWebRTCSessionDescription* desc) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(wb, action, desc, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
}

inline void set_remote(GstElement* wb, GstWebRTCSDPType type, const std::string& text) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(text.c_str(), &sdp);
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
    apply_description(wb, "set-remote-description", desc);
    gst_webrtc_session_description_free(desc);
}

// Makes an offer or an answer ("offer", "answer"), sets it as the local description and returns it.
inline std::string describe_local(GstElement* wb, const std::string& kind) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(wb, ("create-" + kind).c_str(), nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(gst_promise_get_reply(p), kind.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                      nullptr);
    gst_promise_unref(p);
    apply_description(wb, "set-local-description", desc);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
}

// An access unit of one NAL unit the payloader splits as it would a picture's; nothing decodes it.
inline std::vector<std::uint8_t> fake_access_unit(bool idr, std::size_t size) {
    std::vector<std::uint8_t> au = {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41)};
    for (std::size_t i = 0; i < size; ++i)
        au.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
    return au;
}

// A sender of H.264 as another stack would send it: appsrc ! rtph264pay ! identity ! webrtcbin, on
// payload type 102 and an SSRC the offer names, with a data channel for the connection's certificate
// check. A probe on `out` (the identity's source pad) sees each packet before the stack does.
struct RawVideoSender {
    GstElement* pipe = gst_pipeline_new(nullptr);
    GstElement* wb = loopback_webrtcbin(pipe);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstPad* out = nullptr;
    GstWebRTCDataChannel* channel = nullptr;

    // `nack`: answers NACKs with retransmissions, which the offer then names.
    explicit RawVideoSender(bool nack = false) {
        GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
        GstElement* tap = gst_element_factory_make("identity", nullptr);
        GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au,"
                                             "profile=constrained-baseline,level=(string)3.1");
        g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                     nullptr);
        gst_caps_unref(caps);
        const guint ssrc = g_random_int_range(1, G_MAXINT32);
        g_object_set(pay, "pt", 102u, "ssrc", ssrc, "config-interval", -1, "mtu", 1200u, nullptr);
        gst_bin_add_many(GST_BIN(pipe), src, pay, tap, nullptr);
        gst_element_link_many(src, pay, tap, nullptr);
        out = gst_element_get_static_pad(tap, "src");
        GstPad* in = gst_element_request_pad_simple(wb, "sink_%u");
        gst_pad_link(out, in);
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(in, "transceiver", &trans, nullptr);
        GstCaps* prefs = gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,payload=102,"
                                              "clock-rate=90000,packetization-mode=(string)1,"
                                              "profile-level-id=(string)42e01f");
        gst_caps_set_simple(prefs, "ssrc", G_TYPE_UINT, ssrc, nullptr);
        g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                     prefs, "do-nack", nack, nullptr);
        gst_caps_unref(prefs);
        gst_object_unref(trans);
        gst_object_unref(in);
        gst_element_set_state(pipe, GST_STATE_PLAYING);
        g_signal_emit_by_name(wb, "create-data-channel", "chat", nullptr, &channel);
    }
    ~RawVideoSender() {
        gst_element_set_state(pipe, GST_STATE_NULL);
        if (channel) g_object_unref(channel);
        gst_object_unref(out);
        gst_object_unref(pipe);
    }
    RawVideoSender(const RawVideoSender&) = delete;
    RawVideoSender& operator=(const RawVideoSender&) = delete;

    bool write(const std::vector<std::uint8_t>& au) {
        GstBuffer* b = gst_buffer_new_memdup(au.data(), au.size());
        return gst_app_src_push_buffer(GST_APP_SRC(src), b) == GST_FLOW_OK;
    }

    // Offer to `ours` and its answer back, both applied.
    void negotiate(util::Runtime& rt, webrtc::PeerConnection& ours) {
        const std::string offer = describe_local(wb, "offer");
        const auto answer = run(rt, [&ours, offer]() -> boost::asio::awaitable<webrtc::SessionDescription> {
            // Named: this compiler destroys a temporary of a co_await's argument twice.
            webrtc::SessionDescription o{webrtc::SdpType::Offer, offer};
            (co_await ours.set_remote_description(std::move(o))).value();
            auto a = (co_await ours.create_answer()).value();
            (co_await ours.set_local_description(a)).value();
            co_return a;
        }());
        set_remote(wb, GST_WEBRTC_SDP_TYPE_ANSWER, answer.sdp);
    }
};

// The first payload type a description gives to retransmissions of `pt`.
inline std::optional<int> rtx_payload_of(const std::string& sdp, int pt) {
    const std::string tail = " apt=" + std::to_string(pt);
    for (const auto& line : sdp_lines(sdp))
        if (line.starts_with("a=fmtp:") && line.ends_with(tail)) return std::stoi(line.substr(7));
    return std::nullopt;
}

} // namespace qlm_test
