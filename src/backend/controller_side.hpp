#pragma once
// This PC as controller: one entry per partner it asked to control, the signalling sessions the
// service confirmed for them, and what the service and the sessions say of each.

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/link.hpp"

namespace backend {

class ControllerSide {
public:
    ControllerSide(Link& link, ControlTx control, NoteTx notes);
    ControllerSide(const ControllerSide&) = delete;
    ControllerSide& operator=(const ControllerSide&) = delete;

    const Ctrls& entries() const { return ctrls_; }
    bool has(std::uint64_t id) const { return ctrls_.contains(id); }
    // The signalling session is one of a controller connection.
    bool owns(const std::string& session) const { return ctrl_sessions_.contains(session); }
    // The entry's live session, if any.
    SessionPtr session_of(std::uint64_t id) const;

    // A new request: a new entry (replacing one of the same partner) and `connect`.
    void add(std::uint64_t id);
    // The Connect command: a new entry unless there is one; a refused entry asks again.
    void connect(std::uint64_t id);
    // A request back to a partner that has no entry, unpublished (the role switch).
    void request(std::uint64_t id);
    boost::asio::awaitable<void> disconnect(std::uint64_t id);
    void input(std::uint64_t id, input::InputEvent event);
    void submit_password(std::uint64_t id, std::string password);

    // The service's replies and the sessions' payloads.
    void confirmed(const signaling::ServerMsg::ConnectOk& m);
    boost::asio::awaitable<void> accepted(signaling::ServerMsg::Accepted& m);
    boost::asio::awaitable<void> declined(const signaling::ServerMsg::Declined& m);
    boost::asio::awaitable<void> signal(signaling::ServerMsg::Signal& m);
    boost::asio::awaitable<void> peer_gone(const std::string& session);
    // The service refused something: every request it has not confirmed goes.
    void drop_unconfirmed();
    // What a session said of itself.
    boost::asio::awaitable<void> note(const SessionNote& note);

    // The connection has ended: every session closes and nobody is told.
    boost::asio::awaitable<void> close_all();

private:
    void forget_sessions_of(std::uint64_t id);
    boost::asio::awaitable<void> drop(std::uint64_t id, bool bye);
    void tell_ended(std::uint64_t id, bool by_host);
    boost::asio::awaitable<void> end(std::uint64_t id, bool bye);
    void ask_again(std::uint64_t id, Ctrl& e, std::string password);

    Link& link_;
    ControlTx control_ch_;
    NoteTx notes_;
    Ctrls ctrls_;
    std::map<std::string, std::uint64_t> ctrl_sessions_;
};

} // namespace backend
