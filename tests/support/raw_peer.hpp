#pragma once
// A webrtcbin of the test's own, as another WebRTC stack would face ours: on 127.0.0.1, without UPnP,
// with its descriptions made and applied in a few calls. The test owns the pipeline it is in.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The first payload type a description gives to retransmissions of `pt`.
inline std::optional<int> rtx_payload_of(const std::string& sdp, int pt) {
    const std::string tail = " apt=" + std::to_string(pt);
    for (const auto& line : sdp_lines(sdp))
        if (line.starts_with("a=fmtp:") && line.ends_with(tail)) return std::stoi(line.substr(7));
    return std::nullopt;
}

} // namespace qlm_test
