#include "backend/signalling.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backend/readers.hpp"
#include "util/env.hpp"

namespace backend {

namespace asio = boost::asio;
using signaling::ClientMsg;
using signaling::ServerMsg;

namespace {

// The copies keep it going whatever happens to the list; the closed channel ends it.
asio::awaitable<void> tick_requests(RequestTickTx ticks, std::chrono::milliseconds poll, SharedFlag waiting) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!ticks->is_closed()) {
        t.expires_after(poll);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        // One tick waiting is enough, however slow the loop is.
        if (waiting->load() && ticks->size() == 0 && !ticks->send(RequestTick{})) co_return;
    }
}

} // namespace

// ---- the requests waiting for the local user ------------------------------------------------------

void Requests::ask(const std::string& session, std::uint64_t from) {
    while (!unanswered_.contains(session) && unanswered_.size() >= MAX_UNANSWERED_REQUESTS) {
        auto oldest = std::min_element(unanswered_.begin(), unanswered_.end(), [](auto& a, auto& b) {
            return a.second.deadline < b.second.deadline;
        });
        decline(oldest->first);
    }
    unanswered_.insert_or_assign(
        session, Unanswered{from, std::chrono::steady_clock::now() + link_.svc.request_limit, round_});
    waiting_->store(true);
    {
        std::lock_guard lk(link_.ui->mu);
        link_.ui->value.incoming = std::pair{session, from};
    }
    link_.repaint();
}

asio::awaitable<void> Requests::ticker(RequestTickTx ticks) const {
    return tick_requests(std::move(ticks), link_.svc.request_poll, waiting_);
}

void Requests::expire() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> late;
    for (const auto& [session, u] : unanswered_)
        if (u.deadline <= now) late.push_back(session);
    for (const auto& session : late) {
        backend_log()->info("request {} from {} not answered in time: declined", session,
                            unanswered_[session].from);
        decline(session);
    }
    if (!late.empty()) link_.repaint();
}

void Requests::answered(const std::string& session) {
    unanswered_.erase(session);
    waiting_->store(!unanswered_.empty());
}

// Tells the caller no, unless its request came on a connection that has ended (the service has
// forgotten it), and takes it off the screen.
void Requests::decline(const std::string& session) {
    auto it = unanswered_.find(session);
    if (it == unanswered_.end()) return;
    if (it->second.round == round_) link_.send(ClientMsg::Decline{session});
    forget(session);
}

void Requests::forget(const std::string& session) {
    if (unanswered_.erase(session) == 0) return;
    waiting_->store(!unanswered_.empty());
    bool shown = false;
    {
        std::lock_guard lk(link_.ui->mu);
        auto& inc = link_.ui->value.incoming;
        shown = inc && inc->first == session;
        if (shown) inc.reset();
    }
    if (shown) link_.repaint();
}

// ---- the messages -----------------------------------------------------------------------------------

asio::awaitable<void> Signalling::handle(ServerMsg msg) {
    auto& v = msg.msg;
    if (auto* m = std::get_if<ServerMsg::Welcome>(&v)) {
        backend_log()->info("online as {}", m->id); // as the terminal host says it
        set_connected(link_.ui, true);
        link_.repaint();
    } else if (auto* m = std::get_if<ServerMsg::Incoming>(&v)) {
        incoming(*m);
    } else if (auto* m = std::get_if<ServerMsg::ConnectOk>(&v)) {
        ctrl_.confirmed(*m);
    } else if (auto* m = std::get_if<ServerMsg::Accepted>(&v)) {
        if (ctrl_.owns(m->session))
            co_await ctrl_.accepted(*m);
        else
            co_await host_.accepted(*m);
        link_.publish();
        link_.repaint();
    } else if (auto* m = std::get_if<ServerMsg::Declined>(&v)) {
        co_await ctrl_.declined(*m);
    } else if (auto* m = std::get_if<ServerMsg::Signal>(&v)) {
        if (ctrl_.owns(m->session))
            co_await ctrl_.signal(*m);
        else
            co_await host_.signal(*m);
    } else if (auto* m = std::get_if<ServerMsg::PeerGone>(&v)) {
        // A caller that gave up or went away: its request is no longer there to answer.
        requests_.forget(m->session);
        host_.withdrawn(m->session);
        if (ctrl_.owns(m->session))
            co_await ctrl_.peer_gone(m->session);
        else
            co_await host_.peer_gone(m->session);
        link_.publish();
        link_.repaint();
    } else if (auto* m = std::get_if<ServerMsg::Error>(&v)) {
        set_error(link_.ui, fmt::format("{} [{}]", m->message, m->code));
        ctrl_.drop_unconfirmed();
        link_.publish();
        link_.repaint();
    }
}

void Signalling::incoming(const ServerMsg::Incoming& m) {
    const auto policy = AcceptPolicy::read(link_.settings);
    const bool auto_accept = util::env_text("QLM_GUI_AUTOACCEPT").has_value();
    if (!must_ask(policy, auto_accept)) {
        if (auto_accept)
            backend_log()->warn("request from {} accepted without asking (QLM_GUI_AUTOACCEPT is set)",
                                m.from);
        host_.accept(m.session, m.from, policy.perms, false);
        link_.repaint();
        return;
    }
    requests_.ask(m.session, m.from);
}

asio::awaitable<void> Signalling::note(const SessionNote& note) {
    if (ctrl_.owns(note.session))
        co_await ctrl_.note(note);
    else if (note.kind == SessionNote::Ended)
        co_await host_.ended(note.session);
}

} // namespace backend
