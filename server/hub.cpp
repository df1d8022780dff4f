#include "hub.hpp"

#include <variant>
#include <vector>

#include "log.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace rendezvous {

using signaling::ClientMsg;
using signaling::ServerMsg;

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };

} // namespace

Hub::Hub(Registry& reg, std::vector<signaling::Json> ice_servers, std::size_t max_pending_requests,
         std::chrono::milliseconds request_timeout, std::chrono::milliseconds request_cooldown)
    : reg_(reg), ice_servers_(std::move(ice_servers)), max_pending_(max_pending_requests),
      request_timeout_(request_timeout), request_cooldown_(request_cooldown) {}

bool Hub::said_hello(const Peer* peer) const {
    auto it = conns_.find(const_cast<Peer*>(peer));
    return it != conns_.end() && !it->second.uuid.empty();
}

void Hub::on_open(const std::shared_ptr<Peer>& peer, Parties parties) {
    Conn& c = conns_[peer.get()];
    c.peer = peer;
    c.parties = std::move(parties);
}

void Hub::send(Peer* p, std::string text) {
    auto it = conns_.find(p);
    if (it == conns_.end()) return;
    if (auto sp = it->second.peer.lock()) sp->send_text(std::move(text));
}

void Hub::send(Peer* p, const ServerMsg& msg) {
    send(p, signaling::write(msg));
}

void Hub::send_error(Peer* p, std::string_view code, std::string_view message) {
    send(p, ServerMsg::Error{std::string(code), std::string(message)});
}

void Hub::on_frame(const std::shared_ptr<Peer>& peer, std::string_view text, bool is_text) {
    auto it = conns_.find(peer.get());
    if (it == conns_.end()) return;
    const bool readable = is_text && within_parse_budget(text);
    if (it->second.uuid.empty()) {
        handle_hello(peer.get(), it->second, readable ? text : std::string_view());
        return;
    }
    if (!is_text) return send_error(peer.get(), "bad-message", "binary frames are not accepted");
    if (!readable)
        return send_error(peer.get(), "bad-message", "the frame nests too deep or has too many values");
    auto msg = signaling::read_client(text);
    if (!msg) {
        // The reader's words may quote the peer's own text.
        log()->debug("unreadable frame: {}", util::quote_for_log(msg.error().chain()));
        send_error(peer.get(), "bad-message", msg.error().chain());
        return;
    }
    handle(peer.get(), it->second, *msg, text);
}

void Hub::handle_hello(Peer* p, Conn& c, std::string_view text) {
    auto refuse = [&](std::string_view why) {
        send_error(p, "unregistered", why);
        if (auto sp = c.peer.lock()) sp->close("unregistered");
    };
    auto msg = signaling::read_client(text);
    const auto* hello = msg ? std::get_if<ClientMsg::Hello>(&msg->msg) : nullptr;
    if (!hello) return refuse("the first message must be hello from a registered device");
    if (hello->device_uuid.empty()) return refuse("hello needs \"device_uuid\" and \"role\" texts");
    const std::string& uuid = hello->device_uuid;
    auto id = reg_.id_of(uuid);
    if (!id) {
        log()->error("registry failure: {}", id.error().chain());
        send_error(p, "internal", "registry unavailable");
        if (auto sp = c.peer.lock()) sp->close("internal error");
        return;
    }
    if (!*id) return refuse("this device is not registered");

    // A device has one signalling connection; the newer one wins.
    if (auto old = online_.find(uuid); old != online_.end()) {
        Peer* prev = old->second;
        auto pc = conns_.find(prev);
        std::shared_ptr<Peer> sp = pc != conns_.end() ? pc->second.peer.lock() : nullptr;
        drop(prev);
        if (sp) sp->close("replaced by a newer connection");
    }
    c.uuid = uuid;
    online_[c.uuid] = p;
    log()->info("device {} online as {}", **id, util::quote_for_log(hello->role));

    send(p, ServerMsg::Welcome{**id, ice_servers_});
}

void Hub::handle(Peer* p, Conn& c, const ClientMsg& msg, std::string_view text) {
    log()->debug("{} frame", signaling::tag(msg));
    std::visit(Overloaded{
                   [&](const ClientMsg::Hello&) {
                       send_error(p, "bad-message", "hello was already received on this connection");
                   },
                   [&](const ClientMsg::Connect& m) { on_connect(p, c, m.to); },
                   [&](const ClientMsg::Accept& m) { on_accept(p, m.session, true); },
                   [&](const ClientMsg::Decline& m) { on_accept(p, m.session, false); },
                   [&](const ClientMsg::Signal& m) { on_signal(p, m.session, text); },
                   [&](const ClientMsg::Bye& m) { on_bye(p, m.session); },
               },
               msg.msg);
}

void Hub::on_connect(Peer* p, Conn& c, std::uint64_t to) {
    auto target_uuid = reg_.uuid_of(to);
    auto own_id = reg_.id_of(c.uuid);
    if (!target_uuid || !own_id || !*own_id) {
        log()->error("registry failure during connect");
        return send_error(p, "internal", "registry unavailable");
    }
    if (*target_uuid && **target_uuid == c.uuid) return send_error(p, "self", "this is your own ID");
    auto online = *target_uuid ? online_.find(**target_uuid) : online_.end();
    if (online == online_.end()) return send_error(p, "offline", "the device is not online");
    if (c.sessions.size() >= MAX_SESSIONS_PER_CONN)
        return send_error(p, "too-many-sessions", "too many open sessions on this connection");
    Peer* target = online->second;
    if (auto no = refusal(target, conns_[target], p, c); !no.empty()) return send_error(p, "busy", no);

    std::string sid;
    do
        sid = random_session_id();
    while (sessions_.contains(sid));
    const auto deadline = Clock::now() + request_timeout_;
    sessions_.emplace(sid, Session{p, target, false, deadline});
    expiries_.emplace(deadline, sid);
    c.sessions.insert(sid);
    conns_[target].sessions.insert(sid);
    log()->info("session opened from {} to {}", **own_id, to);

    send(p, ServerMsg::ConnectOk{sid, to});
    send(target, ServerMsg::Incoming{sid, **own_id});
}

std::string_view Hub::refusal(Peer* target, const Conn& target_conn, Peer* caller, const Conn& caller_conn) {
    forget_cooldowns(Clock::now());
    if (cooldowns_.contains({Asker::Device, caller_conn.uuid, target_conn.uuid}) ||
        (!caller_conn.parties.empty() &&
         cooldowns_.contains({Asker::Address, caller_conn.parties.front(), target_conn.uuid})))
        return "the device did not answer the last request from you in time; ask again later";

    std::size_t waiting = 0, own = 0;
    std::vector<std::size_t> shared(caller_conn.parties.size());
    for (const auto& sid : target_conn.sessions) {
        auto s = sessions_.find(sid);
        if (s == sessions_.end() || s->second.target != target || s->second.accepted) continue;
        ++waiting;
        if (s->second.caller == caller) ++own;
        auto other = conns_.find(s->second.caller);
        if (other == conns_.end()) continue;
        for (std::size_t i = 0; i < shared.size() && i < other->second.parties.size(); ++i)
            if (other->second.parties[i] == caller_conn.parties[i]) ++shared[i];
    }
    if (waiting >= max_pending_) return "the device has too many unanswered requests";
    if (own >= MAX_PENDING_PER_CALLER) return "the device has not answered your earlier requests yet";
    for (std::size_t n : shared)
        if (n >= MAX_PENDING_PER_CALLER)
            return "the device has not answered earlier requests from your network yet";
    return {};
}

void Hub::forget_cooldowns(Clock::time_point now) {
    while (!cooldown_order_.empty() && cooldown_order_.front().first <= now) {
        auto it = cooldowns_.find(cooldown_order_.front().second);
        if (it != cooldowns_.end() && it->second <= now) cooldowns_.erase(it);
        cooldown_order_.pop_front();
    }
}

void Hub::cool_down(const Session& s, Clock::time_point now) {
    forget_cooldowns(now);
    auto caller = conns_.find(s.caller);
    auto target = conns_.find(s.target);
    if (caller == conns_.end() || target == conns_.end()) return;
    const auto until = now + request_cooldown_;
    std::vector<CooldownKey> keys{{Asker::Device, caller->second.uuid, target->second.uuid}};
    if (!caller->second.parties.empty())
        keys.emplace_back(Asker::Address, caller->second.parties.front(), target->second.uuid);
    for (auto& key : keys) {
        cooldowns_[key] = until;
        cooldown_order_.emplace_back(until, std::move(key));
    }
}

std::optional<Hub::Clock::time_point> Hub::next_expiry() const {
    if (expiries_.empty()) return std::nullopt;
    return expiries_.begin()->first;
}

void Hub::expire_requests(Clock::time_point now) {
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
        const std::string sid = expiries_.begin()->second;
        auto it = sessions_.find(sid);
        if (it == sessions_.end()) {
            expiries_.erase(expiries_.begin());
            continue;
        }
        // Both sides hear what they would have heard had the called device's user let it run out.
        log()->info("a request not answered within {} ms ended", request_timeout_.count());
        send(it->second.caller, ServerMsg::Declined{sid});
        send(it->second.target, ServerMsg::PeerGone{sid});
        cool_down(it->second, now);
        end_session(sid);
    }
}

Hub::Session* Hub::member_session(Peer* p, const std::string& sid) {
    auto it = sessions_.find(sid);
    if (it == sessions_.end() || (it->second.caller != p && it->second.target != p)) {
        send_error(p, "not-in-session", "no such session on this connection");
        return nullptr;
    }
    return &it->second;
}

void Hub::on_accept(Peer* p, const std::string& sid, bool accept) {
    auto it = sessions_.find(sid);
    if (it == sessions_.end() || it->second.target != p)
        return send_error(p, "not-in-session", "only the called device may answer this session");
    Session& s = it->second;
    if (s.accepted) return send_error(p, "already-accepted", "this session was already accepted");
    if (!accept) {
        Peer* caller = s.caller;
        send(caller, ServerMsg::Declined{sid});
        end_session(sid);
        return;
    }
    s.accepted = true;
    expiries_.erase({s.deadline, sid});
    const std::string out = signaling::write(ServerMsg::Accepted{sid, ice_servers_});
    send(s.caller, out);
    send(s.target, out);
}

void Hub::on_signal(Peer* p, const std::string& sid, std::string_view text) {
    Session* s = member_session(p, sid);
    if (!s) return;
    // Until the called device agrees, nothing of the caller's reaches it.
    if (!s->accepted) return send_error(p, "not-accepted", "the session has not been accepted yet");
    // A client's signal and the server's have the same fields: the frame is passed on exactly as sent.
    send(s->caller == p ? s->target : s->caller, std::string(text));
}

void Hub::on_bye(Peer* p, const std::string& sid) {
    // Both members may end a session at once; the later bye finds it over, which is no fault.
    if (!sessions_.contains(sid)) return;
    Session* s = member_session(p, sid);
    if (!s) return;
    send(s->caller == p ? s->target : s->caller, ServerMsg::PeerGone{sid});
    end_session(sid);
}

void Hub::end_session(const std::string& sid) {
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return;
    if (!it->second.accepted) expiries_.erase({it->second.deadline, sid});
    for (Peer* member : {it->second.caller, it->second.target})
        if (auto c = conns_.find(member); c != conns_.end()) c->second.sessions.erase(sid);
    sessions_.erase(it);
}

void Hub::drop(Peer* p) {
    auto it = conns_.find(p);
    if (it == conns_.end()) return;
    std::vector<std::string> sids(it->second.sessions.begin(), it->second.sessions.end());
    for (const auto& sid : sids) {
        auto s = sessions_.find(sid);
        if (s == sessions_.end()) continue;
        Peer* other = s->second.caller == p ? s->second.target : s->second.caller;
        send(other, ServerMsg::PeerGone{sid});
        end_session(sid);
    }
    if (!it->second.uuid.empty()) {
        if (auto o = online_.find(it->second.uuid); o != online_.end() && o->second == p) online_.erase(o);
    }
    conns_.erase(it);
}

void Hub::on_closed(Peer* peer) {
    drop(peer);
}

void Hub::close_all() {
    std::vector<std::shared_ptr<Peer>> peers;
    for (auto& [p, c] : conns_)
        if (auto sp = c.peer.lock()) peers.push_back(std::move(sp));
    for (auto& sp : peers)
        sp->close("server shutting down");
}

} // namespace rendezvous
