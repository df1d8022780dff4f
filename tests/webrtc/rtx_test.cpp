// The host's video as a standard receiver meets it: a webrtcbin of the test's own that asks for lost
// packets again (NACK) gets each back as a retransmission on the payload type the offer names for it.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "support/pair.hpp"
#include "support/sdp_text.hpp"

using namespace std::chrono_literals;
using qlm_test::Latest;
using qlm_test::run;

namespace {

std::vector<std::uint8_t> fake_au(bool idr, std::size_t size) {
    std::vector<std::uint8_t> au = {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41)};
    for (std::size_t i = 0; i < size; ++i)
        au.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
    return au;
}

// The first payload type the offer gives to retransmissions of `pt`.
std::optional<int> rtx_payload_of(const std::string& sdp, int pt) {
    const std::string tail = " apt=" + std::to_string(pt);
    for (const auto& line : qlm_test::sdp_lines(sdp))
        if (line.starts_with("a=fmtp:") && line.ends_with(tail)) return std::stoi(line.substr(7));
    return std::nullopt;
}

GstStructure* wait_reply(GstPromise* p) {
    gst_promise_wait(p);
    return const_cast<GstStructure*>(gst_promise_get_reply(p));
}

// A receiving webrtcbin that asks for what it lost; one media packet is dropped on its way in, after
// decryption, and what comes back for it is counted.
struct Receiver {
    GstElement* pipe = nullptr;
    GstElement* wb = nullptr;
    int media_pt = 102, rtx_pt = -1;
    std::atomic<int> media_seen{0};
    std::atomic<int> dropped{-1}; // the sequence number taken away
    Latest<int> resent;           // original sequence numbers of the retransmissions seen

    Receiver() {
        pipe = gst_pipeline_new(nullptr);
        wb = gst_element_factory_make("webrtcbin", nullptr);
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
        g_signal_connect(wb, "on-new-transceiver", G_CALLBACK(+[](GstElement*, GstWebRTCRTPTransceiver* t) {
                             g_object_set(t, "do-nack", TRUE, nullptr);
                         }),
                         nullptr);
        g_signal_connect(wb, "pad-added", G_CALLBACK(+[](GstElement* w, GstPad* pad, gpointer) {
                             if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                             GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                             g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
                             gst_bin_add(GST_BIN(GST_ELEMENT_PARENT(w)), sink);
                             gst_element_sync_state_with_parent(sink);
                             GstPad* in = gst_element_get_static_pad(sink, "sink");
                             gst_pad_link(pad, in);
                             gst_object_unref(in);
                         }),
                         nullptr);
        gst_element_set_state(pipe, GST_STATE_PLAYING);
    }
    ~Receiver() {
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(pipe);
    }

    std::string answer(const std::string& offer) {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(offer.c_str(), &sdp);
        auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        GstPromise* p = gst_promise_new();
        g_signal_emit_by_name(wb, "set-remote-description", desc, p);
        wait_reply(p);
        gst_promise_unref(p);
        gst_webrtc_session_description_free(desc);
        p = gst_promise_new();
        g_signal_emit_by_name(wb, "create-answer", nullptr, p);
        GstWebRTCSessionDescription* ans = nullptr;
        gst_structure_get(wait_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &ans, nullptr);
        gst_promise_unref(p);
        p = gst_promise_new();
        g_signal_emit_by_name(wb, "set-local-description", ans, p);
        wait_reply(p);
        gst_promise_unref(p);
        gchar* text = gst_sdp_message_as_text(ans->sdp);
        std::string out = text;
        g_free(text);
        gst_webrtc_session_description_free(ans);
        return out;
    }

    // On the packets as they enter the RTP session, decrypted.
    bool watch() {
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(wb), "rtpbin");
        if (!rtpbin) return false;
        GstPad* pad = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
        gst_object_unref(rtpbin);
        if (!pad) return false;
        gst_pad_add_probe(
            pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            probe, this, nullptr);
        gst_object_unref(pad);
        return true;
    }

    // True: the packet is the one to lose.
    bool look_at(GstBuffer* buf) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return false;
        const int pt = gst_rtp_buffer_get_payload_type(&rtp);
        const int seq = gst_rtp_buffer_get_seq(&rtp);
        bool lose = false;
        if (pt == media_pt) {
            // Well into the stream, so the receiver knows the packets around it.
            lose = ++media_seen == 60 && dropped.load() < 0;
            if (lose) dropped = seq;
        } else if (pt == rtx_pt && gst_rtp_buffer_get_payload_len(&rtp) >= 2) {
            const auto* p = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
            resent.set(p[0] << 8 | p[1]); // RFC 4588: the original sequence number leads the payload
        }
        gst_rtp_buffer_unmap(&rtp);
        return lose;
    }

    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer self_) {
        auto* self = static_cast<Receiver*>(self_);
        if (GstBuffer* buf = gst_pad_probe_info_get_buffer(info))
            return self->look_at(buf) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        if (GstBufferList* list = gst_pad_probe_info_get_buffer_list(info)) {
            for (guint i = 0; i < gst_buffer_list_length(list); ++i)
                if (self->look_at(gst_buffer_list_get(list, i))) {
                    list = gst_buffer_list_make_writable(list);
                    gst_buffer_list_remove(list, i, 1);
                    GST_PAD_PROBE_INFO_DATA(info) = list;
                    break;
                }
        }
        return GST_PAD_PROBE_OK;
    }
};

} // namespace

TEST(Retransmission, AReceiverThatAsksForALostPacketGetsItAgain) {
    util::Runtime rt{2, 1};
    auto host = webrtc::PeerConnection::create(rt.executor(), qlm_test::loopback_config()).value();
    auto track = host->add_h264_track().value();
    auto chat = host->create_data_channel("chat").value();
    Latest<webrtc::ConnectionState> states;
    host->on_state_change([&](webrtc::ConnectionState s) { states.set(s); });
    Receiver rx;
    host->on_local_candidate([&rx](webrtc::IceCandidate c) {
        g_signal_emit_by_name(rx.wb, "add-ice-candidate", c.mline, c.candidate.c_str());
    });
    g_signal_connect(rx.wb, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer h) {
                         (void)static_cast<webrtc::PeerConnection*>(h)->add_remote_candidate(mline, cand);
                     }),
                     host.get());

    auto offer = run(rt, [&]() -> boost::asio::awaitable<webrtc::SessionDescription> {
        auto o = (co_await host->create_offer()).value();
        (co_await host->set_local_description(o)).value();
        co_return o;
    }());
    const auto rtx_pt = rtx_payload_of(offer.sdp, 102);
    ASSERT_TRUE(rtx_pt) << offer.sdp;
    rx.rtx_pt = *rtx_pt;
    const std::string answer = rx.answer(offer.sdp);
    EXPECT_EQ(rtx_payload_of(answer, 102), rtx_pt) << answer;
    ASSERT_TRUE(run(rt, host->set_remote_description({webrtc::SdpType::Answer, answer})).has_value());
    ASSERT_TRUE(states.wait_for(webrtc::ConnectionState::Connected));
    ASSERT_TRUE(rx.watch());

    std::atomic<bool> stop{false};
    std::thread pump([&] {
        for (int i = 0; !stop && i < 500; ++i) {
            if (!track->write(fake_au(i % 50 == 0, 3000), std::chrono::steady_clock::now(), 20ms)) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(rx.resent.wait([&](const std::vector<int>& v) {
        return rx.dropped.load() >= 0 && std::find(v.begin(), v.end(), rx.dropped.load()) != v.end();
    })) << "lost "
        << rx.dropped.load() << ", resent " << rx.resent.all().size();
    stop = true;
    pump.join();
    run(rt, host->close());
    g_signal_handlers_disconnect_matched(rx.wb, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, host.get());
}
