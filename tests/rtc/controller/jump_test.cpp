// The controller's video path behind its real stack, against a sender whose RTP sequence numbers jump
// (a payloader started again looks so): a webrtcbin of the test's own shifts them on the way out.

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

// Shifts the sequence number of each packet on its way into the sender's stack by `shift`.
GstPadProbeReturn renumber(GstPad*, GstPadProbeInfo* info, gpointer shift) {
    GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(buf, GST_MAP_READWRITE, &rtp)) {
        gst_rtp_buffer_set_seq(&rtp,
                               static_cast<std::uint16_t>(gst_rtp_buffer_get_seq(&rtp) +
                                                          *static_cast<std::atomic<std::uint16_t>*>(shift)));
        gst_rtp_buffer_unmap(&rtp);
    }
    return GST_PAD_PROBE_OK;
}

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
    qlm_test::RawVideoSender tx;
    std::atomic<std::uint16_t> shift{0};
    gst_pad_add_probe(tx.out, GST_PAD_PROBE_TYPE_BUFFER, renumber, &shift, nullptr);
    qlm_test::trade_candidates(tx.wb, *ctrl);
    tx.negotiate(rt, *ctrl);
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
        shift = static_cast<std::uint16_t>(shift + jump);
        EXPECT_TRUE(more(30)) << "the picture did not come back";
    }
    stop = true;
    feed.join();
    qlm_test::forget_candidates(tx.wb, *ctrl);
    run(rt, ctrl->close());
}
