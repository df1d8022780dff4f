#pragma once
// One session of either role over one peer connection: the record its tasks and threads share, the
// application of the peer's signals and the close.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rtc/builder.hpp"
#include "rtc/files.hpp"
#include "rtc/slot.hpp"
#include "rtc/verify.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/peer_connection.hpp"

namespace crypto {
class DeviceKey;
}

namespace rtc {

struct FileSlots;

// The names the sessions' own threads carry.
inline constexpr const char* ENCODER_THREAD_NAME = "qlm-encoder";
inline constexpr const char* INJECTOR_THREAD_NAME = "qlm-injector";
inline constexpr const char* CLIPBOARD_THREAD_NAME = "qlm-clipboard";
inline constexpr const char* DECODER_THREAD_NAME = "qlm-decoder";

// The threads a session starts (encoder, injector, clipboard poll, decoder). `stop` asks them to end
// through their stop token, which also wakes what they wait on; `join` waits for them. A thread is
// never joined from itself: should the last owner let go on one of these threads, that one is
// detached instead, as it is already on its way out.
class SessionThreads {
public:
    SessionThreads() = default;
    SessionThreads(const SessionThreads&) = delete;
    SessionThreads& operator=(const SessionThreads&) = delete;
    ~SessionThreads(); // stop, then join

    // Runs fn on a new thread named `name` (15 bytes at most, for /proc/<pid>/task/*/comm); after
    // `stop` the thread starts with its stop already requested. Fails when no thread can be started.
    Result<> start(const char* name, std::function<void(std::stop_token)> fn);
    void stop();
    void join();

private:
    std::mutex mu_;
    bool stopped_ = false;
    std::vector<std::jthread> threads_;
};

class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    // The record with fresh shared state; the role constructors build on it.
    static std::shared_ptr<PeerSession> make(boost::asio::any_io_executor ex,
                                             std::shared_ptr<webrtc::PeerConnection> pc, std::string peer,
                                             SignalTx signal_tx, std::optional<HostVerify> expected_host);

    // Applies one payload of the peer's: offers are verified (controller), applied and answered,
    // answers applied, candidates added. An unknown kind is logged and accepted.
    boost::asio::awaitable<Result<>> handle_signal(util::json::Json payload);
    // Sets `closed`, stops the session's threads, closes the connection and waits for it, then joins
    // the threads; never fails.
    boost::asio::awaitable<void> close();
    // The host's offer: created, set as local description, its fingerprint line signed with `key` (null:
    // the process's device key), sent as an OfferSignal without waiting for gathering.
    boost::asio::awaitable<Result<>> send_offer(const crypto::DeviceKey* key = nullptr);

    // The senders of the small channels: checked against the slot's gate, then queued on that slot's
    // own FIFO, so what one caller sends leaves in the order given. Nothing is reported; an empty slot
    // drops the message.
    // Whether the line was taken (see rtc::send_chat); the others report nothing.
    bool send_chat(std::string line) const;
    void send_meta(std::string bytes) const;
    void send_voice(std::vector<std::uint8_t> bytes) const;
    // The voice slot holds a channel (its state is not consulted) and its gate is open.
    bool voice_ready() const;
    // Clears need_password; the attempt goes out on the "auth" FIFO, or nowhere without the channel.
    void submit_password(std::string password) const;
    // Starts the push task on the run time and returns at once; the outcome is only logged.
    void send_files(std::vector<std::string> paths, bool clip, PushSink report = {}) const;
    void send_file(std::string path) const;
    boost::asio::any_io_executor executor() const { return ex_; }

    // Host side: records the local user's answer, then tells the controller if the channel exists.
    void respond_file_consent(bool accept) const;

    // Fields, in the order the sessions know them.
    std::shared_ptr<webrtc::PeerConnection> pc;
    std::string peer;
    SignalTx signal_tx;
    Flag closed;
    std::optional<HostVerify> expected_host;
    std::shared_ptr<ChannelSlot> files;
    SharedConsent file_consent;
    std::shared_ptr<AsyncMutex> file_send_lock;
    std::shared_ptr<ChannelSlot> auth;
    Flag need_password;
    std::shared_ptr<ChannelSlot> chat;
    Flag chat_gate; // null: no gate (controller)
    std::shared_ptr<ChannelSlot> voice;
    Flag voice_gate;
    std::shared_ptr<ChannelSlot> meta;
    std::shared_ptr<SessionThreads> threads;

private:
    explicit PeerSession(boost::asio::any_io_executor ex);
    bool send_signal(const util::json::Json& data);
    FileSlots file_slots() const;

    boost::asio::any_io_executor ex_;
    SendFifo chat_fifo_, meta_fifo_, voice_fifo_, auth_fifo_;
};

// The one handle a role gives its owner: when its last copy goes, the session ends as by `close`
// (flag set and threads stopped at once, the connection closed and the threads joined on the run
// time), so nothing the session started outlives its owner's interest.
std::shared_ptr<PeerSession> closing_handle(std::shared_ptr<PeerSession> session);

} // namespace rtc
