#include "hub.hpp"

#include <vector>

#include "util/json.hpp"
#include "util/log.hpp"

namespace rendezvous {

namespace json = util::json;

namespace {

auto& log() {
    static auto l = util::logger("quillmaren_rendezvous");
    return l;
}

// `{"type":"<tag>"`; the caller appends its fields and the closing brace.
std::string envelope(std::string_view tag) {
    std::string out = "{";
    json::append_key(out, "type");
    json::append_string(out, tag);
    return out;
}

void add_string(std::string& out, std::string_view key, std::string_view value) {
    out += ',';
    json::append_key(out, key);
    json::append_string(out, value);
}

void add_u64(std::string& out, std::string_view key, std::uint64_t value) {
    out += ',';
    json::append_key(out, key);
    out += std::to_string(value);
}

void add_raw(std::string& out, std::string_view key, std::string_view raw) {
    out += ',';
    json::append_key(out, key);
    out += raw;
}

std::string session_msg(std::string_view tag, std::string_view sid) {
    std::string out = envelope(tag);
    add_string(out, "session", sid);
    return out + '}';
}

// A client frame read strictly; only the fields the hub needs are picked out afterwards.
struct Frame {
    json::Json obj;
    std::string type;
};

Result<Frame> read_frame(std::string_view text, bool is_text) {
    if (!is_text) return util::fail("binary frames are not accepted");
    auto j = json::parse_strict(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return util::fail("a message must be a JSON object, not {}", json::type_name(*j));
    auto type = json::get_string(*j, "type");
    if (!type) return std::unexpected(type.error());
    return Frame{std::move(*j), std::move(*type)};
}

} // namespace

Hub::Hub(Registry& reg, std::string ice_servers) : reg_(reg), ice_servers_(std::move(ice_servers)) {}

void Hub::on_open(const std::shared_ptr<Peer>& peer) {
    conns_[peer.get()].peer = peer;
}

void Hub::send(Peer* p, std::string text) {
    auto it = conns_.find(p);
    if (it == conns_.end()) return;
    if (auto sp = it->second.peer.lock()) sp->send_text(std::move(text));
}

void Hub::send_error(Peer* p, std::string_view code, std::string_view message) {
    std::string out = envelope("error");
    add_string(out, "code", code);
    add_string(out, "message", message);
    send(p, out + '}');
}

void Hub::on_frame(const std::shared_ptr<Peer>& peer, std::string_view text, bool is_text) {
    auto it = conns_.find(peer.get());
    if (it == conns_.end()) return;
    if (it->second.uuid.empty()) {
        handle_hello(peer.get(), it->second, is_text ? text : std::string_view());
        return;
    }
    auto frame = read_frame(text, is_text);
    if (!frame) {
        log()->debug("unreadable frame: {}", frame.error().chain());
        send_error(peer.get(), "bad-message", frame.error().chain());
        return;
    }
    handle(peer.get(), it->second, frame->obj, frame->type, text);
}

void Hub::handle_hello(Peer* p, Conn& c, std::string_view text) {
    auto refuse = [&](std::string_view why) {
        send_error(p, "unregistered", why);
        if (auto sp = c.peer.lock()) sp->close("unregistered");
    };
    auto frame = read_frame(text, true);
    if (!frame || frame->type != "hello")
        return refuse("the first message must be hello from a registered device");
    auto uuid = json::get_string(frame->obj, "device_uuid");
    auto role = json::get_string(frame->obj, "role");
    if (!uuid || !role || uuid->empty()) return refuse("hello needs \"device_uuid\" and \"role\" texts");
    auto id = reg_.id_of(*uuid);
    if (!id) {
        log()->error("registry failure: {}", id.error().chain());
        send_error(p, "internal", "registry unavailable");
        if (auto sp = c.peer.lock()) sp->close("internal error");
        return;
    }
    if (!*id) return refuse("this device is not registered");

    // A device has one signalling connection; the newer one wins.
    if (auto old = online_.find(*uuid); old != online_.end()) {
        Peer* prev = old->second;
        auto pc = conns_.find(prev);
        std::shared_ptr<Peer> sp = pc != conns_.end() ? pc->second.peer.lock() : nullptr;
        drop(prev);
        if (sp) sp->close("replaced by a newer connection");
    }
    c.uuid = *uuid;
    online_[c.uuid] = p;
    log()->info("device {} online as {}", **id, *role);

    std::string out = envelope("welcome");
    add_u64(out, "id", **id);
    add_raw(out, "iceServers", ice_servers_);
    send(p, out + '}');
}

void Hub::handle(Peer* p, Conn& c, const json::Json& obj, const std::string& type, std::string_view text) {
    log()->debug("{} frame", type);

    auto bad = [&](const util::Error& e) { send_error(p, "bad-message", e.chain()); };
    if (type == "connect") {
        auto to = json::get_u64(obj, "to");
        if (!to) return bad(to.error());
        return on_connect(p, c, *to);
    }
    if (type == "accept" || type == "decline" || type == "signal" || type == "bye") {
        auto sid = json::get_string(obj, "session");
        if (!sid) return bad(sid.error());
        if (type == "signal") {
            if (auto d = json::get_field(obj, "data"); !d) return bad(d.error());
            return on_signal(p, *sid, text);
        }
        if (type == "bye") return on_bye(p, *sid);
        return on_accept(p, *sid, type == "accept");
    }
    if (type == "hello") return send_error(p, "bad-message", "hello was already received on this connection");
    send_error(
        p, "bad-message",
        fmt::format(
            "unknown message type \"{}\"; expected one of hello, connect, accept, decline, signal, bye",
            type));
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

    std::string sid;
    do
        sid = random_session_id();
    while (sessions_.contains(sid));
    sessions_.emplace(sid, Session{p, target});
    c.sessions.insert(sid);
    conns_[target].sessions.insert(sid);
    log()->info("session opened from {} to {}", **own_id, to);

    std::string ok = envelope("connect-ok");
    add_string(ok, "session", sid);
    add_u64(ok, "to", to);
    send(p, ok + '}');
    std::string inc = envelope("incoming");
    add_string(inc, "session", sid);
    add_u64(inc, "from", **own_id);
    send(target, inc + '}');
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
        send(caller, session_msg("declined", sid));
        end_session(sid);
        return;
    }
    s.accepted = true;
    std::string out = envelope("accepted");
    add_string(out, "session", sid);
    add_raw(out, "iceServers", ice_servers_);
    out += '}';
    send(s.caller, out);
    send(s.target, out);
}

void Hub::on_signal(Peer* p, const std::string& sid, std::string_view text) {
    Session* s = member_session(p, sid);
    if (!s) return;
    // Until the called device agrees, nothing of the caller's reaches it.
    if (!s->accepted) return send_error(p, "not-accepted", "the session has not been accepted yet");
    send(s->caller == p ? s->target : s->caller, std::string(text));
}

void Hub::on_bye(Peer* p, const std::string& sid) {
    Session* s = member_session(p, sid);
    if (!s) return;
    send(s->caller == p ? s->target : s->caller, session_msg("peer-gone", sid));
    end_session(sid);
}

void Hub::end_session(const std::string& sid) {
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return;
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
        send(other, session_msg("peer-gone", sid));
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
