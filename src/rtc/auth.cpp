#include "rtc/auth.hpp"

#include <cstdlib>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace rtc {

namespace {
constexpr auto REFUSAL_GRACE = std::chrono::seconds(1);
} // namespace

// --- lock-out record ----------------------------------------------------------------------------

std::chrono::seconds auth_lock_length(std::uint32_t level) {
    if (level == 0) return std::chrono::seconds(0);
    // 30 * 2^(level-1) passes the cap from level 5 on; the shift stays small since level <= 6.
    std::uint64_t secs = 30ull << (std::min<std::uint32_t>(level, AUTH_MAX_LEVEL) - 1);
    return std::chrono::seconds(std::min<std::uint64_t>(secs, 300));
}

AuthGuard::AuthGuard(Clock now) : now_(std::move(now)) {}

bool AuthGuard::locked_at(std::chrono::steady_clock::time_point now) const {
    return st_.locked_until && now < *st_.locked_until;
}

void AuthGuard::record_at(bool ok, std::chrono::steady_clock::time_point now) {
    if (ok) {
        st_ = AuthLockState{};
        return;
    }
    if (++st_.failures < AUTH_FAILURES_PER_LOCK) return;
    st_.failures = 0;
    st_.level = std::min(st_.level + 1, AUTH_MAX_LEVEL);
    st_.locked_until = now + auth_lock_length(st_.level);
}

bool AuthGuard::locked() {
    std::lock_guard lk(mu_);
    return locked_at(now_());
}

void AuthGuard::record(bool ok) {
    std::lock_guard lk(mu_);
    record_at(ok, now_());
}

AuthVerdict AuthGuard::judge(std::string_view expected, std::string_view message) {
    // Reading touches nothing shared, so it stays outside the lock; a locked attempt's result is
    // simply thrown away unexamined.
    auto attempt = read_password_attempt(message);
    std::lock_guard lk(mu_);
    auto now = now_();
    if (locked_at(now)) return AuthVerdict::Locked;
    bool ok = attempt && password_matches(expected, *attempt);
    record_at(ok, now);
    return ok ? AuthVerdict::Accepted : AuthVerdict::Rejected;
}

AuthLockState AuthGuard::state() {
    std::lock_guard lk(mu_);
    return st_;
}

AuthGuard AUTH_GUARD;

bool auth_locked() {
    return AUTH_GUARD.locked();
}
void auth_record(bool ok) {
    AUTH_GUARD.record(ok);
}

// --- messages -----------------------------------------------------------------------------------

std::optional<std::string> read_password_attempt(std::string_view message) {
    auto v = util::json::parse_strict(message);
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find("password");
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool password_matches(std::string_view expected, std::string_view given) {
    if (expected.size() != given.size()) return false;
    if (expected.empty()) return true;
    return sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::string password_message(std::string_view password) {
    std::string out = "{";
    util::json::append_key(out, "password");
    util::json::append_string(out, password);
    out += '}';
    return out;
}

std::optional<HostAuthReply> read_host_auth(std::string_view message) {
    auto v = util::json::parse_strict(message);
    if (!v || !v->is_object()) return std::nullopt;
    if (v->contains("need")) return HostAuthReply::Need;
    auto it = v->find("ok");
    if (it == v->end() || !it->is_boolean()) return std::nullopt;
    if (it->get<bool>()) return HostAuthReply::Accepted;
    auto locked = v->find("locked");
    const bool lock_out = locked != v->end() && locked->is_boolean() && locked->get<bool>();
    return lock_out ? HostAuthReply::Locked : HostAuthReply::Rejected;
}

// --- host handlers ------------------------------------------------------------------------------

AuthLink auth_link(const std::shared_ptr<webrtc::DataChannel>& channel,
                   const std::shared_ptr<webrtc::PeerConnection>& pc, boost::asio::any_io_executor ex) {
    AuthLink link;
    link.send = [w = std::weak_ptr(channel)](std::string_view bytes) {
        if (auto ch = w.lock()) (void)ch->send_binary(bytes);
    };
    // The refusal goes out just before the close, and the peer's stack drops what it has received but
    // not yet handed on once the channels close: a busy peer would see the connection end without
    // being told why. The close waits a moment so that the reply is read first.
    link.close_pc = [w = std::weak_ptr(pc), ex = std::move(ex)] {
        auto p = w.lock();
        if (!p) return;
        boost::asio::co_spawn(
            ex,
            [p, ex]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer grace(ex, REFUSAL_GRACE);
                co_await grace.async_wait(boost::asio::use_awaitable);
                co_await p->close();
            },
            boost::asio::detached);
    };
    return link;
}

void HostAuthPrompt::operator()() const {
    if (send) send(AUTH_NEED);
}

HostAuthCheck::HostAuthCheck(std::string password, AuthLink link,
                             std::shared_ptr<std::atomic<bool>> authenticated,
                             std::shared_ptr<std::atomic<bool>> closed, AuthGuard& guard)
    : password_(std::make_shared<const std::string>(std::move(password))), link_(std::move(link)),
      authenticated_(std::move(authenticated)), closed_(std::move(closed)), guard_(&guard) {}

void HostAuthCheck::operator()(std::string_view message) const {
    // Once a refusal has begun the close, nothing more on this channel is judged: a message that
    // arrives before the connection is down must not become one more counted attempt.
    if (closed_->load()) return;
    auto end_session = [this] {
        closed_->store(true);
        if (link_.close_pc) link_.close_pc();
    };
    switch (guard_->judge(*password_, message)) {
    case AuthVerdict::Locked:
        link_.send(AUTH_LOCKED);
        rtc_log()->warn("unattended auth locked out (too many failed attempts) — closing");
        end_session();
        return;
    case AuthVerdict::Accepted:
        authenticated_->store(true);
        link_.send(AUTH_OK);
        rtc_log()->info("controller authenticated");
        return;
    case AuthVerdict::Rejected:
        link_.send(AUTH_REJECTED);
        rtc_log()->warn("controller failed password auth — closing");
        end_session();
        return;
    }
}

void install_host_auth(const std::shared_ptr<webrtc::DataChannel>& channel,
                       const std::shared_ptr<webrtc::PeerConnection>& pc, boost::asio::any_io_executor ex,
                       std::string password, std::shared_ptr<std::atomic<bool>> authenticated,
                       std::shared_ptr<std::atomic<bool>> closed, AuthGuard& guard) {
    auto link = auth_link(channel, pc, std::move(ex));
    channel->on_open(HostAuthPrompt{link.send});
    HostAuthCheck check(std::move(password), std::move(link), std::move(authenticated), std::move(closed),
                        guard);
    channel->on_message([check = std::move(check)](webrtc::Message m) { check(m.data); });
}

std::optional<std::string> session_password(std::optional<std::string> password) {
    if (password && password->empty()) return std::nullopt;
    return password;
}

Result<> add_host_auth_channel(const std::shared_ptr<webrtc::PeerConnection>& pc,
                               boost::asio::any_io_executor ex, std::optional<std::string> password,
                               std::shared_ptr<std::atomic<bool>> authenticated,
                               std::shared_ptr<std::atomic<bool>> closed, AuthGuard& guard) {
    auto pw = session_password(std::move(password));
    if (!pw) return {};
    auto ch = pc->create_data_channel("auth");
    if (!ch) return std::unexpected(ch.error());
    install_host_auth(*ch, pc, std::move(ex), std::move(*pw), std::move(authenticated), std::move(closed),
                      guard);
    return {};
}

// --- controller handler -------------------------------------------------------------------------

std::string env_password() {
    const char* v = std::getenv("QLM_PASSWORD");
    if (!v || !util::is_valid_utf8(v)) return {};
    return v;
}

AuthReplyHandler::AuthReplyHandler(std::function<void(std::string_view)> send,
                                   std::shared_ptr<std::atomic<bool>> need_password,
                                   std::function<void()> repaint,
                                   std::function<std::string()> password_source,
                                   std::function<void(AuthVerdict)> verdict, std::function<void()> end)
    : send_(std::move(send)), need_password_(std::move(need_password)), repaint_(std::move(repaint)),
      password_source_(std::move(password_source)), verdict_(std::move(verdict)), end_(std::move(end)) {}

void AuthReplyHandler::operator()(std::string_view message) const {
    auto reply = read_host_auth(message);
    if (!reply) return;
    auto repaint = [this] {
        if (repaint_) repaint_();
    };
    auto tell = [this](AuthVerdict v) {
        if (verdict_) verdict_(v);
    };
    switch (*reply) {
    case HostAuthReply::Need: {
        if (seen_->refused.load()) {
            if (!seen_->ended.exchange(true)) {
                rtc_log()->warn("the host asked for the password again after refusing it: session ended");
                if (end_) end_();
            }
            return;
        }
        if (seen_->answered.exchange(true)) return;
        auto pw = password_source_ ? password_source_() : std::string();
        if (!pw.empty()) {
            send_(password_message(pw));
            return;
        }
        need_password_->store(true);
        repaint();
        return;
    }
    case HostAuthReply::Accepted:
        rtc_log()->info("authenticated with host");
        need_password_->store(false);
        tell(AuthVerdict::Accepted);
        repaint();
        return;
    case HostAuthReply::Rejected:
    case HostAuthReply::Locked: {
        // One line for both: the verdict tells the owner, and through it the card, which one it was.
        const bool locked = *reply == HostAuthReply::Locked;
        rtc_log()->warn("password rejected by host");
        seen_->refused.store(true);
        need_password_->store(true);
        tell(locked ? AuthVerdict::Locked : AuthVerdict::Rejected);
        repaint();
        return;
    }
    }
}

void install_auth_reply(const std::shared_ptr<webrtc::DataChannel>& channel,
                        std::shared_ptr<std::atomic<bool>> need_password, std::function<void()> repaint,
                        std::function<std::string()> password_source,
                        std::function<void(AuthVerdict)> verdict, std::function<void()> end) {
    auto send = [w = std::weak_ptr(channel)](std::string_view bytes) {
        if (auto ch = w.lock()) (void)ch->send_binary(bytes);
    };
    AuthReplyHandler h(std::move(send), std::move(need_password), std::move(repaint),
                       std::move(password_source), std::move(verdict), std::move(end));
    channel->on_message([h = std::move(h)](webrtc::Message m) { h(m.data); });
}

void submit_password(const SendFifo& fifo, std::shared_ptr<ChannelSlot> auth,
                     std::atomic<bool>& need_password, std::string password) {
    need_password.store(false);
    send_on_slot(fifo, std::move(auth), password_message(password));
}

} // namespace rtc
