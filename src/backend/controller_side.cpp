#include "backend/controller_side.hpp"

#include <fmt/format.h>

namespace backend {

namespace asio = boost::asio;
using signaling::ClientMsg;
using signaling::ServerMsg;

namespace {

rtc::RegisteredKey registered_key(const Result<std::optional<std::string>>& looked_up) {
    if (!looked_up) return rtc::RegisteredKey::LookupFailed{};
    if (!*looked_up) return rtc::RegisteredKey::NotRegistered{};
    return rtc::RegisteredKey::Registered{**looked_up};
}

// The refusal is stored before the note goes, so whatever ends the session next sees it.
std::function<void(rtc::AuthVerdict)> verdict_sink(NoteTx notes, std::string session, SharedRefusal refusal) {
    return [notes = std::move(notes), session = std::move(session),
            refusal = std::move(refusal)](rtc::AuthVerdict v) {
        refusal->store(v == rtc::AuthVerdict::Rejected ? Refusal::WrongPassword
                       : v == rtc::AuthVerdict::Locked ? Refusal::LockedOut
                                                       : Refusal::NotRefused);
        notes->send(SessionNote{session, SessionNote::Verdict});
    };
}

} // namespace

ControllerSide::ControllerSide(Link& link, ControlTx control, NoteTx notes)
    : link_(link), control_ch_(std::move(control)), notes_(std::move(notes)) {}

SessionPtr ControllerSide::session_of(std::uint64_t id) const {
    auto it = ctrls_.find(id);
    return it == ctrls_.end() ? nullptr : it->second.peer;
}

void ControllerSide::add(std::uint64_t id) {
    ctrls_.insert_or_assign(id, new_ctrl());
    link_.send(ClientMsg::Connect{id});
}

void ControllerSide::connect(std::uint64_t id) {
    if (auto it = ctrls_.find(id); it != ctrls_.end() && refused(it->second)) {
        ask_again(id, it->second, {}); // the host asks for the password anew
        return;
    }
    if (ctrls_.contains(id)) return;
    ctrls_.emplace(id, new_ctrl());
    clear_error(link_.ui);
    link_.send(ClientMsg::Connect{id});
    link_.publish();
    link_.repaint();
}

void ControllerSide::request(std::uint64_t id) {
    if (ctrls_.contains(id)) return;
    ctrls_.emplace(id, new_ctrl());
    clear_error(link_.ui);
    link_.send(ClientMsg::Connect{id});
}

asio::awaitable<void> ControllerSide::disconnect(std::uint64_t id) {
    co_await drop(id, true);
}

void ControllerSide::input(std::uint64_t id, input::InputEvent event) {
    if (auto it = ctrls_.find(id); it != ctrls_.end() && it->second.input)
        it->second.input.send(std::move(event));
}

void ControllerSide::submit_password(std::uint64_t id, std::string password) {
    if (auto s = session_of(id)) {
        s->submit_password(std::move(password));
    } else if (auto it = ctrls_.find(id); it != ctrls_.end() && refused(it->second)) {
        // The host ended the refused session: the new password goes with a new request.
        ask_again(id, it->second, std::move(password));
    }
}

void ControllerSide::confirmed(const ServerMsg::ConnectOk& m) {
    if (auto it = ctrls_.find(m.to); it != ctrls_.end()) {
        it->second.session = m.session;
        ctrl_sessions_[m.session] = m.to;
    }
}

asio::awaitable<void> ControllerSide::accepted(ServerMsg::Accepted& m) {
    auto s = ctrl_sessions_.find(m.session);
    if (s == ctrl_sessions_.end()) co_return;
    const auto id = s->second;
    auto it = ctrls_.find(id);
    if (it == ctrls_.end()) co_return;
    FrameSlot frame = it->second.frame;
    SharedCount frames = it->second.frames;
    SharedRefusal refusal = it->second.refusal;
    std::string password = std::exchange(it->second.retry_password, {});
    auto input = util::make_channel<input::InputEvent>(link_.ex);
    auto key = co_await link_.svc.lookup_pubkey(id);
    const auto ctx = link_.sinks();
    ControllerBuild b{m.session,
                      rtc::HostVerify{registered_key(key), id},
                      std::move(m.ice_servers),
                      link_.signal_tx,
                      frame,
                      session_repaint(frames, link_.repaint_fn),
                      input,
                      rtc::ControllerSinks{ctrl_chat_sink(ctx, id), forward_control(ctx, control_ch_, id),
                                           ctrl_meta_sink(ctx, id)},
                      std::move(password),
                      verdict_sink(notes_, m.session, refusal),
                      ended_sink(notes_, m.session)};
    auto built = co_await link_.svc.new_controller(std::move(b));
    if (!built) {
        input->close();
        set_error(link_.ui, built.error().message());
        ctrls_.erase(id);
        forget_sessions_of(id);
        co_return;
    }
    auto& e = ctrls_[id];
    // A second confirmed request for one partner: the newer session takes the entry, and the older
    // one is ended rather than left running with nothing able to stop it.
    SessionPtr old = std::move(e.peer);
    e.need_password = (*built)->need_password();
    e.peer = std::move(*built);
    e.input = util::Sender<input::InputEvent>(input);
    clear_error(link_.ui);
    if (old) co_await old->close();
}

asio::awaitable<void> ControllerSide::declined(const ServerMsg::Declined& m) {
    auto it = ctrl_sessions_.find(m.session);
    if (it == ctrl_sessions_.end()) co_return;
    // The host declines by itself what its user left unanswered for its limit, which is ours: a
    // refusal after that long is the limit's.
    const auto e = ctrls_.find(it->second);
    const bool late =
        e != ctrls_.end() && std::chrono::steady_clock::now() - e->second.asked_at >= link_.svc.request_limit;
    // An entry with a live session is closed rather than let go.
    const auto id = it->second;
    co_await drop(id, false);
    const char* why =
        late ? "the remote PC did not answer the request in time" : "the remote PC declined the connection";
    backend_log()->info("request to {}: {}", id, why);
    set_error(link_.ui, why);
    link_.publish();
    link_.repaint();
}

asio::awaitable<void> ControllerSide::signal(ServerMsg::Signal& m) {
    auto it = ctrl_sessions_.find(m.session);
    if (it == ctrl_sessions_.end()) co_return;
    const auto id = it->second;
    auto e = ctrls_.find(id);
    if (e == ctrls_.end() || !e->second.peer) co_return;
    SessionPtr s = e->second.peer;
    auto r = co_await s->handle_signal(std::move(m.data));
    if (!r) {
        backend_log()->warn("signal: {}", r.error().chain());
        co_await drop(id, false);
        link_.publish();
        link_.repaint();
    }
}

asio::awaitable<void> ControllerSide::peer_gone(const std::string& session) {
    auto it = ctrl_sessions_.find(session);
    if (it == ctrl_sessions_.end()) co_return;
    const auto id = it->second;
    tell_ended(id, true);
    co_await end(id, false);
}

void ControllerSide::drop_unconfirmed() {
    // A refused entry is not a request the service could have turned down.
    std::erase_if(ctrls_, [](const auto& kv) { return !kv.second.session && !refused(kv.second); });
}

// A session that ended by itself is ended here too, and the service told, so that the host does not
// keep a half-open session, and a controller whose password was refused ends its session without
// waiting for the host's.
asio::awaitable<void> ControllerSide::note(const SessionNote& note) {
    auto it = ctrl_sessions_.find(note.session);
    if (it == ctrl_sessions_.end()) co_return;
    const auto id = it->second;
    auto e = ctrls_.find(id);
    if (e == ctrls_.end()) co_return;
    // An accepted password ends nothing.
    if (note.kind == SessionNote::Verdict && e->second.refusal->load() == Refusal::NotRefused) co_return;
    tell_ended(id, false);
    co_await end(id, true);
    link_.publish();
    link_.repaint();
}

asio::awaitable<void> ControllerSide::close_all() {
    Ctrls gone = std::move(ctrls_);
    ctrls_.clear();
    for (auto& [id, e] : gone)
        if (e.peer) co_await e.peer->close();
    gone.clear();
}

// Every session id that names `id`, not only its entry's own: a partner asked twice had two
// confirmed, and one left behind would hand a later entry for it a session it never asked for.
void ControllerSide::forget_sessions_of(std::uint64_t id) {
    std::erase_if(ctrl_sessions_, [id](const auto& kv) { return kv.second == id; });
}

// Removes the entry and its session mappings, sends bye when asked, and closes its session.
asio::awaitable<void> ControllerSide::drop(std::uint64_t id, bool bye) {
    auto it = ctrls_.find(id);
    if (it == ctrls_.end()) co_return;
    Ctrl e = std::move(it->second);
    ctrls_.erase(it);
    forget_sessions_of(id);
    if (e.session && bye) link_.send(ClientMsg::Bye{*e.session});
    if (e.peer) co_await e.peer->close();
}

// The window of a live session goes with it: the card says why. A refused password is the card's
// own to tell.
void ControllerSide::tell_ended(std::uint64_t id, bool by_host) {
    auto it = ctrls_.find(id);
    if (it == ctrls_.end() || !it->second.peer || it->second.refusal->load() != Refusal::NotRefused) return;
    backend_log()->info("the session with {} ended ({})", id,
                        by_host ? "the remote PC ended it" : "connection closed");
    set_error(link_.ui, by_host ? fmt::format("{} ended the session", id)
                                : fmt::format("The session with {} has ended", id));
}

// Ends the entry's session. After a refused password the entry stays, without a session, so its
// window can say why and take the next attempt; any other end removes it.
asio::awaitable<void> ControllerSide::end(std::uint64_t id, bool bye) {
    auto it = ctrls_.find(id);
    if (it == ctrls_.end()) co_return;
    if (it->second.refusal->load() == Refusal::NotRefused) co_return co_await drop(id, bye);
    Ctrl& e = it->second;
    SessionPtr peer = std::move(e.peer);
    e.input = util::Sender<input::InputEvent>();
    forget_sessions_of(id);
    if (auto s = std::exchange(e.session, std::nullopt); s && bye) link_.send(ClientMsg::Bye{*s});
    backend_log()->info("{} refused the password: its session has ended", id);
    if (peer) co_await peer->close();
}

// A new request for a refused entry; `password` answers its host's demand.
void ControllerSide::ask_again(std::uint64_t id, Ctrl& e, std::string password) {
    e.retry_password = std::move(password);
    e.asked_at = std::chrono::steady_clock::now();
    e.refusal = std::make_shared<std::atomic<Refusal>>(Refusal::NotRefused);
    e.need_password = std::make_shared<std::atomic<bool>>(false);
    clear_error(link_.ui);
    link_.send(ClientMsg::Connect{id});
    link_.publish();
    link_.repaint();
}

} // namespace backend
