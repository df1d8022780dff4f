#pragma once
// What the backend does with each message of the signalling service: the requests to control this PC
// (accepted by the policy or shown to the local user, who has a limited time to answer), and the
// replies and payloads each handed to the side, host or controller, whose session they name.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/controller_side.hpp"
#include "backend/host_side.hpp"
#include "backend/link.hpp"

namespace backend {

// The requests shown to the local user (or replaced there by a newer one) that have no answer yet.
// They outlive a connection: the user may still answer one after a reconnect.
class Requests {
public:
    explicit Requests(Link& link) : link_(link) {}

    // A new signalling connection: requests of the ones before are the service's to forget.
    void next_connection() { ++round_; }
    // Shows the request to the user; past the most the service lets anyone hold, the oldest is
    // declined.
    void ask(const std::string& session, std::uint64_t from);
    // Declines every request whose time to be answered is up.
    void expire();
    // The user answered it.
    void answered(const std::string& session);
    // The request needs no answer any more: off the list, and off the screen when it is shown.
    void forget(const std::string& session);
    // Wakes the event loop through `ticks` at every poll while some request waits.
    boost::asio::awaitable<void> ticker(RequestTickTx ticks) const;

private:
    struct Unanswered {
        std::uint64_t from = 0;
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t round = 0; // the signalling connection it came on
    };
    void decline(const std::string& session);

    Link& link_;
    std::map<std::string, Unanswered> unanswered_;
    SharedFlag waiting_ = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t round_ = 0;
};

class Signalling {
public:
    Signalling(Link& link, Requests& requests, ControllerSide& ctrl, HostSide& host)
        : link_(link), requests_(requests), ctrl_(ctrl), host_(host) {}

    boost::asio::awaitable<void> handle(signaling::ServerMsg msg);
    // What a session said of itself goes to the side it belongs to.
    boost::asio::awaitable<void> note(const SessionNote& note);

private:
    void incoming(const signaling::ServerMsg::Incoming& m);

    Link& link_;
    Requests& requests_;
    ControllerSide& ctrl_;
    HostSide& host_;
};

} // namespace backend
