#pragma once
// Both ends of a session in one process: a host and a controller record built on build_pc, with their
// outgoing signals carried to the other side's handle_signal, one at a time and in order, as an owner
// would. A scratch data directory holds the device key and known_hosts.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "foundation/crypto.hpp"
#include "support/scratch.hpp"
#include "rtc/session.hpp"
#include "util/json.hpp"
#include "support/pair.hpp"

namespace qlm_test {

using util::json::Json;

// A data directory of its own, and host candidates on 127.0.0.1 only.
struct IsolatedEnv {
    ScratchDir dir;
    EnvGuard env;
    IsolatedEnv() {
        env.set("ProgramData", dir.path().string());
        env.set("QLM_ICE_ADDRESSES", "127.0.0.1");
    }
};

struct Ends {
    util::Runtime& rt;
    rtc::SignalTx host_tx, ctrl_tx;
    std::shared_ptr<rtc::PeerSession> host, ctrl;
    Latest<Json> host_sent, ctrl_sent;                // what each side put on its channel
    Latest<std::string> host_errors, ctrl_errors;     // handle_signal failures
    Latest<webrtc::ConnectionState> host_states, ctrl_states;
    // Changes (or drops, by returning false) a host payload on its way to the controller.
    std::function<bool(Json&)> host_to_ctrl;
    std::vector<std::future<void>> pumps;

    Ends(util::Runtime& r, std::optional<rtc::HostVerify> expect, std::vector<Json> ice = {})
        : rt(r), host_tx(util::make_channel<signaling::ClientMsg>(rt.executor())),
          ctrl_tx(util::make_channel<signaling::ClientMsg>(rt.executor())) {
        auto hpc = run(rt, rtc::build_pc("s1", ice, host_tx)).value();
        auto cpc = run(rt, rtc::build_pc("s1", ice, ctrl_tx)).value();
        hpc->on_state_change([this](webrtc::ConnectionState s) {
            rtc::log_state(s);
            host_states.set(s);
        });
        cpc->on_state_change([this](webrtc::ConnectionState s) {
            rtc::log_state(s);
            ctrl_states.set(s);
        });
        host = rtc::PeerSession::make(rt.executor(), hpc, "s1", host_tx, std::nullopt);
        ctrl = rtc::PeerSession::make(rt.executor(), cpc, "s1", ctrl_tx, std::move(expect));
        pumps.push_back(pump(host_tx, ctrl, host_sent, ctrl_errors, true));
        pumps.push_back(pump(ctrl_tx, host, ctrl_sent, host_errors, false));
    }

    ~Ends() {
        try {
            run(rt, host->close());
            run(rt, ctrl->close());
        } catch (...) {
        }
        host_tx->close();
        ctrl_tx->close();
        for (auto& p : pumps) p.wait_for(std::chrono::seconds(5));
    }

    std::future<void> pump(rtc::SignalTx from, std::shared_ptr<rtc::PeerSession> to, Latest<Json>& sent,
                           Latest<std::string>& errors, bool from_host) {
        return boost::asio::co_spawn(
            rt.executor(),
            [this, from, to, &sent, &errors, from_host]() -> boost::asio::awaitable<void> {
                while (auto m = co_await from->recv()) {
                    auto* s = std::get_if<signaling::ClientMsg::Signal>(&m->msg);
                    if (!s) continue;
                    sent.set(s->data);
                    Json data = s->data;
                    if (from_host && host_to_ctrl && !host_to_ctrl(data)) continue;
                    auto r = co_await to->handle_signal(std::move(data));
                    if (!r) errors.set(r.error().message());
                }
            },
            boost::asio::use_future);
    }

    // The host's channels, then its offer.
    Result<> start(const std::vector<std::string>& labels = {"chat"}, bool video = false) {
        for (const auto& l : labels)
            if (auto c = host->pc->create_data_channel(l); !c) return std::unexpected(c.error());
        if (video)
            if (auto t = host->pc->add_h264_track(); !t) return std::unexpected(t.error());
        return run(rt, host->send_offer());
    }
};

inline std::string host_pubkey() { return crypto::DeviceKey::load_or_create().value().pubkey_b64(); }

} // namespace qlm_test
