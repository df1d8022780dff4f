#include "backend/host_side.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backend/readers.hpp"
#include "rtc/admission.hpp"

namespace backend {

namespace asio = boost::asio;
using signaling::ClientMsg;
using signaling::ServerMsg;

namespace {

// Wakes the event loop at every poll until the newcomer has gone from its place.
asio::awaitable<void> tick_newcomer(NewcomerTickTx ticks, std::string session, std::chrono::milliseconds poll,
                                    SharedFlag gone) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!gone->load()) {
        t.expires_after(poll);
        co_await t.async_wait(asio::use_awaitable);
        if (gone->load() || !ticks->send(NewcomerTick{session})) co_return;
    }
}

// Withdraws the offer `seq` once its time is up, unless it was answered or replaced meanwhile.
asio::awaitable<void> offer_clock(SharedUi ui, Repaint repaint, std::uint64_t peer, std::uint64_t seq,
                                  std::chrono::milliseconds limit) {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || !withdraw_offer(ui, seq)) co_return;
    backend_log()->info("the files from {} were withdrawn: no answer in time", peer);
    if (repaint) repaint();
}

void refuse_newcomer_log(const std::string& session) {
    backend_log()->warn("session {} refused: every newcomer's place is held by one that is proving itself",
                        session);
}

} // namespace

HostSide::HostSide(Link& link, ControlTx control, SwitchTx switches, NoteTx notes, NewcomerTickTx ticks)
    : link_(link), control_ch_(std::move(control)), switch_ch_(std::move(switches)), notes_(std::move(notes)),
      ticks_(std::move(ticks)) {}

HostSide::~HostSide() {
    for (auto& n : newcomers_)
        n.gone->store(true);
    if (admission_watch_gone_) admission_watch_gone_->store(true);
    newcomers_.clear();
    host_.reset();
}

bool HostSide::admitted_controller(std::uint64_t peer) const {
    return host_ && host_peer_ == peer && host_->authenticated();
}

void HostSide::accept(const std::string& session, std::uint64_t from, rtc::HostPermissions perms,
                      bool by_user) {
    pending_accepts_.insert_or_assign(session, std::pair{from, perms});
    if (by_user) approved_.insert(session);
    link_.send(ClientMsg::Accept{session});
}

asio::awaitable<void> HostSide::accepted(ServerMsg::Accepted& m) {
    auto p = pending_accepts_.find(m.session);
    if (p == pending_accepts_.end()) co_return;
    auto [from, perms] = p->second;
    pending_accepts_.erase(p);
    co_await build(from, perms, m);
}

void HostSide::withdrawn(const std::string& session) {
    pending_accepts_.erase(session);
}

asio::awaitable<void> HostSide::build(std::uint64_t from, rtc::HostPermissions perms,
                                      ServerMsg::Accepted& m) {
    const auto ctx = link_.sinks();
    OfferClock clock = [ex = link_.ex, ui = link_.ui, repaint = link_.repaint_fn,
                        limit = link_.svc.offer_limit, from](std::uint64_t seq) {
        asio::co_spawn(ex, offer_clock(ui, repaint, from, seq, limit), asio::detached);
    };
    HostBuild b{m.session,
                host_password(link_.settings),
                quality_profile(link_.settings),
                std::move(m.ice_servers),
                link_.signal_tx,
                rtc::HostSinks{file_progress_sink(ctx), host_chat_sink(ctx, from),
                               forward_control_waking(ctx, control_ch_, from),
                               host_meta_sink(ctx, switch_ch_, from),
                               file_offer_sink(ctx, from, std::move(clock)), ended_sink(notes_, m.session)},
                perms,
                link_.svc.device_key};
    if (host_ && rtc::place_for_newcomer(waiting_newcomers()).refused) {
        refuse_newcomer_log(m.session);
        link_.send(ClientMsg::Bye{m.session});
        co_return;
    }
    auto built = co_await link_.svc.new_host(std::move(b));
    if (!built) {
        set_error(link_.ui, built.error().message());
        co_return;
    }
    if (!host_ || (*built)->admitted()) {
        co_await replace_host(std::move(*built), m.session, from);
        co_return;
    }
    // Another request accepted during a session waits beside it; the oldest of those still in their
    // handshake gives way to it, one that is proving itself does not.
    const auto place = rtc::place_for_newcomer(waiting_newcomers());
    if (place.refused) {
        refuse_newcomer_log(m.session);
        link_.send(ClientMsg::Bye{m.session});
        co_await (*built)->close();
        co_return;
    }
    if (place.push_out) {
        auto n = std::next(newcomers_.begin(), static_cast<std::ptrdiff_t>(*place.push_out));
        backend_log()->info("session {} gives its place to session {}: its handshake has not finished",
                            n->session, m.session);
        co_await drop_newcomer_at(n, true);
    }
    const auto deadline = std::chrono::steady_clock::now() + link_.svc.newcomer_limit;
    auto& newcomer = newcomers_.emplace_back(Newcomer{std::move(*built), m.session, from, deadline});
    asio::co_spawn(link_.ex, tick_newcomer(ticks_, m.session, link_.svc.newcomer_poll, newcomer.gone),
                   asio::detached);
}

// The live session is ended and its controller told: left running it would keep control of this PC
// unseen, and its viewer would wait for pictures that never come.
asio::awaitable<void> HostSide::replace_host(SessionPtr next, std::string session, std::uint64_t from) {
    SessionPtr old = std::move(host_);
    auto old_session = std::exchange(host_session_, session);
    host_ = std::move(next);
    host_peer_ = from;
    // The status line told of an earlier attempt (a declined request, a session that ended); a session
    // of another kind is under way now.
    if (!old) clear_error(link_.ui);
    host_since_ = std::chrono::steady_clock::now();
    watch_admission(session, from);
    if (!old) co_return;
    backend_log()->info("session {} replaced by session {}", old_session.value_or(""), session);
    if (old_session) link_.send(ClientMsg::Bye{*old_session});
    co_await old->close();
}

// The host's user is told who came in and how, once the controller has proved itself: at once, or
// when a poll finds it admitted (its password may come later).
void HostSide::watch_admission(const std::string& session, std::uint64_t from) {
    if (admission_watch_gone_) admission_watch_gone_->store(true);
    admission_watch_gone_.reset();
    if (host_->admitted()) {
        note_admission(session, from);
        return;
    }
    admission_watch_gone_ = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(link_.ex, tick_newcomer(ticks_, session, link_.svc.newcomer_poll, admission_watch_gone_),
                   asio::detached);
}

void HostSide::note_admission(const std::string& session, std::uint64_t from) {
    if (admission_watch_gone_) admission_watch_gone_->store(true);
    admission_watch_gone_.reset();
    const Admission how = approved_.erase(session) > 0    ? Admission::Approved
                          : host_password(link_.settings) ? Admission::Password
                                                          : Admission::Unattended;
    backend_log()->info("controller {} admitted ({})", from,
                        how == Admission::Approved   ? "approved by the user"
                        : how == Admission::Password ? "by password"
                                                     : "unattended");
    {
        std::lock_guard lk(link_.ui->mu);
        auto& a = link_.ui->value.admitted;
        a = AdmissionNote{a ? a->seq + 1 : 1, from, how};
    }
    link_.repaint();
}

asio::awaitable<void> HostSide::on_tick(const std::string& session) {
    if (host_ && host_session_ == session) {
        if (host_peer_ && host_->admitted()) {
            note_admission(session, *host_peer_);
            co_return;
        }
        // The live session is held to a newcomer's handshake bounds: a controller that stalls its
        // handshake does not stay the one that controls this PC.
        const auto pair = host_->pair();
        const rtc::NewcomerSeen seen{false, false, false, host_->connected(),
                                     pair ? std::optional(pair->at) : std::nullopt};
        if (rtc::judge_newcomer(seen, std::chrono::steady_clock::time_point::max(),
                                host_since_ + link_.svc.newcomer_handshake_limit) ==
            rtc::NewcomerVerdict::Stalled) {
            backend_log()->warn("session {} did not finish its handshake in time: closed", session);
            co_await drop_host(true);
            link_.publish();
            link_.repaint();
        }
        co_return;
    }
    auto it = newcomer_of(session);
    if (it == newcomers_.end()) co_return;
    const auto& n = *it;
    const auto pair = n.peer->pair();
    const auto crowded = rtc::crowded_newcomers(waiting_newcomers());
    const rtc::NewcomerSeen seen{n.peer->admitted(),
                                 n.peer->ended(),
                                 false,
                                 n.peer->connected(),
                                 pair ? std::optional(pair->at) : std::nullopt,
                                 crowded[static_cast<std::size_t>(std::distance(newcomers_.begin(), it))]};
    const auto verdict = rtc::judge_newcomer(seen, n.deadline, n.since + link_.svc.newcomer_handshake_limit);
    if (verdict == rtc::NewcomerVerdict::Wait) co_return;
    if (verdict == rtc::NewcomerVerdict::Admit) {
        Newcomer next = std::move(*it);
        newcomers_.erase(it);
        next.gone->store(true);
        co_await replace_host(std::move(next.peer), next.session, next.from);
    } else {
        if (verdict == rtc::NewcomerVerdict::Late)
            backend_log()->warn("session {} not admitted in time: closed", session);
        if (verdict == rtc::NewcomerVerdict::Stalled)
            backend_log()->warn("session {} did not finish its handshake in time: closed", session);
        if (verdict == rtc::NewcomerVerdict::Crowded)
            backend_log()->warn("session {} closed: {} newcomers from {} wait already", session,
                                rtc::NEWCOMER_PLACES_PER_ADDRESS,
                                pair ? rtc::address_share(pair->address) : "");
        co_await drop_newcomer_at(it, true);
    }
    link_.publish();
    link_.repaint();
}

std::list<HostSide::Newcomer>::iterator HostSide::newcomer_of(const std::string& session) {
    return std::find_if(newcomers_.begin(), newcomers_.end(),
                        [&](const Newcomer& n) { return n.session == session; });
}

std::vector<rtc::WaitingNewcomer> HostSide::waiting_newcomers() const {
    std::vector<rtc::WaitingNewcomer> out;
    for (const auto& n : newcomers_) {
        const auto pair = n.peer->pair();
        out.push_back({n.peer->connected(), n.since, n.peer->progress(),
                       pair ? std::optional(rtc::address_share(pair->address)) : std::nullopt, n.from});
    }
    return out;
}

// Closes one waiting newcomer, telling its controller when asked.
asio::awaitable<void> HostSide::drop_newcomer_at(std::list<Newcomer>::iterator it, bool bye) {
    Newcomer gone = std::move(*it);
    newcomers_.erase(it);
    gone.gone->store(true);
    if (bye) link_.send(ClientMsg::Bye{gone.session});
    co_await gone.peer->close();
}

// Closes every waiting newcomer, telling their controllers when asked.
asio::awaitable<void> HostSide::drop_newcomers(bool bye) {
    while (!newcomers_.empty())
        co_await drop_newcomer_at(newcomers_.begin(), bye);
}

asio::awaitable<void> HostSide::drop_host(bool bye) {
    if (admission_watch_gone_) admission_watch_gone_->store(true);
    if (auto h = std::move(host_)) co_await h->close();
    if (auto s = std::move(host_session_); s && bye) link_.send(ClientMsg::Bye{*s});
    host_session_.reset();
    host_peer_.reset();
}

asio::awaitable<void> HostSide::peer_gone(const std::string& session) {
    if (auto n = newcomer_of(session); n != newcomers_.end()) {
        backend_log()->info("the newcomer of session {} left before it was admitted", session);
        co_await drop_newcomer_at(n, false);
    } else if (host_session_ == session) {
        co_await drop_host(false);
    }
}

asio::awaitable<void> HostSide::signal(ServerMsg::Signal& m) {
    if (auto n = newcomer_of(m.session); n != newcomers_.end()) {
        SessionPtr s = n->peer;
        auto r = co_await s->handle_signal(std::move(m.data));
        if (auto again = newcomer_of(m.session); !r && again != newcomers_.end()) {
            backend_log()->warn("signal: {}", r.error().chain());
            co_await drop_newcomer_at(again, true);
        }
    } else if (host_session_ == m.session && host_) {
        SessionPtr s = host_;
        auto r = co_await s->handle_signal(std::move(m.data));
        if (!r) {
            backend_log()->warn("signal: {}", r.error().chain());
            co_await drop_host(true);
            link_.publish();
            link_.repaint();
        }
    }
}

// A session that ended by itself is ended here too, and the service told: this PC leaves its
// controlled state at once, and the controller does not keep a half-open session.
asio::awaitable<void> HostSide::ended(const std::string& session) {
    if (!host_ || host_session_ != session) co_return;
    backend_log()->info("session {} ended: this PC is no longer controlled", session);
    co_await drop_host(true);
    link_.publish();
    link_.repaint();
}

void HostSide::respond_file_consent(bool accept) {
    if (host_) host_->respond_file_consent(accept);
}

asio::awaitable<void> HostSide::end() {
    co_await drop_newcomers(true);
    co_await drop_host(true);
}

asio::awaitable<void> HostSide::close_all() {
    co_await drop_newcomers(false);
    if (auto h = std::move(host_)) co_await h->close();
    host_peer_.reset();
    host_session_.reset();
}

void tell_wrong_passwords(const Link& link, rtc::AuthLockState& seen) {
    const rtc::AuthLockState now = rtc::AUTH_GUARD.state();
    const rtc::AuthLockState before = std::exchange(seen, now);
    const bool lock_began = now.level > before.level;
    const bool another = lock_began || (now.level == before.level && now.failures > before.failures);
    if (!another) return;
    const std::uint32_t wrong = now.level * rtc::AUTH_FAILURES_PER_LOCK + now.failures;
    std::string text;
    if (lock_began)
        text = fmt::format("{} wrong passwords were given for this PC: it takes none for {} s", wrong,
                           rtc::auth_lock_length(now.level).count());
    else if (wrong >= 2)
        text = fmt::format("{} wrong passwords in a row were given for this PC", wrong);
    else
        return;
    backend_log()->warn("{}", text);
    {
        std::lock_guard lk(link.ui->mu);
        auto& a = link.ui->value.host_alert;
        a = HostAlert{a ? a->seq + 1 : 1, std::move(text)};
    }
    link.repaint();
}

} // namespace backend
