#pragma once
// What every piece of the backend shares: the services, the live connection's signalling sender, the
// shared record, the repaint and the publication of the sessions; and the notes the sessions' own
// tasks hand to the event loop. Each piece keeps its own state and reaches the others' only through
// their named operations.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <spdlog/logger.h>

#include "backend/backend.hpp"
#include "protocol/signaling.hpp"
#include "util/channel.hpp"

namespace backend {

std::shared_ptr<spdlog::logger> backend_log();

struct Link {
    boost::asio::any_io_executor ex;
    SharedUi ui;
    SharedSettings settings;
    Repaint repaint_fn;
    Services svc;
    // The live connection's; each session gets a copy and sends its own payloads through it.
    util::ChannelPtr<signaling::ClientMsg> signal_tx;
    // Brings what the GUI shows of the sessions up to date, from the host and the controller sides.
    std::function<void()> publish_fn;

    // A writer that has ended refuses it: the message is dropped.
    void send(signaling::ClientMsg m) const { signal_tx->send(std::move(m)); }
    void repaint() const {
        if (repaint_fn) repaint_fn();
    }
    void publish() const {
        if (publish_fn) publish_fn();
    }
    SinkContext sinks() const { return SinkContext{ui, settings, repaint_fn, svc.window, svc.blocking}; }
};

// A host session requested while another is live: a wake-up at every poll until it has gone from its
// place (and, for the live session, until its controller has been admitted).
struct NewcomerTick {
    std::string session;
};
// What a session says of itself: its connection ended, or the host gave its verdict on this PC's
// password. One channel keeps the two in the order they happened.
struct SessionNote {
    std::string session;
    enum Kind { Ended, Verdict } kind = Ended;
};
// Time to look for requests that waited too long for the local user.
struct RequestTick {};

using NoteTx = util::ChannelPtr<SessionNote>;
using NewcomerTickTx = util::ChannelPtr<NewcomerTick>;
using RequestTickTx = util::ChannelPtr<RequestTick>;

// The note a session's end sends.
std::function<void()> ended_sink(NoteTx notes, std::string session);

} // namespace backend
