#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rtc/builder.hpp"
#include "support/turn.hpp"
#include "support/pair.hpp"

using namespace std::chrono_literals;

TEST(Turn, RelayOnlyPeerConnectsThroughALocalTurnServer) {
    // A credential that would move the host if it were not escaped into the URI.
    const std::string user = "qlm", pass = "p@ss/w0rd%x";
    testsupport::TurnServer turn(user, pass);
    ASSERT_TRUE(turn.ready()) << "turnserver did not start";
    auto list = util::json::Json::parse(turn.ice_servers_json()).get<std::vector<util::json::Json>>();
    auto hc = rtc::pc_config(list).value();
    hc.relay_only = true;
    hc.local_addresses = {"127.0.0.1"};
    auto cc = qlm_test::loopback_config();

    util::Runtime rt(2, 1);
    qlm_test::Latest<std::string> host_candidates;
    qlm_test::Latest<webrtc::Message> got;
    qlm_test::Latest<bool> open;
    qlm_test::Pair p(rt, hc, cc);
    std::weak_ptr<webrtc::PeerConnection> wc = p.ctrl;
    p.host->on_local_candidate([&, wc](webrtc::IceCandidate c) {
        host_candidates.set(c.candidate);
        if (auto pc = wc.lock()) (void)pc->add_remote_candidate(c.mline, c.candidate);
    });
    p.ctrl->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> dc) {
        dc->on_message([&](webrtc::Message m) { got.set(std::move(m)); });
    });
    auto chat = p.host->create_data_channel("chat").value();
    chat->on_open([&] { open.set(true); });
    p.negotiate();
    ASSERT_TRUE(p.host_states.wait_for(webrtc::ConnectionState::Connected, 15000ms));
    ASSERT_TRUE(open.wait_for(true));
    ASSERT_TRUE(chat->send_text("through the relay"));
    EXPECT_TRUE(got.wait_for({false, "through the relay"}));
    auto cands = host_candidates.all();
    ASSERT_FALSE(cands.empty());
    for (auto& c : cands)
        EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
    p.close_both();
}
