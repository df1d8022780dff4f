#include "app/loop.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <list>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/prompt.hpp"
#include "foundation/idclient.hpp"
#include "rtc/admission.hpp"
#include "rtc/controller/controller.hpp"
#include "rtc/files.hpp"
#include "rtc/host/host.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace app {

namespace asio = boost::asio;
using signaling::ClientMsg;
using signaling::ServerMsg;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return util::logger("quillmaren::app");
}

void print_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

enum class Step { Continue, EndOk };

class Loop : public std::enable_shared_from_this<Loop> {
public:
    Loop(config::Config cfg, Mode mode, LoopServices svc) : cfg_(std::move(cfg)), svc_(std::move(svc)) {
        if (auto* c = std::get_if<Mode::Controller>(&mode.v)) {
            is_host_ = false;
            target_ = c->target;
            repaint_ = c->repaint;
            frame_ = c->frame;
            input_ = std::move(c->input);
        }
    }

    static asio::awaitable<Result<>> run_shared(std::shared_ptr<Loop> self) {
        co_return co_await self->run();
    }

    asio::awaitable<Result<>> run() {
        // 1. Registration; nothing is printed or started when it fails.
        auto id = co_await svc_.register_device();
        if (!id) co_return std::unexpected(id.error());

        // 2. Banner.
        if (is_host_)
            svc_.print(
                fmt::format("\n  quillmaren \u2014 your ID: {}\n  Waiting for incoming connections (Ctrl+C "
                            "to quit)\n\n",
                            *id));
        else
            svc_.print(
                fmt::format("\n  quillmaren \u2014 you are {}, connecting to {}...\n\n", *id, target_));

        // 3. Heartbeat, for the life of the process.
        auto ex = co_await asio::this_coro::executor;
        spawn_heartbeat(ex, svc_.heartbeat, *id, svc_.heartbeat_period);

        // 4.-6. Connection, channel and writer.
        const std::string role = is_host_ ? "host" : "controller";
        auto conn = co_await ws_connect(cfg_.ws_url);
        if (!conn) co_return std::unexpected(signal_client::websocket_error(conn.error()));
        auto [reader, writer_half] = std::move(*conn);
        tx_ = util::make_channel<ClientMsg>(ex);
        WriterHandle writer = spawn_signal_writer(ex, std::move(writer_half), tx_, svc_.ping_period);

        // 7. Hello; a refused queue means the writer already ended, which the reader will notice.
        tx_->send(ClientMsg::Hello{cfg_.device_uuid, role});
        if (is_host_) close_on_signal(ex, reader, writer);

        // 8. One message at a time, each handled to completion.
        for (;;) {
            auto item = co_await reader.read();
            if (!item && stop_asked_) break; // the read was cut short after the sessions were closed
            if (!item) {
                release_after_error();
                co_return std::unexpected(item.error());
            }
            if (!*item) break; // closed by the service
            if (!(*item)->text) continue;
            const std::string& text = (*item)->data;
            auto msg = signaling::read(text);
            if (!msg) {
                // Signals carry ICE credentials; only the start of the frame is logged.
                log()->warn("bad message ({}): {}", msg.error().chain(), signaling::log_excerpt(text));
                continue;
            }
            auto step = co_await handle(std::move(*msg));
            if (!step) {
                release_after_error();
                co_return std::unexpected(step.error());
            }
            if (*step == Step::EndOk) break;
        }

        // Success: queued messages are not sent, and the session is let go without a close.
        writer.cancel();
        if (signals_) signals_->cancel();
        stopping_ = true;
        pending_.clear();
        live_.reset();
        tx_->close();
        co_return Result<>{};
    }

private:
    // SIGTERM and SIGINT end the host as a close would: every session closed and its controller told
    // (which also removes the partial files of transfers in progress), the byes sent, then the loop ends
    // with success.
    void close_on_signal(asio::any_io_executor ex, WsReadHalf reader, WriterHandle writer) {
        signals_.emplace(ex, SIGTERM, SIGINT);
        signals_->async_wait(
            [self = shared_from_this(), reader, writer](boost::system::error_code ec, int sig) {
                if (ec) return;
                asio::co_spawn(self->signals_->get_executor(), close_for_signal(self, sig, reader, writer),
                               asio::detached);
            });
    }

    static asio::awaitable<void> close_for_signal(std::shared_ptr<Loop> self, int sig, WsReadHalf reader,
                                                  WriterHandle writer) {
        log()->info("{}: closing", sig == SIGINT ? "interrupted" : "terminated");
        self->stop_asked_ = true;
        // The sessions stay owned by the loop, which may be inside one of them right now.
        std::vector<std::string> newcomers;
        for (const auto& p : self->pending_)
            newcomers.push_back(p.peer);
        for (const auto& peer : newcomers) {
            auto it = self->pending_of(peer);
            if (it == self->pending_.end() || !it->s) continue;
            self->tx_->send(ClientMsg::Bye{peer});
            co_await it->s->close();
        }
        if (self->live_) {
            self->tx_->send(ClientMsg::Bye{self->live_peer_});
            co_await self->live_->close();
        }
        self->tx_->close();
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 100 && !writer.finished(); ++i) {
            t.expires_after(std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
        }
        reader.shutdown();
    }

    void release_after_error() {
        if (signals_) signals_->cancel();
        stopping_ = true;
        pending_.clear();
        live_.reset();
        // No sender is left; the writer sends what is queued and stops.
        tx_->close();
    }

    asio::awaitable<Result<Step>> handle(ServerMsg msg) {
        auto& v = msg.msg;
        if (auto* m = std::get_if<ServerMsg::Welcome>(&v)) {
            log()->info("online as {}", m->id);
            if (!is_host_) tx_->send(ClientMsg::Connect{target_});
        } else if (auto* m = std::get_if<ServerMsg::Incoming>(&v)) {
            const bool yes = co_await svc_.accept(m->from);
            if (yes) {
                log()->info("connection from {} allowed", m->from);
                remember_requester(m->session, m->from);
                tx_->send(ClientMsg::Accept{m->session});
            } else {
                log()->info("connection from {} denied", m->from);
                tx_->send(ClientMsg::Decline{m->session});
            }
        } else if (auto* m = std::get_if<ServerMsg::ConnectOk>(&v)) {
            log()->info("waiting for {} to accept...", m->to);
        } else if (auto* m = std::get_if<ServerMsg::Accepted>(&v)) {
            co_return co_await accepted(*m);
        } else if (std::holds_alternative<ServerMsg::Declined>(v)) {
            log()->warn("the remote PC declined the connection");
            co_return Step::EndOk;
        } else if (auto* m = std::get_if<ServerMsg::Signal>(&v)) {
            co_return co_await signal(*m);
        } else if (auto* m = std::get_if<ServerMsg::PeerGone>(&v)) {
            co_return co_await peer_gone(*m);
        } else if (auto* m = std::get_if<ServerMsg::Error>(&v)) {
            log()->warn("signaling error [{}] {}", m->code, m->message);
            if (!is_host_) co_return Step::EndOk;
        }
        co_return Step::Continue;
    }

    asio::awaitable<Result<Step>> signal(ServerMsg::Signal& m) {
        if (auto it = pending_of(m.session); it != pending_.end()) {
            // The watch may promote it meanwhile (the object stays) but does not drop it.
            Session* s = it->s.get();
            it->busy = true;
            auto r = co_await s->handle_signal(std::move(m.data));
            if (auto again = pending_of(m.session); again != pending_.end()) again->busy = false;
            if (!r) log()->warn("signal handling failed: {}", r.error().chain());
            co_return Step::Continue;
        }
        if (!live_) co_return Step::Continue;
        if (m.session != live_peer_) {
            log()->debug("signal for session {} dropped: the live session is {}", m.session, live_peer_);
            co_return Step::Continue;
        }
        live_busy_ = true;
        auto r = co_await live_->handle_signal(std::move(m.data));
        live_busy_ = false;
        if (!r) {
            log()->warn("signal handling failed: {}", r.error().chain());
            if (!is_host_) co_return Step::EndOk;
        }
        co_return Step::Continue;
    }

    asio::awaitable<Result<Step>> peer_gone(ServerMsg::PeerGone& m) {
        if (auto it = pending_of(m.session); it != pending_.end()) {
            log()->info("the newcomer of session {} left before it was admitted", m.session);
            SessionPtr gone = std::move(it->s);
            pending_.erase(it);
            co_await gone->close();
            co_return Step::Continue;
        }
        // The departure of an older, replaced session must not end the live one.
        if (live_ && m.session != live_peer_) {
            log()->debug("peer-gone for session {} dropped: the live session is {}", m.session, live_peer_);
            co_return Step::Continue;
        }
        log()->warn("remote peer disconnected");
        if (live_) {
            SessionPtr gone = std::move(live_);
            live_peer_.clear();
            co_await gone->close();
        }
        co_return is_host_ ? Step::Continue : Step::EndOk;
    }

    asio::awaitable<Result<Step>> accepted(ServerMsg::Accepted& m) {
        const std::string role = is_host_ ? "host" : "controller";
        if (!is_host_ && live_) {
            // The viewer's input went to the first session; a second one would have none.
            log()->warn("session {} accepted while session {} runs: ignored", m.session, live_peer_);
            co_return Step::Continue;
        }
        const std::uint64_t from = take_requester(m.session);
        if (is_host_ && live_ && rtc::place_for_newcomer(waiting()).refused) {
            log()->warn("session {} refused: every newcomer's place is held by one that is proving itself",
                        m.session);
            tx_->send(ClientMsg::Bye{m.session});
            co_return Step::Continue;
        }
        log()->info("session {} accepted \u2014 establishing WebRTC ({})", m.session, role);
        Result<SessionPtr> built;
        if (is_host_) {
            HostStart start{m.session, util::env_text("QLM_PASSWORD"), std::move(m.ice_servers), tx_};
            built = co_await svc_.new_host(std::move(start));
            // SIGTERM or SIGINT came while it was built: the closing passed it by and took the
            // signalling channel, which may have failed its offer. It goes as the others went, and the
            // read that follows ends with the closing.
            if (stop_asked_) {
                if (built) co_await (*built)->close();
                co_return Step::Continue;
            }
        } else {
            auto key = co_await svc_.lookup_pubkey(target_);
            ControllerStart start{m.session, target_, std::move(key), std::move(m.ice_servers),
                                  tx_,       frame_,  repaint_,       std::move(input_)};
            built = co_await svc_.new_controller(std::move(start));
        }
        if (!built) co_return std::unexpected(built.error());
        if (!live_ || (*built)->admitted()) {
            co_await replace_live(std::move(*built), m.session);
            co_return Step::Continue;
        }
        // A newcomer must not end a live session before it has proved anything: it waits beside it, and
        // takes its place once admitted. One that has stalled in its handshake gives its place up to it;
        // one that is proving itself does not.
        const auto place = rtc::place_for_newcomer(waiting());
        if (place.refused) {
            log()->warn("session {} refused: every newcomer's place is held by one that is proving itself",
                        m.session);
            tx_->send(ClientMsg::Bye{m.session});
            co_await (*built)->close();
            co_return Step::Continue;
        }
        if (place.push_out) {
            auto it = std::next(pending_.begin(), static_cast<std::ptrdiff_t>(*place.push_out));
            log()->info("session {} gives its place to session {}: its handshake has not finished", it->peer,
                        m.session);
            co_await drop_pending(it);
        }
        pending_.push_back(Pending{std::move(*built), m.session, std::chrono::steady_clock::now(), from});
        asio::co_spawn(co_await asio::this_coro::executor, watch(shared_from_this(), m.session),
                       asio::detached);
        co_return Step::Continue;
    }

    // The old session is ended, and its controller told: left running it would keep streaming and
    // injecting with nothing able to stop it, and its viewer would wait for pictures that never come.
    asio::awaitable<void> replace_live(SessionPtr next, std::string peer) {
        SessionPtr old = std::move(live_);
        std::string old_peer = std::exchange(live_peer_, std::move(peer));
        live_ = std::move(next);
        if (is_host_)
            asio::co_spawn(co_await asio::this_coro::executor, watch_live(shared_from_this(), live_peer_),
                           asio::detached);
        if (!old) co_return;
        log()->info("session {} replaced by session {}", old_peer, live_peer_);
        if (tx_) tx_->send(ClientMsg::Bye{old_peer});
        co_await old->close();
    }

    // Coroutine arguments live in its frame: the loop stays while the watch runs.
    static asio::awaitable<void> watch(std::shared_ptr<Loop> self, std::string peer) {
        co_await self->watch_pending(std::move(peer));
    }
    static asio::awaitable<void> watch_live(std::shared_ptr<Loop> self, std::string peer) {
        co_await self->watch_live_session(std::move(peer));
    }

    // The live host session is held to the newcomers' handshake bounds, and one that ends by itself (a
    // refused answer or certificate, a failed connection) is let go: either way its controller is told,
    // rather than left waiting for a session that will never come.
    asio::awaitable<void> watch_live_session(std::string peer) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        const auto shaken = std::chrono::steady_clock::now() + rtc::NEWCOMER_HANDSHAKE_LIMIT;
        for (;;) {
            t.expires_after(rtc::NEWCOMER_POLL);
            co_await t.async_wait(asio::use_awaitable);
            if (!live_ || live_peer_ != peer || stopping_ || stop_asked_) co_return;
            const Session& s = *live_;
            const auto pair = s.pair();
            rtc::NewcomerSeen seen{false, s.ended(), live_busy_, s.connected(),
                                   pair ? std::optional(pair->at) : std::nullopt};
            const auto verdict =
                rtc::judge_newcomer(seen, std::chrono::steady_clock::time_point::max(), shaken);
            if (verdict == rtc::NewcomerVerdict::Wait) continue;
            if (verdict == rtc::NewcomerVerdict::Stalled)
                log()->warn("session {} did not finish its handshake in time: closed", peer);
            else
                log()->info("session {} ended: its controller is told", peer);
            SessionPtr gone = std::move(live_);
            live_peer_.clear();
            if (tx_) tx_->send(ClientMsg::Bye{peer});
            co_await gone->close();
            co_return;
        }
    }

    // Runs beside the loop on its strand: promotes the pending session once admitted, or drops it when
    // it ends, stalls in its handshake or is not admitted in time.
    asio::awaitable<void> watch_pending(std::string peer) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex);
        const auto since = std::chrono::steady_clock::now();
        for (auto end = since + rtc::NEWCOMER_LIMIT, shaken = since + rtc::NEWCOMER_HANDSHAKE_LIMIT;;) {
            t.expires_after(rtc::NEWCOMER_POLL);
            co_await t.async_wait(asio::use_awaitable);
            auto it = pending_of(peer);
            if (it == pending_.end() || stopping_ || stop_asked_) co_return;
            const Session& s = *it->s;
            const auto pair = s.pair();
            const auto crowded = rtc::crowded_newcomers(waiting());
            rtc::NewcomerSeen seen{s.admitted(),
                                   s.ended(),
                                   it->busy,
                                   s.connected(),
                                   pair ? std::optional(pair->at) : std::nullopt,
                                   crowded[static_cast<std::size_t>(std::distance(pending_.begin(), it))]};
            const auto verdict = rtc::judge_newcomer(seen, end, shaken);
            if (verdict == rtc::NewcomerVerdict::Admit) {
                SessionPtr next = std::move(it->s);
                pending_.erase(it);
                co_await replace_live(std::move(next), peer);
                co_return;
            }
            if (verdict != rtc::NewcomerVerdict::Wait) {
                if (verdict == rtc::NewcomerVerdict::Late)
                    log()->warn("session {} not admitted in time: closed", peer);
                if (verdict == rtc::NewcomerVerdict::Stalled)
                    log()->warn("session {} did not finish its handshake in time: closed", peer);
                if (verdict == rtc::NewcomerVerdict::Crowded)
                    log()->warn("session {} closed: {} newcomers from {} wait already", peer,
                                rtc::NEWCOMER_PLACES_PER_ADDRESS,
                                pair ? rtc::address_share(pair->address) : "");
                co_await drop_pending(it);
                co_return;
            }
        }
    }

    struct Pending {
        SessionPtr s;
        std::string peer;
        std::chrono::steady_clock::time_point since;
        std::uint64_t from = 0; // the device that asked
        bool busy = false;      // a signal of it is being applied
    };

    // Who asked for each session this host allowed, until its `accepted` comes. A request the service
    // never confirms leaves its entry behind, so the oldest go past a bound.
    void remember_requester(const std::string& session, std::uint64_t from) {
        if (!is_host_) return;
        if (requesters_.size() >= 256) requesters_.erase(requesters_.begin());
        requesters_.insert_or_assign(session, from);
    }
    std::uint64_t take_requester(const std::string& session) {
        auto it = requesters_.find(session);
        if (it == requesters_.end()) return 0;
        const auto from = it->second;
        requesters_.erase(it);
        return from;
    }

    std::list<Pending>::iterator pending_of(const std::string& peer) {
        return std::find_if(pending_.begin(), pending_.end(),
                            [&](const Pending& p) { return p.peer == peer; });
    }

    std::vector<rtc::WaitingNewcomer> waiting() const {
        std::vector<rtc::WaitingNewcomer> out;
        for (const auto& p : pending_) {
            const auto pair = p.s->pair();
            out.push_back({p.s->connected(), p.since, p.s->progress(),
                           pair ? std::optional(rtc::address_share(pair->address)) : std::nullopt, p.from});
        }
        return out;
    }

    // Ends a newcomer and tells its controller.
    asio::awaitable<void> drop_pending(std::list<Pending>::iterator it) {
        SessionPtr gone = std::move(it->s);
        const std::string peer = std::move(it->peer);
        pending_.erase(it);
        if (tx_) tx_->send(ClientMsg::Bye{peer});
        co_await gone->close();
    }

    config::Config cfg_;
    LoopServices svc_;
    bool is_host_ = true;
    std::uint64_t target_ = 0;
    std::function<void()> repaint_;
    FrameSlot frame_;
    util::ChannelPtr<input::InputEvent> input_;
    util::ChannelPtr<ClientMsg> tx_;
    SessionPtr live_;
    std::string live_peer_;
    bool live_busy_ = false;     // a signal of the live session is being applied
    std::list<Pending> pending_; // newcomers waiting to be admitted beside the live session
    std::map<std::string, std::uint64_t> requesters_;
    bool stopping_ = false;
    bool stop_asked_ = false; // SIGTERM or SIGINT: the sessions are being closed
    std::optional<asio::signal_set> signals_;
};

// The loop's view of a peer session of either role.
class PeerSessionAdapter final : public Session {
public:
    // `authenticated`: the host's admission flag; null on a controller.
    explicit PeerSessionAdapter(std::shared_ptr<rtc::PeerSession> s, rtc::Flag authenticated = nullptr)
        : s_(std::move(s)), authenticated_(std::move(authenticated)) {}
    asio::awaitable<Result<>> handle_signal(signaling::Json payload) override {
        co_return co_await s_->handle_signal(std::move(payload));
    }
    asio::awaitable<void> close() override { co_await s_->close(); }
    bool admitted() const override { return rtc::session_admitted(*s_, authenticated_); }
    bool ended() const override { return rtc::session_ended(*s_); }
    bool connected() const override { return rtc::session_connected(*s_); }
    rtc::HandshakeProgress progress() const override { return rtc::handshake_progress(*s_); }
    std::optional<rtc::PeerPair> pair() const override { return rtc::session_pair(*s_); }

private:
    std::shared_ptr<rtc::PeerSession> s_;
    rtc::Flag authenticated_;
};

// The terminal host streams with one fixed profile, every permission, and sinks that discard.
constexpr QualityProfile TerminalHostStream{40, 6'000'000, 25.0f, 1920, 60, true};

asio::awaitable<Result<SessionPtr>> build_host(HostStart start) {
    auto s = co_await rtc::new_host_session(
        std::move(start.peer), std::move(start.password), TerminalHostStream, std::move(start.ice_servers),
        std::move(start.signal_tx), rtc::HostSinks{}, rtc::HostPermissions{});
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return SessionPtr(std::make_unique<PeerSessionAdapter>(std::move(s->session), s->state.authenticated));
}

rtc::RegisteredKey registered_key(const Result<std::optional<std::string>>& looked_up) {
    if (!looked_up) return rtc::RegisteredKey::LookupFailed{};
    if (!*looked_up) return rtc::RegisteredKey::NotRegistered{};
    return rtc::RegisteredKey::Registered{**looked_up};
}

asio::awaitable<Result<SessionPtr>> build_controller(ControllerStart start) {
    rtc::HostVerify verify{registered_key(start.registered), start.target};
    auto s = co_await rtc::new_controller(
        std::move(start.peer), std::move(verify), start.ice_servers, std::move(start.signal_tx),
        std::move(start.frame), std::move(start.repaint), std::move(start.input), [](std::string) {},
        [](std::vector<std::uint8_t>) {}, [](std::string) {});
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return SessionPtr(std::make_unique<PeerSessionAdapter>(std::move(*s)));
}

} // namespace

LoopServices default_services(const config::Config& cfg, util::Runtime& rt) {
    LoopServices s;
    // Copies share the client's HTTP connections.
    const idclient::IdClient client(cfg, rt.blocking());
    s.register_device = [client] { return client.register_device(); };
    s.heartbeat = [client](std::uint64_t id) { return client.heartbeat(id); };
    s.lookup_pubkey = [client](std::uint64_t id) { return client.lookup_pubkey(id); };
    s.new_host = build_host;
    s.new_controller = build_controller;
    s.accept = [&pool = rt.blocking()](std::uint64_t from) { return accept_connection(pool, from); };
    s.print = print_stdout;
    return s;
}

asio::awaitable<Result<>> run_loop(config::Config cfg, Mode mode, LoopServices svc) {
    auto loop = std::make_shared<Loop>(std::move(cfg), std::move(mode), std::move(svc));
    // On a strand of its own, so that the loop and the watch of a pending session take turns.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, Loop::run_shared(loop), asio::use_awaitable);
}

asio::awaitable<Result<>> run_loop(config::Config cfg, Mode mode, util::Runtime& rt) {
    LoopServices svc = default_services(cfg, rt);
    co_return co_await run_loop(std::move(cfg), std::move(mode), std::move(svc));
}

Result<> run_host(config::Config cfg, util::Runtime& rt) {
    rtc::remove_stale_received_partials();
    std::promise<Result<>> done;
    auto result = done.get_future();
    asio::co_spawn(rt.executor(), run_loop(std::move(cfg), Mode{Mode::Host{}}, rt),
                   [&done](std::exception_ptr e, Result<> r) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               r = util::fail("host loop failed: {}", ex.what());
                           } catch (...) {
                               r = util::fail("host loop failed");
                           }
                       }
                       done.set_value(std::move(r));
                   });
    return result.get();
}

asio::awaitable<Result<>> run_controller(config::Config cfg, std::uint64_t target,
                                         std::function<void()> repaint, FrameSlot frame,
                                         util::ChannelPtr<input::InputEvent> input, util::Runtime& rt) {
    Mode mode{Mode::Controller{std::move(frame), std::move(repaint), target, std::move(input)}};
    co_return co_await run_loop(std::move(cfg), std::move(mode), rt);
}

} // namespace app
