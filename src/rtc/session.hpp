#pragma once
// One session of either role over one peer connection: the record its tasks and threads share, the
// application of the peer's signals and the close.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "rtc/builder.hpp"
#include "rtc/verify.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/peer_connection.hpp"

namespace rtc {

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

enum class FileConsent : std::uint8_t { Undecided = 0, Granted = 1, Denied = 255 };

class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    // The record with fresh shared state; the role constructors build on it.
    static std::shared_ptr<PeerSession> make(boost::asio::any_io_executor ex,
                                             std::shared_ptr<webrtc::PeerConnection> pc, std::string peer,
                                             SignalTx signal_tx, std::optional<HostVerify> expected_host);

    // Applies one payload of the peer's: offers are verified (controller), applied and answered,
    // answers applied, candidates added. An unknown kind is logged and accepted.
    boost::asio::awaitable<Result<>> handle_signal(util::json::Json payload);
    // Sets `closed`, then closes the connection and waits for it; never fails.
    boost::asio::awaitable<void> close();
    // The host's offer: created, set as local description, its fingerprint line signed with the device
    // key, sent as an OfferSignal without waiting for gathering.
    boost::asio::awaitable<Result<>> send_offer();

    // The senders of the small channels: checked against the slot's gate, then queued on that slot's
    // own FIFO, so what one caller sends leaves in the order given. Nothing is reported; an empty slot
    // drops the message.
    void send_chat(std::string line) const;
    void send_meta(std::string bytes) const;
    void send_voice(std::vector<std::uint8_t> bytes) const;
    // The voice slot holds a channel (its state is not consulted).
    bool voice_ready() const;
    // Clears need_password; the attempt goes out on the "auth" FIFO, or nowhere without the channel.
    void submit_password(std::string password) const;
    // Starts the push task on the run time and returns at once; the outcome is only logged.
    void send_files(std::vector<std::string> paths, bool clip) const;
    void send_file(std::string path) const;
    // Host side: records the local user's answer, then tells the controller if the channel exists.
    void respond_file_consent(bool accept) const;

    // Fields, in the order the sessions know them.
    std::shared_ptr<webrtc::PeerConnection> pc;
    std::string peer;
    SignalTx signal_tx;
    std::shared_ptr<std::atomic<bool>> closed;
    std::optional<HostVerify> expected_host;
    std::shared_ptr<ChannelSlot> files;
    std::shared_ptr<std::atomic<std::uint8_t>> file_consent;
    std::shared_ptr<AsyncMutex> file_send_lock;
    std::shared_ptr<ChannelSlot> auth;
    std::shared_ptr<std::atomic<bool>> need_password;
    std::shared_ptr<ChannelSlot> chat;
    std::shared_ptr<std::atomic<bool>> chat_gate; // null: no gate (controller)
    std::shared_ptr<ChannelSlot> voice;
    std::shared_ptr<std::atomic<bool>> voice_gate;
    std::shared_ptr<ChannelSlot> meta;

private:
    explicit PeerSession(boost::asio::any_io_executor ex);
    bool send_signal(const util::json::Json& data);

    boost::asio::any_io_executor ex_;
    SendFifo chat_fifo_, meta_fifo_, voice_fifo_, auth_fifo_;
};

} // namespace rtc
