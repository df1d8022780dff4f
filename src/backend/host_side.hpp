#pragma once
// This PC as host: the requests it accepted that wait for their `accepted`, the live host session and
// its controller, the newcomers that wait beside it to be admitted, and the word to the local user of
// who came in and of wrong passwords.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/link.hpp"
#include "rtc/auth.hpp"

namespace backend {

class HostSide {
public:
    HostSide(Link& link, ControlTx control, SwitchTx switches, NoteTx notes, NewcomerTickTx ticks);
    ~HostSide();
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;

    // The controller of the live session, which is what the GUI shows as controlling this PC.
    std::optional<std::uint64_t> peer() const { return host_peer_; }
    SessionPtr session() const { return host_; }
    // The live session when `peer` controls it.
    SessionPtr session_for(std::uint64_t peer) const { return host_peer_ == peer ? host_ : nullptr; }
    // `peer` controls the live session and has passed its password check.
    bool admitted_controller(std::uint64_t peer) const;

    // Accepts a request: `accept` goes out and the session is built when `accepted` comes. `by_user`:
    // the local user allowed it.
    void accept(const std::string& session, std::uint64_t from, rtc::HostPermissions perms, bool by_user);
    // `accepted` for a request this PC accepted: its session is built.
    boost::asio::awaitable<void> accepted(signaling::ServerMsg::Accepted& m);
    // The caller has gone: a request accepted for it is no longer there to build.
    void withdrawn(const std::string& session);
    // The caller has gone: its newcomer, or the live session it controls, goes with it.
    boost::asio::awaitable<void> peer_gone(const std::string& session);
    boost::asio::awaitable<void> signal(signaling::ServerMsg::Signal& m);
    // A session of this side ended by itself.
    boost::asio::awaitable<void> ended(const std::string& session);
    boost::asio::awaitable<void> on_tick(const std::string& session);
    void respond_file_consent(bool accept);

    // The local user ended being controlled, or is taking over: the newcomers and then the live session
    // end, and their controllers are told.
    boost::asio::awaitable<void> end();
    // The connection has ended: every session closes and nobody is told.
    boost::asio::awaitable<void> close_all();

private:
    // A host session requested while another one is live: it waits beside it, and takes its place
    // only once admitted, so a request that proves nothing cannot end the session of this PC's
    // controller.
    struct Newcomer {
        SessionPtr peer;
        std::string session;
        std::uint64_t from = 0;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
        SharedFlag gone = std::make_shared<std::atomic<bool>>(false); // ends its ticker
    };

    boost::asio::awaitable<void> build(std::uint64_t from, rtc::HostPermissions perms,
                                       signaling::ServerMsg::Accepted& m);
    boost::asio::awaitable<void> replace_host(SessionPtr next, std::string session, std::uint64_t from);
    void watch_admission(const std::string& session, std::uint64_t from);
    void note_admission(const std::string& session, std::uint64_t from);
    std::list<Newcomer>::iterator newcomer_of(const std::string& session);
    std::vector<rtc::WaitingNewcomer> waiting_newcomers() const;
    boost::asio::awaitable<void> drop_newcomer_at(std::list<Newcomer>::iterator it, bool bye);
    boost::asio::awaitable<void> drop_newcomers(bool bye);
    boost::asio::awaitable<void> drop_host(bool bye);

    Link& link_;
    ControlTx control_ch_;
    SwitchTx switch_ch_;
    NoteTx notes_;
    NewcomerTickTx ticks_;
    SessionPtr host_;
    std::optional<std::string> host_session_;
    std::chrono::steady_clock::time_point host_since_; // when the live session took its place
    std::list<Newcomer> newcomers_;
    std::map<std::string, std::pair<std::uint64_t, rtc::HostPermissions>> pending_accepts_;
    std::set<std::string> approved_;  // sessions this PC's user allowed
    SharedFlag admission_watch_gone_; // ends the watch on the host session's admission
    std::optional<std::uint64_t> host_peer_;
};

// Wrong passwords given for this PC are the host's user's to know: tells each new one since `seen`
// that makes a run, or a lock.
void tell_wrong_passwords(const Link& link, rtc::AuthLockState& seen);

} // namespace backend
