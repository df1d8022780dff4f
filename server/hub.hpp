#pragma once
// The signalling hub: which device is online on which connection, the sessions between them, and the
// rules of who may say what. Transport-free: a connection is a Peer that can send a text and close.
// Runs on one thread, so it holds no locks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "parse_budget.hpp"
#include "parties.hpp"
#include "protocol/signaling.hpp"
#include "registry.hpp"

namespace rendezvous {

class Peer {
public:
    virtual ~Peer() = default;
    // Queues one text frame.
    virtual void send_text(std::string text) = 0;
    // Closes after the frames already queued; `reason` goes into the close frame.
    virtual void close(std::string_view reason) = 0;
};

// Unanswered requests one device may have waiting at once; more are refused with "busy".
inline constexpr std::size_t DEFAULT_MAX_PENDING_REQUESTS = 16;
// Of those, what one caller may hold, and what the callers of one party (an address, an IPv6 /64, /56
// or /48) may hold together: devices made up by the dozen on one line share one small part.
inline constexpr std::size_t MAX_PENDING_PER_CALLER = 3;
// How long a request waits for the called device's answer: as long as the desktop client lets its
// user take. Then the caller is told "declined" and the called device "peer-gone".
inline constexpr std::chrono::milliseconds DEFAULT_REQUEST_TIMEOUT{60'000};
// How long after that the caller, and any caller from its address (IPv6: its /64), may not ask that
// device again: a request that runs out is not at once a new one in its place.
inline constexpr std::chrono::milliseconds DEFAULT_REQUEST_COOLDOWN{60'000};

class Hub {
public:
    // `ice_servers` is the list handed out in "welcome" and "accepted".
    using Clock = std::chrono::steady_clock;

    Hub(Registry& reg, std::vector<signaling::Json> ice_servers,
        std::size_t max_pending_requests = DEFAULT_MAX_PENDING_REQUESTS,
        std::chrono::milliseconds request_timeout = DEFAULT_REQUEST_TIMEOUT,
        std::chrono::milliseconds request_cooldown = DEFAULT_REQUEST_COOLDOWN);

    // `parties` are those of the connection's source address, nearest first.
    void on_open(const std::shared_ptr<Peer>& peer, Parties parties = {});
    void on_frame(const std::shared_ptr<Peer>& peer, std::string_view text, bool is_text);
    void on_closed(Peer* peer);
    // Closes every connection, for shutdown.
    void close_all();

    std::size_t connection_count() const { return conns_.size(); }
    // Whether the connection has been welcomed.
    bool said_hello(const Peer* peer) const;

    // Ends the requests left unanswered until `now`.
    void expire_requests(Clock::time_point now);
    // When the oldest unanswered request runs out; none while nothing waits. A later request never runs
    // out sooner.
    std::optional<Clock::time_point> next_expiry() const;
    std::chrono::milliseconds request_timeout() const { return request_timeout_; }

private:
    struct Conn {
        std::weak_ptr<Peer> peer;
        std::string uuid; // empty until "hello"
        Parties parties;
        std::set<std::string> sessions;
    };
    // Who may not ask a device (by UUID) for now: a calling device, or an address.
    enum class Asker { Device, Address };
    using CooldownKey = std::tuple<Asker, std::string, std::string>;
    struct Session {
        Peer* caller;
        Peer* target;
        bool accepted = false;
        Clock::time_point deadline{}; // while not accepted
    };

    void handle_hello(Peer* p, Conn& c, std::string_view text);
    void handle(Peer* p, Conn& c, const signaling::ClientMsg& msg, std::string_view text);
    void on_connect(Peer* p, Conn& c, std::uint64_t to);
    void on_accept(Peer* p, const std::string& sid, bool accept);
    void on_signal(Peer* p, const std::string& sid, std::string_view text);
    void on_bye(Peer* p, const std::string& sid);

    // Forgets the connection and tells the other member of each of its sessions.
    void drop(Peer* p);
    void end_session(const std::string& sid);
    void send(Peer* p, std::string text);
    void send(Peer* p, const signaling::ServerMsg& msg);
    void send_error(Peer* p, std::string_view code, std::string_view message);
    Session* member_session(Peer* p, const std::string& sid);
    // Why `caller` may not ask `target` now; empty when it may.
    std::string_view refusal(Peer* target, const Conn& target_conn, Peer* caller, const Conn& caller_conn);
    // Keeps the callers of a request that ran out from asking its device again for a while.
    void cool_down(const Session& s, Clock::time_point now);
    void forget_cooldowns(Clock::time_point now);

    Registry& reg_;
    std::vector<signaling::Json> ice_servers_;
    std::size_t max_pending_;
    std::chrono::milliseconds request_timeout_;
    std::chrono::milliseconds request_cooldown_;
    // Until when each asker waits, and the same in the order they end (they are made in that order).
    std::map<CooldownKey, Clock::time_point> cooldowns_;
    std::deque<std::pair<Clock::time_point, CooldownKey>> cooldown_order_;
    // Unanswered requests by deadline.
    std::set<std::pair<Clock::time_point, std::string>> expiries_;
    std::map<Peer*, Conn> conns_;
    std::map<std::string, Peer*, std::less<>> online_; // device UUID -> its connection
    std::map<std::string, Session, std::less<>> sessions_;
};

// At most this many sessions at once on one connection.
inline constexpr std::size_t MAX_SESSIONS_PER_CONN = 64;

} // namespace rendezvous
