// The controller's video path behind its real stack, against a sender whose RTP sequence numbers jump
// (a payloader started again looks so): a webrtcbin of the test's own shifts them on the way out.

#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/controller/controller.hpp"
#include "support/pair.hpp"
#include "support/raw_peer.hpp"

using namespace std::chrono_literals;
using qlm_test::Latest;
using qlm_test::run;

namespace {

// appsrc ! rtph264pay ! identity (shifts the numbers) ! webrtcbin, with a data channel for the
// connection's certificate check.
struct JumpingSender {
    GstElement* pipe = gst_pipeline_new(nullptr);
    GstElement* wb = qlm_test::loopback_webrtcbin(pipe);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    std::atomic<std::uint16_t> shift{0};
    GstWebRTCDataChannel* channel = nullptr;

    JumpingSender() {
        GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
        GstElement* shifter = gst_element_factory_make("identity", nullptr);
        GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au,"
                                             "profile=constrained-baseline,level=(string)3.1");
        g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                     nullptr);
        gst_caps_unref(caps);
        g_object_set(pay, "pt", 102u, "config-interval", -1, "mtu", 1200u, nullptr);
        gst_bin_add_many(GST_BIN(pipe), src, pay, shifter, nullptr);
        gst_element_link_many(src, pay, shifter, nullptr);
        GstPad* out = gst_element_get_static_pad(shifter, "src");
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, renumber, this, nullptr);
        GstPad* in = gst_element_request_pad_simple(wb, "sink_%u");
        gst_pad_link(out, in);
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(in, "transceiver", &trans, nullptr);
        GstCaps* prefs = gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,payload=102,"
                                              "clock-rate=90000,packetization-mode=(string)1,"
                                              "profile-level-id=(string)42e01f");
        g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                     prefs, nullptr);
        gst_caps_unref(prefs);
        gst_object_unref(trans);
        gst_object_unref(in);
        gst_object_unref(out);
        gst_element_set_state(pipe, GST_STATE_PLAYING);
        g_signal_emit_by_name(wb, "create-data-channel", "chat", nullptr, &channel);
    }
    ~JumpingSender() {
        gst_element_set_state(pipe, GST_STATE_NULL);
        if (channel) g_object_unref(channel);
        gst_object_unref(pipe);
    }

    static GstPadProbeReturn renumber(GstPad*, GstPadProbeInfo* info, gpointer self) {
        GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = buf;
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(buf, GST_MAP_READWRITE, &rtp)) {
            gst_rtp_buffer_set_seq(&rtp,
                                   static_cast<std::uint16_t>(gst_rtp_buffer_get_seq(&rtp) +
                                                              static_cast<JumpingSender*>(self)->shift));
            gst_rtp_buffer_unmap(&rtp);
        }
        return GST_PAD_PROBE_OK;
    }

    bool write(std::vector<std::uint8_t> au) {
        GstBuffer* b = gst_buffer_new_memdup(au.data(), au.size());
        return gst_app_src_push_buffer(GST_APP_SRC(src), b) == GST_FLOW_OK;
    }
};

} // namespace

// Near and far ahead: each time the picture comes back, with the keyframe the viewer asks for, and goes
// on. A jump behind cannot cross the connection: the sender's SRTP refuses such packets as replays (and
// the receiver's would drop them); units_test has the reorder buffer's side of it.
TEST(SequenceJump, ThePictureComesBackAfterTheSendersNumbersJumpAhead) {
    util::Runtime rt{2, 1};
    auto ctrl = webrtc::PeerConnection::create(rt.executor(), qlm_test::loopback_config()).value();
    auto decoder = util::make_channel<EncodedFrame>(rt.executor());
    auto counters = std::make_shared<rtc::VideoRxCounters>();
    rtc::Flag need = std::make_shared<std::atomic<bool>>(false);
    rtc::VideoRxCore core(decoder, counters, need);
    Latest<int> units; // access units handed to the decoder, counted as they go
    int handed = 0;
    ctrl->on_rtp([&](webrtc::RtpPacket p) {
        auto buf = std::make_shared<const std::vector<std::uint8_t>>(p.payload.begin(), p.payload.end());
        core.on_packet(p.seq, jitter::SharedBytes::from_vector(buf), p.marker,
                       std::chrono::steady_clock::now());
        while (decoder->try_recv())
            units.set(++handed);
    });
    Latest<webrtc::ConnectionState> states;
    ctrl->on_state_change([&](webrtc::ConnectionState s) { states.set(s); });
    JumpingSender tx;
    qlm_test::trade_candidates(tx.wb, *ctrl);
    const std::string offer = qlm_test::describe_local(tx.wb, "offer");
    const auto answer = run(rt, [&]() -> boost::asio::awaitable<webrtc::SessionDescription> {
        webrtc::SessionDescription o{webrtc::SdpType::Offer, offer};
        (co_await ctrl->set_remote_description(std::move(o))).value();
        auto a = (co_await ctrl->create_answer()).value();
        (co_await ctrl->set_local_description(a)).value();
        co_return a;
    }());
    qlm_test::set_remote(tx.wb, GST_WEBRTC_SDP_TYPE_ANSWER, answer.sdp);
    ASSERT_TRUE(states.wait_for(webrtc::ConnectionState::Connected));

    // 30 pictures a second, a keyframe whenever the viewer asked for one.
    std::atomic<bool> stop{false};
    std::thread feed([&] {
        for (int i = 0; !stop && i < 3000; ++i) {
            const bool key = i == 0 || need->exchange(false);
            if (!tx.write(qlm_test::fake_access_unit(key, key ? 6000 : 1500))) break;
            std::this_thread::sleep_for(33ms);
        }
    });
    const auto more = [&](int n) {
        const int from = units.all().empty() ? 0 : units.all().back();
        return units.wait([&](const std::vector<int>& v) { return !v.empty() && v.back() >= from + n; });
    };
    EXPECT_TRUE(more(20)) << "no picture at all";
    for (int jump : {300, 5000, 20000, 32000}) {
        SCOPED_TRACE(jump);
        tx.shift = static_cast<std::uint16_t>(tx.shift + jump);
        EXPECT_TRUE(more(30)) << "the picture did not come back";
    }
    stop = true;
    feed.join();
    qlm_test::forget_candidates(tx.wb, *ctrl);
    run(rt, ctrl->close());
}
