#pragma once
// What the small protocols of a session (chat, meta, voice, auth, files) share with the session
// record: the channel slot, its send FIFO, the coroutine mutex, the shared flag and the file consent.
// Kept apart from session.hpp so those protocols build below the record.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "webrtc/data_channel.hpp"

namespace spdlog {
class logger;
}

namespace rtc {

// The one logger of the peer-session module, host and controller sides included (target
// "quillmaren::rtc").
std::shared_ptr<spdlog::logger> rtc_log();

// A flag the session's tasks and threads share (closed, authenticated, keyframe request, ...).
using Flag = std::shared_ptr<std::atomic<bool>>;

// The shared, optional reference to one data channel. Senders copy it under the lock and send outside
// it; an empty slot drops what would be sent.
class ChannelSlot {
public:
    void set(std::shared_ptr<webrtc::DataChannel> ch) {
        std::lock_guard lk(mu_);
        ch_ = std::move(ch);
    }
    std::shared_ptr<webrtc::DataChannel> get() const {
        std::lock_guard lk(mu_);
        return ch_;
    }
    void clear() { set(nullptr); }

private:
    mutable std::mutex mu_;
    std::shared_ptr<webrtc::DataChannel> ch_;
};

// A mutex for coroutines: waiting suspends the task instead of blocking a worker.
class AsyncMutex {
public:
    explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(std::move(ex), 1) {}
    boost::asio::awaitable<void> lock();
    void unlock();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// The FIFO a slot's sends go through.
using SendFifo = boost::asio::strand<boost::asio::any_io_executor>;

// The local user's answer to the peer's file offer, as both sides keep it (the values are the wire's).
enum class FileConsent : std::uint8_t { Undecided = 0, Granted = 1, Denied = 255 };
using SharedConsent = std::shared_ptr<std::atomic<FileConsent>>;

} // namespace rtc
