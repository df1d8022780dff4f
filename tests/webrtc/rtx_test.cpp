// The host's video as a standard receiver meets it: a webrtcbin of the test's own that asks for lost
// packets again (NACK) gets each back as a retransmission on the payload type the offer names for it.

#include <gst/rtp/rtp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pair.hpp"
#include "support/raw_peer.hpp"

using namespace std::chrono_literals;
using qlm_test::Latest;
using qlm_test::run;

namespace {

// A receiving webrtcbin that asks for what it lost; media packets are dropped on their way in, after
// decryption, and what comes back for them is counted.
struct Receiver {
    GstElement* pipe = nullptr;
    GstElement* wb = nullptr;
    int media_pt = 102, rtx_pt = -1;
    std::atomic<int> media_seen{0};
    std::atomic<std::uint32_t> media_ssrc{0};
    Latest<int> dropped; // the sequence numbers taken away
    Latest<int> resent;  // original sequence numbers of the retransmissions seen

    Receiver() {
        pipe = gst_pipeline_new(nullptr);
        wb = qlm_test::loopback_webrtcbin(pipe);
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
        qlm_test::set_remote(wb, GST_WEBRTC_SDP_TYPE_OFFER, offer);
        return qlm_test::describe_local(wb, "answer");
    }

    // On the packets as they enter the RTP session, decrypted.
    bool watch() {
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(wb), "rtpbin");
        if (!rtpbin) return false;
        GstPad* pad = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
        // Reports well within the test's wait; the stack's own spacing is 2.5-7.5 s.
        GObject* session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
        if (session) {
            g_object_set(session, "rtcp-min-interval", static_cast<guint64>(300 * GST_MSECOND), nullptr);
            g_object_unref(session);
        }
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
            media_ssrc = gst_rtp_buffer_get_ssrc(&rtp);
            // Well into the stream, so the receiver knows the packets around it; now and then, since
            // on a busy machine a request may come too late for the receiver to wait for its answer.
            const int n = ++media_seen;
            lose = n >= 60 && n % 50 == 10 && n < 1000;
            if (lose) dropped.set(seq);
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
    Latest<std::vector<std::uint32_t>> reported; // the sources each receiver report tells the host of
    host->on_rtcp([&](const webrtc::RtcpEvent& ev) {
        for (const auto& rr : ev.receiver_reports) {
            std::vector<std::uint32_t> ssrcs;
            for (const auto& b : rr.blocks)
                ssrcs.push_back(b.ssrc);
            if (!ssrcs.empty()) reported.set(ssrcs);
        }
    });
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
    const auto rtx_pt = qlm_test::rtx_payload_of(offer.sdp, 102);
    ASSERT_TRUE(rtx_pt) << offer.sdp;
    rx.rtx_pt = *rtx_pt;
    const std::string answer = rx.answer(offer.sdp);
    EXPECT_EQ(qlm_test::rtx_payload_of(answer, 102), rtx_pt) << answer;
    ASSERT_TRUE(run(rt, host->set_remote_description({webrtc::SdpType::Answer, answer})).has_value());
    ASSERT_TRUE(states.wait_for(webrtc::ConnectionState::Connected));
    ASSERT_TRUE(rx.watch());

    std::atomic<bool> stop{false};
    std::thread pump([&] {
        for (int i = 0; !stop && i < 500; ++i) {
            if (!track->write(qlm_test::fake_access_unit(i % 50 == 0, 3000), std::chrono::steady_clock::now(),
                              20ms))
                break;
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(rx.resent.wait([&](const std::vector<int>& v) {
        const auto lost = rx.dropped.all();
        return std::any_of(v.begin(), v.end(),
                           [&](int s) { return std::find(lost.begin(), lost.end(), s) != lost.end(); });
    })) << rx.dropped.all().size()
        << " lost, " << rx.resent.all().size() << " resent";
    // The receiver now reports on the stream of the resends as well; the host reads only the video's
    // block, since the other finds next to nothing lost and would pass for the video's loss.
    const std::size_t before = reported.all().size();
    EXPECT_TRUE(reported.wait([&](const auto& v) { return v.size() >= before + 2; }));
    const auto after = reported.all();
    for (std::size_t i = before; i < after.size(); ++i)
        EXPECT_EQ(after[i], std::vector<std::uint32_t>{rx.media_ssrc.load()}) << "report " << i;
    stop = true;
    pump.join();
    run(rt, host->close());
    qlm_test::forget_candidates(rx.wb, *host);
}

namespace {

// Drops the media packets the test names on their way out of the sender's RTP session, after its
// store of packets to resend and before encryption: a loss on the network, as the receiver meets it.
struct Loss {
    std::atomic<int> seen{0};
    Latest<int> dropped;

    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer self_) {
        auto* self = static_cast<Loss*>(self_);
        GstBuffer* buf = gst_pad_probe_info_get_buffer(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!buf || !gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
        const int pt = gst_rtp_buffer_get_payload_type(&rtp);
        const int seq = gst_rtp_buffer_get_seq(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        // Well into the stream, now and then, a packet inside a picture.
        const int n = pt == 102 ? ++self->seen : 0;
        if (n < 60 || n % 40 != 11 || n > 1200) return GST_PAD_PROBE_OK;
        self->dropped.set(seq);
        return GST_PAD_PROBE_DROP;
    }

    bool attach(GstElement* wb) {
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(wb), "rtpbin");
        GstPad* pad = rtpbin ? gst_element_get_static_pad(rtpbin, "send_rtp_src_0") : nullptr;
        if (rtpbin) gst_object_unref(rtpbin);
        if (!pad) return false;
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, this, nullptr);
        gst_object_unref(pad);
        return true;
    }
};

// Our viewer in a session with a sender of the test's own that loses packets on the way; what its
// reader gets, in order: a packet as its number, the stack's word that it gave one up as -1 - number.
struct LossyStream {
    util::Runtime rt{2, 1};
    Latest<int> seen;
    Latest<webrtc::ConnectionState> states;
    std::shared_ptr<webrtc::PeerConnection> viewer =
        webrtc::PeerConnection::create(rt.executor(), qlm_test::loopback_config()).value();
    qlm_test::RawVideoSender tx;
    Loss loss;
    std::atomic<bool> stop{false};
    std::thread pump;

    explicit LossyStream(bool resend) : tx(resend) {
        viewer->on_rtp([this](webrtc::RtpPacket p) { seen.set(p.seq); });
        viewer->on_rtp_lost([this](std::uint16_t seq) { seen.set(-1 - seq); });
        viewer->on_state_change([this](webrtc::ConnectionState s) { states.set(s); });
        qlm_test::trade_candidates(tx.wb, *viewer);
        tx.negotiate(rt, *viewer);
    }
    ~LossyStream() {
        stop = true;
        if (pump.joinable()) pump.join();
        qlm_test::forget_candidates(tx.wb, *viewer);
        run(rt, viewer->close());
    }

    bool start() {
        if (!states.wait_for(webrtc::ConnectionState::Connected) || !loss.attach(tx.wb)) return false;
        pump = std::thread([this] {
            for (int i = 0; !stop && i < 1000; ++i) {
                if (!tx.write(qlm_test::fake_access_unit(i % 50 == 0, 3000))) break;
                std::this_thread::sleep_for(20ms);
            }
        });
        return true;
    }

    // Waits until some lost packet's place in what the reader got reads `place` (the packet before
    // it, then the entries `place` names for the lost number). On a busy machine a request may come
    // too late for an answer, hence several losses.
    bool wait_for_place(std::function<std::vector<int>(int)> place) {
        return seen.wait(
            [&](const std::vector<int>& v) {
                for (int lost : loss.dropped.all()) {
                    const auto want = place(lost);
                    for (std::size_t i = 0; i + want.size() <= v.size(); ++i)
                        if (std::equal(want.begin(), want.end(), v.begin() + static_cast<std::ptrdiff_t>(i)))
                            return true;
                }
                return false;
            },
            20000ms);
    }
};

} // namespace

// Our viewer asks for what it lost and hands the packet that comes back to its reader, late as it is,
// in sequence with the rest.
TEST(Retransmission, OurViewerGetsALostPacketBackInSequence) {
    LossyStream s(true);
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(s.wait_for_place([](int lost) {
        return std::vector<int>{static_cast<std::uint16_t>(lost - 1), lost};
    })) << s.loss.dropped.all().size()
        << " lost, none read";
}

// From a sender that does not resend, the stack waits in vain and then says so, in the lost packet's
// place: after the packet before it, before the one after it.
TEST(Retransmission, APacketThatDoesNotComeBackIsToldGivenUpInItsPlace) {
    LossyStream s(false);
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(s.wait_for_place([](int lost) {
        return std::vector<int>{static_cast<std::uint16_t>(lost - 1), -1 - lost,
                                static_cast<std::uint16_t>(lost + 1)};
    })) << s.loss.dropped.all().size()
        << " lost, none told";
}
