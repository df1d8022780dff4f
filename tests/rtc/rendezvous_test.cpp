#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/ws_client.hpp"
#include "support/harness.hpp"
#include "support/rendezvous.hpp"

using namespace std::chrono_literals;
using qlm_test::Json;
using qlm_test::run;

namespace {

// Carries one session's signals between its outgoing channel and a WebSocket of the real server, and
// applies what arrives, one payload at a time, as an owner would.
class Bridge {
public:
    Bridge(util::Runtime& rt, std::unique_ptr<rvtest::WsClient> ws) : rt_(rt), ws_(std::move(ws)) {}
    ~Bridge() { stop(); }

    void start(rtc::SignalTx tx, std::shared_ptr<rtc::PeerSession> session) {
        thread_ = std::thread([this, tx, session] {
            while (!stop_) {
                while (auto m = tx->try_recv()) ws_->send(signaling::write(*m));
                auto frame = ws_->recv(20ms);
                if (!frame) continue;
                auto msg = signaling::read(*frame);
                if (!msg) continue;
                if (auto* s = std::get_if<signaling::ServerMsg::Signal>(&msg->msg)) {
                    auto r = run(rt_, session->handle_signal(s->data));
                    if (!r) errors.set(r.error().message());
                } else if (std::holds_alternative<signaling::ServerMsg::PeerGone>(msg->msg)) {
                    peer_gone.set(true);
                }
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    rvtest::WsClient& ws() { return *ws_; }

    qlm_test::Latest<std::string> errors;
    qlm_test::Latest<bool> peer_gone;

private:
    util::Runtime& rt_;
    std::unique_ptr<rvtest::WsClient> ws_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

TEST(Rendezvous, SessionNegotiatesThroughTheSignallingServer) {
    qlm_test::IsolatedEnv env;
    testsupport::Rendezvous server;
    util::Runtime rt(2, 1);

    auto host_id = rvtest::register_device(server.port(), "host-uuid", 1);
    rvtest::register_device(server.port(), "ctrl-uuid", 2);
    auto host_ws = std::make_unique<rvtest::WsClient>(server.port());
    auto ctrl_ws = std::make_unique<rvtest::WsClient>(server.port());
    ASSERT_EQ(host_ws->hello("host-uuid", "host").value("type", ""), "welcome");
    ASSERT_EQ(ctrl_ws->hello("ctrl-uuid", "controller").value("type", ""), "welcome");
    ctrl_ws->send(signaling::write(signaling::ClientMsg::Connect{host_id}));
    auto ok = ctrl_ws->recv_json();
    ASSERT_EQ(ok.value("type", ""), "connect-ok") << ok.dump();
    auto incoming = host_ws->recv_json();
    ASSERT_EQ(incoming.value("type", ""), "incoming") << incoming.dump();
    const std::string sid = incoming["session"];
    host_ws->send(signaling::write(signaling::ClientMsg::Accept{sid}));
    auto host_acc = host_ws->recv_json();
    auto ctrl_acc = ctrl_ws->recv_json();
    ASSERT_EQ(host_acc.value("type", ""), "accepted");
    ASSERT_EQ(ctrl_acc.value("type", ""), "accepted");
    auto ice = ctrl_acc.value("iceServers", Json::array()).get<std::vector<Json>>();

    auto host_tx = util::make_channel<signaling::ClientMsg>(rt.executor());
    auto ctrl_tx = util::make_channel<signaling::ClientMsg>(rt.executor());
    qlm_test::Latest<webrtc::ConnectionState> host_states, ctrl_states;
    qlm_test::Latest<webrtc::Message> got;
    Bridge hb(rt, std::move(host_ws)), cb(rt, std::move(ctrl_ws));
    auto hpc = run(rt, rtc::build_pc(sid, ice, host_tx)).value();
    auto cpc = run(rt, rtc::build_pc(sid, ice, ctrl_tx)).value();
    hpc->on_state_change([&](webrtc::ConnectionState s) { host_states.set(s); });
    cpc->on_state_change([&](webrtc::ConnectionState s) { ctrl_states.set(s); });
    auto host = rtc::PeerSession::make(rt.executor(), hpc, sid, host_tx, std::nullopt);
    auto ctrl = rtc::PeerSession::make(rt.executor(), cpc, sid, ctrl_tx,
                                       rtc::HostVerify{rtc::RegisteredKey::Registered{qlm_test::host_pubkey()}, host_id});
    cpc->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> dc) {
        dc->on_message([&](webrtc::Message m) { got.set(std::move(m)); });
    });
    auto chat = hpc->create_data_channel("chat").value();
    qlm_test::Latest<bool> open;
    chat->on_open([&] { open.set(true); });
    hb.start(host_tx, host);
    cb.start(ctrl_tx, ctrl);

    ASSERT_TRUE(run(rt, host->send_offer()));
    EXPECT_TRUE(ctrl_states.wait_for(webrtc::ConnectionState::Connected, 15000ms));
    EXPECT_TRUE(host_states.wait_for(webrtc::ConnectionState::Connected, 15000ms));
    ASSERT_TRUE(open.wait_for(true));
    ASSERT_TRUE(chat->send_text("via the hub"));
    EXPECT_TRUE(got.wait_for({false, "via the hub"}));
    EXPECT_TRUE(hb.errors.all().empty());
    EXPECT_TRUE(cb.errors.all().empty());

    // The controller ends the session; the host's connection sees it.
    run(rt, ctrl->close());
    EXPECT_TRUE(host_states.wait_for(webrtc::ConnectionState::Closed, 3000ms));
    chat->on_open(nullptr);
    hb.stop();
    cb.stop();
    run(rt, host->close());
}
