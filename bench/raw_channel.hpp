#pragma once
// The raw speed of one reliable data channel: 16 KiB messages under the flow control the file sender
// uses (sleep above the high mark until the low mark), counted at the receiving end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "webrtc/data_channel.hpp"

namespace qlm_bench {

class RawChannel {
public:
    static constexpr std::size_t MSG = 16384;
    static constexpr std::uint64_t HIGH = 4u << 20, LOW = 1u << 20;

    // `out` is the sending end; the receiving end is handed over once it is announced.
    explicit RawChannel(std::shared_ptr<webrtc::DataChannel> out) : out_(std::move(out)) {
        out_->set_buffered_amount_low_threshold(LOW);
        out_->on_buffered_amount_low([this] {
            std::lock_guard lk(mu_);
            low_ = true;
            cv_.notify_all();
        });
    }
    ~RawChannel() {
        out_->on_buffered_amount_low(nullptr);
        if (in_) in_->on_message(nullptr);
    }
    RawChannel(const RawChannel&) = delete;
    RawChannel& operator=(const RawChannel&) = delete;

    void receive_on(std::shared_ptr<webrtc::DataChannel> in) {
        in_ = std::move(in);
        in_->on_message([this](webrtc::Message m) {
            std::lock_guard lk(mu_);
            received_ += m.data.size();
            cv_.notify_all();
        });
    }

    // Sends `total` bytes and waits until they all arrived. Empty on success, else what went wrong.
    std::string pump(std::uint64_t total) {
        using namespace std::chrono_literals;
        const std::string payload(MSG, 'q');
        std::uint64_t start;
        {
            std::lock_guard lk(mu_);
            start = received_;
        }
        for (std::uint64_t sent = 0; sent < total; sent += MSG) {
            while (out_->buffered_amount() > HIGH) {
                std::unique_lock lk(mu_);
                low_ = false;
                cv_.wait_for(lk, 50ms, [&] { return low_; });
            }
            if (!out_->send_binary(payload)) return "send failed";
        }
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, 60s, [&] { return received_ - start >= total; }))
            return "not everything arrived";
        return {};
    }

private:
    std::shared_ptr<webrtc::DataChannel> out_, in_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t received_ = 0;
    bool low_ = false;
};

} // namespace qlm_bench
