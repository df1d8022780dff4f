#pragma once
// Two peer connections in one process on 127.0.0.1, with their candidates handed across directly.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "util/runtime.hpp"
#include "webrtc/peer_connection.hpp"

namespace qlm_test {

// Runs a coroutine on the run time and waits for it, at most `limit`.
template <class T>
T run(util::Runtime& rt, boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto fut = boost::asio::co_spawn(rt.executor(), std::move(aw), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine timed out");
    return fut.get();
}

// A value that other threads set and a test waits for.
template <class T> class Latest {
public:
    void set(T v) {
        {
            std::lock_guard lk(mu_);
            values_.push_back(std::move(v));
        }
        cv_.notify_all();
    }
    // Waits until pred holds for the values seen so far.
    bool wait(std::function<bool(const std::vector<T>&)> pred,
              std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return pred(values_); });
    }
    bool wait_for(const T& v, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        return wait([&](const std::vector<T>& all) {
            for (const auto& x : all)
                if (x == v) return true;
            return false;
        }, limit);
    }
    std::vector<T> all() {
        std::lock_guard lk(mu_);
        return values_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<T> values_;
};

inline webrtc::Config loopback_config() {
    webrtc::Config c;
    c.local_addresses = {"127.0.0.1"};
    c.video_codecs = {
        {102,
         "H264",
         90000,
         {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42001f"}},
         {"nack", "nack pli", "ccm fir"}}};
    return c;
}

struct Pair {
    util::Runtime& rt;
    std::shared_ptr<webrtc::PeerConnection> host, ctrl;
    Latest<webrtc::ConnectionState> host_states, ctrl_states;
    // Applied to the offer on its way to the controller.
    std::function<void(webrtc::SessionDescription&)> tamper_offer;

    explicit Pair(util::Runtime& r, webrtc::Config hc = loopback_config(), webrtc::Config cc = loopback_config())
        : rt(r) {
        host = webrtc::PeerConnection::create(rt.executor(), std::move(hc)).value();
        ctrl = webrtc::PeerConnection::create(rt.executor(), std::move(cc)).value();
        std::weak_ptr<webrtc::PeerConnection> wh = host, wc = ctrl;
        host->on_local_candidate([wc](webrtc::IceCandidate c) {
            if (auto p = wc.lock()) (void)p->add_remote_candidate(c.mline, c.candidate);
        });
        ctrl->on_local_candidate([wh](webrtc::IceCandidate c) {
            if (auto p = wh.lock()) (void)p->add_remote_candidate(c.mline, c.candidate);
        });
        host->on_state_change([this](webrtc::ConnectionState s) { host_states.set(s); });
        ctrl->on_state_change([this](webrtc::ConnectionState s) { ctrl_states.set(s); });
    }

    ~Pair() {
        try {
            close_both();
        } catch (...) {
        }
    }

    void close_both() {
        if (host) run(rt, host->close());
        if (ctrl) run(rt, ctrl->close());
    }

    // Offer from the host, answer from the controller; returns the offer as sent.
    webrtc::SessionDescription negotiate() {
        return run(rt, [this]() -> boost::asio::awaitable<webrtc::SessionDescription> {
            auto offer = (co_await host->create_offer()).value();
            (co_await host->set_local_description(offer)).value();
            auto sent = offer;
            if (tamper_offer) tamper_offer(sent);
            (co_await ctrl->set_remote_description(sent)).value();
            auto answer = (co_await ctrl->create_answer()).value();
            (co_await ctrl->set_local_description(answer)).value();
            (co_await host->set_remote_description(answer)).value();
            co_return sent;
        }());
    }
};

} // namespace qlm_test
