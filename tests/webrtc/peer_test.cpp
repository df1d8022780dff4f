#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "support/log_capture.hpp"
#include "support/pair.hpp"
#include "webrtc/fingerprint.hpp"
#include "webrtc/pacer.hpp"

using namespace std::chrono_literals;
using qlm_test::Latest;
using qlm_test::Pair;
using qlm_test::run;
using webrtc::ConnectionState;
using webrtc::DataChannel;
using webrtc::Message;

namespace {

// Fake access units: the payloader only splits NAL units, it does not decode them.
std::vector<std::uint8_t> fake_au(bool idr, std::size_t size) {
    std::vector<std::uint8_t> au;
    if (idr) {
        for (std::uint8_t b : {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe8})
            au.push_back(b);
        for (std::uint8_t b : {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80})
            au.push_back(b);
    }
    for (std::uint8_t b : {0, 0, 0, 1})
        au.push_back(b);
    au.push_back(idr ? 0x65 : 0x41);
    for (std::size_t i = 0; i < size; ++i)
        au.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
    return au;
}

struct Channels {
    Latest<std::shared_ptr<DataChannel>> announced;
    Latest<std::string> opened;
    Latest<Message> host_got, ctrl_got;
};

} // namespace

class PeerTest : public ::testing::Test {
protected:
    util::Runtime rt{2, 1};
};

TEST_F(PeerTest, ChannelsOpenWithTheirOptionsAndCarryMessagesBothWays) {
    Channels ch;
    Pair p(rt);
    auto chat = p.host->create_data_channel("chat").value();
    auto input = p.host->create_data_channel("input", {false, 10}).value();
    EXPECT_FALSE(chat->send_text("too early")) << "a send before open is refused, not a crash";
    chat->on_open([&] { ch.opened.set("host:chat"); });
    chat->on_message([&](Message m) { ch.host_got.set(std::move(m)); });
    p.ctrl->on_data_channel([&](std::shared_ptr<DataChannel> dc) {
        dc->on_message([&, dc](Message m) {
            ch.ctrl_got.set(m);
            if (dc->label() == "chat" && m.data == "ping") (void)dc->send_text("pong");
        });
        dc->on_open([&, l = dc->label()] { ch.opened.set("ctrl:" + l); });
        ch.announced.set(dc);
    });

    auto offer = p.negotiate();
    EXPECT_EQ(webrtc::fingerprint_lines(offer.sdp).size(), 1u);
    ASSERT_TRUE(p.host_states.wait_for(ConnectionState::Connected));
    ASSERT_TRUE(p.ctrl_states.wait_for(ConnectionState::Connected));
    ASSERT_TRUE(ch.opened.wait([](auto& v) { return v.size() == 3; })) << "host chat, ctrl chat, ctrl input";
    EXPECT_TRUE(p.host->admitted());
    EXPECT_TRUE(p.ctrl->admitted());
    auto announced = ch.announced.all();
    ASSERT_EQ(announced.size(), 2u);
    for (auto& dc : announced) {
        if (dc->label() == "input") {
            EXPECT_FALSE(dc->options().ordered);
            EXPECT_EQ(dc->options().max_retransmits, 10);
        } else {
            EXPECT_EQ(dc->label(), "chat");
            EXPECT_TRUE(dc->options().ordered);
            EXPECT_FALSE(dc->options().max_retransmits);
        }
    }

    ASSERT_TRUE(chat->send_text("ping"));
    EXPECT_TRUE(ch.host_got.wait_for({false, "pong"}));
    std::string big(16384, 'x');
    big[0] = '\0';
    ASSERT_TRUE(input->send_binary(big));
    std::string max(65536, 'y');
    ASSERT_TRUE(chat->send_binary(max));
    EXPECT_TRUE(ch.ctrl_got.wait_for({true, big}));
    EXPECT_TRUE(ch.ctrl_got.wait_for({true, max}));
    EXPECT_FALSE(chat->send_binary(std::string(65537, 'z'))) << "the stack's refusal is returned";
}

TEST_F(PeerTest, MessagesOfOneChannelArriveInOrderOneAtATime) {
    std::atomic<int> inside{0}, overlap{0};
    Latest<int> got;
    Latest<bool> open;
    Pair p(rt);
    auto files = p.host->create_data_channel("files").value();
    p.ctrl->on_data_channel([&](std::shared_ptr<DataChannel> dc) {
        dc->on_message([&](Message m) {
            if (inside.fetch_add(1) != 0) overlap++;
            std::this_thread::sleep_for(1ms);
            got.set(std::stoi(m.data));
            inside.fetch_sub(1);
        });
    });
    files->on_open([&] { open.set(true); });
    p.negotiate();
    ASSERT_TRUE(open.wait_for(true));
    constexpr int N = 200;
    for (int i = 0; i < N; ++i)
        ASSERT_TRUE(files->send_text(std::to_string(i)));
    ASSERT_TRUE(got.wait([](auto& v) { return v.size() == N; }));
    auto all = got.all();
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(all[i], i);
    EXPECT_EQ(overlap.load(), 0);
}

TEST_F(PeerTest, CertificateThatDoesNotMatchTheFingerprintIsRefusedBeforeAnyMessage) {
    std::atomic<int> seen{0};
    Pair p(rt);
    auto chat = p.host->create_data_channel("chat").value();
    chat->on_open([chat] { (void)chat->send_text("secret"); });
    p.ctrl->on_data_channel([&](std::shared_ptr<DataChannel> dc) {
        dc->on_open([&] { seen++; });
        dc->on_message([&](Message) { seen++; });
    });
    // What a man in the middle would do: pass the offer on with its own certificate's fingerprint.
    p.tamper_offer = [](webrtc::SessionDescription& d) {
        auto lines = webrtc::fingerprint_lines(d.sdp);
        ASSERT_FALSE(lines.empty());
        std::string fake = "a=fingerprint:sha-256 ";
        for (int i = 0; i < 32; ++i)
            fake += i ? ":AA" : "AA";
        for (const auto& l : lines)
            d.sdp.replace(d.sdp.find(l), l.size(), fake);
    };
    p.negotiate();
    EXPECT_TRUE(p.ctrl_states.wait_for(ConnectionState::Failed));
    EXPECT_TRUE(p.ctrl_states.wait_for(ConnectionState::Closed));
    EXPECT_FALSE(p.ctrl->admitted());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen.load(), 0);
    for (auto s : p.ctrl_states.all())
        EXPECT_NE(s, ConnectionState::Connected);
}

TEST_F(PeerTest, DescriptionWithDifferingFingerprintLinesIsRefused) {
    Pair p(rt);
    auto track = p.host->add_h264_track().value();
    auto chat = p.host->create_data_channel("chat").value();
    auto result = run(rt, [&]() -> boost::asio::awaitable<Result<>> {
        auto offer = (co_await p.host->create_offer()).value();
        auto lines = webrtc::fingerprint_lines(offer.sdp);
        EXPECT_EQ(lines.size(), 2u) << "one per m-line";
        auto pos = offer.sdp.rfind(lines.back());
        offer.sdp.replace(pos + lines.back().size() - 2, 2, lines.back().ends_with("00") ? "11" : "00");
        co_return co_await p.ctrl->set_remote_description(offer);
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "DTLS fingerprint lines of the description differ");
}

TEST_F(PeerTest, VideoReachesTheReaderAndKeyframeRequestsAndReportsReachTheSender) {
    // Without the send path's latency the RTP session warns for every packet; handing the latency out
    // before the connection is up makes the send bin warn instead.
    qlm_test::LogCapture rtp_session_log("gstreamer::rtpsession");
    qlm_test::LogCapture send_bin_log("gstreamer::webrtctransportsendbin");
    Latest<webrtc::RtpPacket> rtp;
    Latest<webrtc::RtcpEvent> rtcp;
    // A header extension in the offer does not make the payloader write it.
    auto config = qlm_test::loopback_config();
    config.video_extensions = {
        {1, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}};
    Pair p(rt, config, config);
    auto track = p.host->add_h264_track().value();
    auto chat = p.host->create_data_channel("chat").value();
    p.ctrl->on_rtp([&](webrtc::RtpPacket pkt) { rtp.set(std::move(pkt)); });
    p.host->on_rtcp([&](webrtc::RtcpEvent ev) { rtcp.set(std::move(ev)); });
    auto offer = p.negotiate();
    EXPECT_NE(offer.sdp.find("a=rtpmap:102 H264/90000"), std::string::npos) << offer.sdp;
    EXPECT_NE(offer.sdp.find("a=sendonly"), std::string::npos);
    ASSERT_TRUE(p.ctrl_states.wait_for(ConnectionState::Connected));
    // The sender knows where ICE paired with its peer: that address is what a host counts places by.
    std::optional<webrtc::PeerConnection::IcePair> pair;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !pair && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        pair = p.host->paired();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->remote_address, "127.0.0.1");

    std::atomic<bool> stop{false};
    std::thread pump([&] {
        for (int i = 0; !stop && i < 400; ++i) {
            auto au = fake_au(i % 30 == 0, i % 30 == 0 ? 5000 : 800);
            if (!track->write(au, std::chrono::steady_clock::now(), 33'333'333ns)) break;
            std::this_thread::sleep_for(10ms);
        }
    });
    EXPECT_TRUE(rtp.wait([](auto& v) { return v.size() > 20; }));
    auto pkts = rtp.all();
    ASSERT_FALSE(pkts.empty());
    EXPECT_EQ(pkts.front().payload_type, 102);
    bool marker = false;
    for (auto& k : pkts)
        marker |= k.marker;
    EXPECT_TRUE(marker) << "access units end with the marker bit";
    // A header extension on the host's packets would be numbered and remembered by its RTP session,
    // waiting for feedback that never comes: memory that grows as long as the session runs.
    for (auto& k : pkts)
        EXPECT_FALSE(k.extension) << "packet " << k.seq;
    for (auto* log : {&rtp_session_log, &send_bin_log})
        for (const auto& line : log->lines())
            EXPECT_FALSE(line.starts_with("warning")) << line;

    EXPECT_TRUE(p.ctrl->request_keyframe());
    EXPECT_TRUE(rtcp.wait(
        [](auto& v) {
            for (auto& e : v)
                if (e.pli) return true;
            return false;
        },
        3000ms));
    // With the one-second minimum interval reports come well within three seconds.
    EXPECT_TRUE(rtcp.wait(
        [](auto& v) {
            for (auto& e : v)
                for (auto& rr : e.receiver_reports)
                    if (!rr.blocks.empty()) return true;
            return false;
        },
        4000ms));
    stop = true;
    pump.join();
    EXPECT_FALSE(p.host->request_keyframe()) << "the host receives no video";
}

TEST_F(PeerTest, AKeyframesPacketsLeaveSpacedAndArriveWhole) {
    using Arrival = std::pair<std::chrono::steady_clock::time_point, webrtc::RtpPacket>;
    Latest<Arrival> rtp;
    Pair p(rt);
    auto track = p.host->add_h264_track().value();
    auto chat = p.host->create_data_channel("chat").value();
    p.ctrl->on_rtp([&](webrtc::RtpPacket pkt) {
        rtp.set({std::chrono::steady_clock::now(), std::move(pkt)});
    });
    p.negotiate();
    ASSERT_TRUE(p.ctrl_states.wait_for(ConnectionState::Connected));

    // About 250 packets at the payloader's 1200 bytes, in one write as the encoder hands them over.
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(track->write(fake_au(true, 300'000), written, 40ms));
    ASSERT_TRUE(rtp.wait([](auto& v) { return !v.empty() && v.back().second.marker; }, 5000ms));
    auto got = rtp.all();
    const auto n = got.size();
    ASSERT_GT(n, 240u);
    for (std::size_t i = 1; i < n; ++i)
        ASSERT_EQ(got[i].second.seq, static_cast<std::uint16_t>(got[0].second.seq + i)) << "none lost";
    // Beyond what the pacer lets run ahead, the packets leave at its rate: the last of 300 kB leaves
    // at least about 20 ms after the write, where unspaced they all arrived within about 11 ms even in
    // a sanitizer build. Timed from the write, not from the first arrival: a stall of the receiver's
    // reading or a slow sleep only makes the last arrive later, never sooner.
    double bytes = 0;
    for (const auto& a : got)
        bytes += static_cast<double>(a.second.payload.size());
    const webrtc::BytePacer pacer(webrtc::VIDEO_PACE_BYTES_PER_SECOND, webrtc::VIDEO_PACE_BURST_BYTES,
                                  webrtc::VIDEO_PACE_MIN_WAIT);
    const double paced = bytes - pacer.most_ahead(1200);
    ASSERT_GT(paced, 0.0);
    EXPECT_GE(got.back().first - written,
              std::chrono::duration<double>(paced / webrtc::VIDEO_PACE_BYTES_PER_SECOND));
}

// A standard receiver plays pictures out by their RTP time stamps, so those count the time between the
// captures, whenever the units were written.
TEST_F(PeerTest, RtpTimeStampsCountTheTimeBetweenTheCaptures) {
    Latest<webrtc::RtpPacket> rtp;
    Pair p(rt);
    auto track = p.host->add_h264_track().value();
    auto chat = p.host->create_data_channel("chat").value();
    p.ctrl->on_rtp([&](webrtc::RtpPacket pkt) { rtp.set(std::move(pkt)); });
    p.negotiate();
    ASSERT_TRUE(p.ctrl_states.wait_for(ConnectionState::Connected));
    const auto ends = [](std::size_t n) {
        return [n](const std::vector<webrtc::RtpPacket>& v) {
            return static_cast<std::size_t>(
                       std::count_if(v.begin(), v.end(), [](auto& k) { return k.marker; })) >= n;
        };
    };

    // Taken 700 ms apart, written one right after the other; the third taken 40 ms after the second
    // but written only once the second has arrived.
    const auto t = std::chrono::steady_clock::now();
    ASSERT_TRUE(track->write(fake_au(true, 3000), t - 700ms, 40ms));
    ASSERT_TRUE(track->write(fake_au(false, 500), t, 40ms));
    ASSERT_TRUE(rtp.wait(ends(2), 5000ms));
    ASSERT_TRUE(track->write(fake_au(false, 500), t + 40ms, 40ms));
    ASSERT_TRUE(rtp.wait(ends(3), 5000ms));
    std::vector<std::uint32_t> stamps;
    for (const auto& k : rtp.all())
        if (k.marker) stamps.push_back(k.timestamp);
    ASSERT_EQ(stamps.size(), 3u);
    EXPECT_EQ(static_cast<std::uint32_t>(stamps[1] - stamps[0]), 63'000u);
    EXPECT_EQ(static_cast<std::uint32_t>(stamps[2] - stamps[1]), 3'600u);
}

TEST_F(PeerTest, CloseOnEitherSideEndsTheOther) {
    for (bool host_closes : {true, false}) {
        Latest<std::string> open;
        Pair p(rt);
        auto chat = p.host->create_data_channel("chat").value();
        auto meta = p.host->create_data_channel("meta").value();
        chat->on_open([&] { open.set("host:chat"); });
        meta->on_open([&] { open.set("host:meta"); });
        p.ctrl->on_data_channel([&](std::shared_ptr<DataChannel> dc) { open.set("ctrl:" + dc->label()); });
        p.negotiate();
        ASSERT_TRUE(p.host_states.wait_for(ConnectionState::Connected));
        ASSERT_TRUE(p.ctrl_states.wait_for(ConnectionState::Connected));
        // Both channels open on both sides: a close finds them all.
        ASSERT_TRUE(open.wait([](auto& v) { return v.size() == 4; }));
        auto& closer = host_closes ? p.host : p.ctrl;
        auto& other_states = host_closes ? p.ctrl_states : p.host_states;
        run(rt, closer->close());
        run(rt, closer->close()); // twice is harmless
        EXPECT_EQ(closer->state(), ConnectionState::Closed);
        // The bound only stops a hang: the other side learns of a close from the peer, not from a timeout.
        EXPECT_TRUE(other_states.wait_for(ConnectionState::Closed, 20000ms))
            << "host closes: " << host_closes;
        EXPECT_FALSE(chat->send_text("after close"));
        auto late = run(rt, closer->create_offer());
        EXPECT_FALSE(late);
    }
}

// A channel we create opens, and may even close, on the stack's threads while its creator has yet
// to set its handlers: a handler set afterwards still hears of the open or the close, once.
TEST_F(PeerTest, AHandlerSetAfterItsChannelOpenedOrClosedStillHearsOfIt) {
    const auto poll = [](auto pred) {
        for (auto until = std::chrono::steady_clock::now() + 20s; !pred();) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    Latest<std::shared_ptr<DataChannel>> announced;
    Latest<std::string> heard;
    Pair p(rt);
    p.ctrl->on_data_channel([&](std::shared_ptr<DataChannel> dc) {
        dc->on_close([&] { heard.set("ctrl:close"); });
        announced.set(std::move(dc));
    });
    auto first = p.host->create_data_channel("chat").value();
    p.negotiate();
    ASSERT_TRUE(p.host_states.wait_for(ConnectionState::Connected));
    ASSERT_TRUE(announced.wait([](auto& v) { return v.size() == 1; }));
    // Made on an association that is up: it opens without waiting for anything of ours.
    auto late = p.host->create_data_channel("meta").value();
    ASSERT_TRUE(poll([&] { return late->is_open(); }));
    late->on_open([&] { heard.set("host:open"); });
    EXPECT_TRUE(heard.wait_for("host:open"));
    ASSERT_TRUE(announced.wait([](auto& v) { return v.size() == 2; }));
    announced.all()[1]->close();
    ASSERT_TRUE(heard.wait_for("ctrl:close"));
    ASSERT_TRUE(poll([&] { return !late->is_open(); }));
    late->on_close([&] { heard.set("host:close"); });
    EXPECT_TRUE(heard.wait_for("host:close"));
    late->on_open([&] { heard.set("host:open again"); });
    late->on_close([&] { heard.set("host:close again"); });
    // The first channel, still open, carries a round trip: anything queued for `late` has run by now.
    Latest<Message> echo;
    first->on_message([&](Message m) { echo.set(std::move(m)); });
    announced.all()[0]->on_message([dc = announced.all()[0]](Message m) { (void)dc->send_text(m.data); });
    ASSERT_TRUE(first->send_text("ping"));
    ASSERT_TRUE(echo.wait([](auto& v) { return !v.empty(); }));
    const auto all = heard.all();
    EXPECT_EQ(std::count(all.begin(), all.end(), "host:open"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "host:close"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "host:open again"), 0) << "an event is heard once";
    EXPECT_EQ(std::count(all.begin(), all.end(), "host:close again"), 0);
}

TEST_F(PeerTest, CandidateTextsThatAreNoCandidateLinesAreRefused) {
    Pair p(rt);
    EXPECT_TRUE(p.ctrl->add_remote_candidate(0, "")) << "end of candidates";
    EXPECT_TRUE(p.ctrl->add_remote_candidate(0, "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"))
        << "held until the remote description is set";
    for (const char* bad :
         {"a=end-of-candidates", "bogus", "candidate:1 1 UDP 1 127.0.0.1 1 typ host\r\na=x"})
        EXPECT_FALSE(p.ctrl->add_remote_candidate(0, bad)) << bad;
}

// The stack keeps and checks every candidate it is given: a peer's are counted, before and after its
// description alike.
TEST_F(PeerTest, APeerThatSendsCandidatesWithoutEndIsRefusedPastTheCap) {
    Pair p(rt); // only its offer: its own candidates go to its own controller
    auto chat = p.host->create_data_channel("chat").value();
    auto lone = webrtc::PeerConnection::create(rt.executor(), qlm_test::loopback_config()).value();
    auto cand = [](int i) {
        return "candidate:" + std::to_string(i) + " 1 UDP 2015363327 127.0.0.1 " + std::to_string(40000 + i) +
               " typ host";
    };
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(lone->add_remote_candidate(0, cand(i))) << i;
    auto offer = run(rt, p.host->create_offer()).value();
    ASSERT_TRUE(run(rt, lone->set_remote_description(offer)));
    for (int i = 100; i < 256; ++i)
        ASSERT_TRUE(lone->add_remote_candidate(0, cand(i))) << i;
    EXPECT_FALSE(lone->add_remote_candidate(0, cand(256)));
    EXPECT_TRUE(lone->add_remote_candidate(0, "")) << "the end of candidates is no candidate";
    run(rt, lone->close());
}

TEST_F(PeerTest, SilentReceiverWatchReportsFailed) {
    Pair p(rt);
    auto chat = p.host->create_data_channel("chat").value();
    p.negotiate();
    ASSERT_TRUE(p.ctrl_states.wait_for(ConnectionState::Connected));
    p.ctrl->watch(webrtc::PeerConnection::Watch::Rtp, 300ms);
    EXPECT_TRUE(p.ctrl_states.wait_for(ConnectionState::Failed, 3000ms));
}

// The peer's answers to this side's closes come in while the pipeline stops: each one makes or drops
// a stream of the SCTP decoder while the stop removes them all. The sanitizer sees a freed stream only
// where GLib takes its objects from malloc, as the test's environment has it, and only when an answer
// meets the stop: so, many rounds. The stack draws each connection's SCTP association from 65535 ids
// shared by the process, and one that draws a live one's never opens a channel: one such round is let pass.
TEST_F(PeerTest, ThePeersAnswersToTheClosesThatComeInWhileThePipelineStopsCostNothing) {
    constexpr std::size_t channels = 100;
    auto cfg = qlm_test::loopback_config();
    cfg.close_answer_wait = 0ms;
    int unopened = 0;
    for (int round = 0; round < 20; ++round) {
        Latest<int> opened;
        Pair p(rt, qlm_test::loopback_config(), cfg);
        std::vector<std::shared_ptr<DataChannel>> kept;
        for (std::size_t i = 0; i < channels; ++i)
            kept.push_back(p.host->create_data_channel("c" + std::to_string(i)).value());
        p.ctrl->on_data_channel(
            [&](std::shared_ptr<DataChannel> dc) { dc->on_open([&] { opened.set(1); }); });
        p.negotiate();
        ASSERT_TRUE(p.ctrl_states.wait_for(ConnectionState::Connected));
        if (!opened.wait([&](auto& v) { return v.size() == channels; }, 60000ms)) ++unopened;
        run(rt, p.ctrl->close());
        EXPECT_EQ(p.ctrl->state(), ConnectionState::Closed);
    }
    EXPECT_LE(unopened, 1);
}

// Sends that wait for room at a peer that has stopped taking data end with this side's close.
TEST_F(PeerTest, ACloseEndsTheSendsThatWaitForRoomAtAPeerThatHasGone) {
    constexpr std::size_t channels = 30;
    constexpr std::size_t megabyte = 1 << 20;
    Latest<int> opened;
    Latest<bool> flowing; // once the controller has taken a megabyte: the sends run at the channel's speed
    std::atomic<std::size_t> got{0};
    Pair p(rt);
    std::vector<std::shared_ptr<DataChannel>> kept;
    for (std::size_t i = 0; i < channels; ++i)
        kept.push_back(p.host->create_data_channel("c" + std::to_string(i)).value());
    p.ctrl->on_data_channel([&](std::shared_ptr<DataChannel> dc) {
        dc->on_open([&] { opened.set(1); });
        dc->on_message([&](Message m) {
            const std::size_t now = got += m.data.size();
            if (now >= megabyte && now - m.data.size() < megabyte) flowing.set(true);
        });
    });
    p.negotiate();
    ASSERT_TRUE(p.ctrl_states.wait_for(ConnectionState::Connected));
    ASSERT_TRUE(opened.wait([&](auto& v) { return v.size() == channels; }, 60000ms));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const std::string block(4096, 'x');
        while (!stop)
            for (auto& c : kept)
                if (c->buffered_amount() < 256 * 1024) (void)c->send_binary(block);
    });
    flowing.wait([](auto& v) { return !v.empty(); }, 60000ms);
    run(rt, p.ctrl->close()); // from here nothing the host sends is taken
    stop = true;
    sender.join();
    ASSERT_GE(got.load(), megabyte);
    run(rt, p.host->close()); // a close that waits for the sends times out here
    EXPECT_EQ(p.host->state(), ConnectionState::Closed);
}

// A peer that opens channels without end: one of a label this side does not take is closed at once,
// and past the cap so is every other; neither is announced. The threads the stack made for them end
// with them, on both sides (the peak, which the peer's pace sets, is shown, not held to a bound).
TEST_F(PeerTest, ThePeersChannelsOfUnknownLabelsAndPastTheCapAreClosedAtOnce) {
    auto cfg = qlm_test::loopback_config();
    cfg.peer_channel_labels = std::vector<std::string>{"chat"};
    cfg.max_peer_channels = 4;
    Latest<std::string> announced;
    Latest<int> closed;
    Pair p(rt, qlm_test::loopback_config(), cfg);
    p.ctrl->on_data_channel([&](std::shared_ptr<DataChannel> dc) { announced.set(dc->label()); });
    std::vector<std::shared_ptr<DataChannel>> opened{p.host->create_data_channel("chat").value()};
    p.negotiate();
    ASSERT_TRUE(p.ctrl_states.wait_for(ConnectionState::Connected));
    ASSERT_TRUE(announced.wait_for("chat"));
    const auto threads = [] {
        std::size_t n = 0;
        for (const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
            n += t.exists();
        return n;
    };
    const std::size_t before = threads();
    for (int i = 0; i < 200; ++i) {
        auto dc = p.host->create_data_channel(i % 20 == 0 ? "chat" : "junk-" + std::to_string(i)).value();
        dc->on_close([&] { closed.set(1); });
        opened.push_back(std::move(dc));
    }
    // Three more "chat" reach the cap of four; the seven after them and the 190 of other labels close.
    // Two hundred channels take their time on a busy machine: the deadlines only bound a hang.
    std::size_t peak = before;
    const auto all_closed = [](auto& v) { return v.size() == 197; };
    for (auto until = std::chrono::steady_clock::now() + 240s;
         !closed.wait(all_closed, 20ms) && std::chrono::steady_clock::now() < until;)
        peak = std::max(peak, threads());
    EXPECT_TRUE(closed.wait(all_closed, 0ms)) << closed.all().size();
    EXPECT_TRUE(announced.wait([](auto& v) { return v.size() == 4; }));
    for (const auto& l : announced.all())
        EXPECT_EQ(l, "chat");
    EXPECT_EQ(announced.all().size(), 4u);
    // Left: the three more "chat" of each side, two threads each, and a few idle ones of the pools
    // (the two hundred kept about two hundred each).
    const std::size_t bound = before + 40;
    std::size_t after = threads();
    for (auto until = std::chrono::steady_clock::now() + 60s;
         after > bound && std::chrono::steady_clock::now() < until; after = threads())
        std::this_thread::sleep_for(20ms);
    std::cout << "threads before the peer's 200 channels " << before << ", at the peak " << peak << ", after "
              << after << "\n";
    EXPECT_LE(after, bound);
}
