#pragma once
// The "auth" channel: a host with a password admits its controller only after the right one, under a
// lock-out shared by every host session of the process; the controller answers the host's demand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "rtc/messages.hpp"
#include "util/error.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/peer_connection.hpp"

namespace rtc {

// The host's messages, byte for byte.
inline constexpr std::string_view AUTH_NEED = R"({"need":"password"})";
inline constexpr std::string_view AUTH_OK = R"({"ok":true})";
inline constexpr std::string_view AUTH_REJECTED = R"({"ok":false})";
inline constexpr std::string_view AUTH_LOCKED = R"({"ok":false,"locked":true})";

inline constexpr std::uint32_t AUTH_FAILURES_PER_LOCK = 5;
inline constexpr std::uint32_t AUTH_MAX_LEVEL = 6;

struct AuthLockState {
    std::optional<std::chrono::steady_clock::time_point> locked_until;
    std::uint32_t failures = 0; // since the last success or the start of the last lock-out
    std::uint32_t level = 0;    // lock-outs since the last success, at most AUTH_MAX_LEVEL
};

// Length of the lock-out that begins at `level` (1..6): 30 s doubling per level, at most 300 s.
std::chrono::seconds auth_lock_length(std::uint32_t level);

enum class AuthVerdict { Accepted, Rejected, Locked };

// The lock-out record with its clock; the process has one (AUTH_GUARD), tests make their own.
class AuthGuard {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit AuthGuard(Clock now = [] { return std::chrono::steady_clock::now(); });

    bool locked();
    void record(bool ok);

    // One whole attempt: the lock test, the comparison and the record under one locking, so parallel
    // sessions cannot slip attempts past a lock-out that another one has just begun. A locked attempt
    // is not examined and not counted.
    AuthVerdict judge(std::string_view expected, std::string_view message);

    AuthLockState state();

private:
    bool locked_at(std::chrono::steady_clock::time_point now) const;
    void record_at(bool ok, std::chrono::steady_clock::time_point now);

    std::mutex mu_;
    Clock now_;
    AuthLockState st_;
};

extern AuthGuard AUTH_GUARD;

bool auth_locked();
void auth_record(bool ok);

// The password of a well-formed attempt: a strictly read object whose "password" is a string (other
// members ignored). Anything else, a key given twice included, is no attempt.
std::optional<std::string> read_password_attempt(std::string_view message);

// Equal length, then every byte compared whatever the first difference.
bool password_matches(std::string_view expected, std::string_view given);

// {"password":"..."} as the controller sends it.
std::string password_message(std::string_view password);

// What the controller reads from the host: a demand, or a verdict; a refusal with "locked" true is the
// lock-out's, which the user must be told apart from a wrong password.
enum class HostAuthReply { Need, Accepted, Rejected, Locked };
std::optional<HostAuthReply> read_host_auth(std::string_view message);

// The one binary message a handler sends (its result ignored) and the end of the session (closed
// flag already set by the caller; closes the peer connection, ignoring its error).
struct AuthLink {
    std::function<void(std::string_view)> send;
    std::function<void()> close_pc;
};

// The link of a real channel and connection; both are held weakly, since the channel keeps its
// handlers and the connection its channels.
AuthLink auth_link(const std::shared_ptr<webrtc::DataChannel>& channel,
                   const std::shared_ptr<webrtc::PeerConnection>& pc, boost::asio::any_io_executor ex);

// Open handler of the host's "auth" channel: sends the demand.
struct HostAuthPrompt {
    std::function<void(std::string_view)> send;
    void operator()() const;
};

// Message handler of the host's "auth" channel. Called one message at a time (the channel's strand).
class HostAuthCheck {
public:
    HostAuthCheck(std::string password, AuthLink link, std::shared_ptr<std::atomic<bool>> authenticated,
                  std::shared_ptr<std::atomic<bool>> closed, AuthGuard& guard = AUTH_GUARD);
    void operator()(std::string_view message) const;

private:
    std::shared_ptr<const std::string> password_;
    AuthLink link_;
    std::shared_ptr<std::atomic<bool>> authenticated_;
    std::shared_ptr<std::atomic<bool>> closed_;
    AuthGuard* guard_;
};

// Registers HostAuthPrompt and then HostAuthCheck on the host's freshly created "auth" channel.
void install_host_auth(const std::shared_ptr<webrtc::DataChannel>& channel,
                       const std::shared_ptr<webrtc::PeerConnection>& pc, boost::asio::any_io_executor ex,
                       std::string password, std::shared_ptr<std::atomic<bool>> authenticated,
                       std::shared_ptr<std::atomic<bool>> closed, AuthGuard& guard = AUTH_GUARD);

// The password a host session keeps: absent or empty means none, so no "auth" channel exists and the
// controller counts as authenticated from the start.
std::optional<std::string> session_password(std::optional<std::string> password);

// The host's "auth" step: with a password, creates the "auth" channel (ordered, reliable) and installs
// its handlers; without one, does nothing. Fails only when the stack refuses the channel.
Result<> add_host_auth_channel(const std::shared_ptr<webrtc::PeerConnection>& pc,
                               boost::asio::any_io_executor ex, std::optional<std::string> password,
                               std::shared_ptr<std::atomic<bool>> authenticated,
                               std::shared_ptr<std::atomic<bool>> closed, AuthGuard& guard = AUTH_GUARD);

// QLM_PASSWORD as the controller uses it: absent, or not valid UTF-8, is empty.
std::string env_password();

// The controller's message handler of "auth": answers a demand from the password source (QLM_PASSWORD
// unless the owner gives one), or raises need_password for the user; follows the host's verdict and
// tells the owner of it (before the repaint). The source answers one demand per session: a host that
// asks again after refusing is not one to keep trying on, and `end` ends the session.
class AuthReplyHandler {
public:
    AuthReplyHandler(std::function<void(std::string_view)> send,
                     std::shared_ptr<std::atomic<bool>> need_password, std::function<void()> repaint,
                     std::function<std::string()> password_source = env_password,
                     std::function<void(AuthVerdict)> verdict = {}, std::function<void()> end = {});
    void operator()(std::string_view message) const;

private:
    struct Seen {
        std::atomic<bool> answered{false}, refused{false}, ended{false};
    };
    std::function<void(std::string_view)> send_;
    std::shared_ptr<std::atomic<bool>> need_password_;
    std::function<void()> repaint_;
    std::function<std::string()> password_source_;
    std::function<void(AuthVerdict)> verdict_;
    std::function<void()> end_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Registers AuthReplyHandler on the "auth" channel the host announced; it answers on that channel.
void install_auth_reply(const std::shared_ptr<webrtc::DataChannel>& channel,
                        std::shared_ptr<std::atomic<bool>> need_password, std::function<void()> repaint,
                        std::function<std::string()> password_source = env_password,
                        std::function<void(AuthVerdict)> verdict = {}, std::function<void()> end = {});

// The password the user typed: need_password is cleared at once; the attempt goes out through the
// auth slot's FIFO, or nowhere when the host has announced no "auth" channel by then.
void submit_password(const SendFifo& fifo, std::shared_ptr<ChannelSlot> auth,
                     std::atomic<bool>& need_password, std::string password);

} // namespace rtc
