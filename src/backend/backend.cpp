#include "backend/backend.hpp"

#include <algorithm>
#include <charconv>
#include <list>
#include <map>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backend/readers.hpp"
#include "foundation/idclient.hpp"
#include "media/loopback.hpp"
#include "platform/wallpaper.hpp"
#include "rtc/auth.hpp"
#include "rtc/files.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace backend {

namespace asio = boost::asio;
using signal_client::WsMessage;
using signal_client::WsReadHalf;
using signaling::ClientMsg;
using signaling::ServerMsg;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return util::logger("quillmaren::backend");
}

// Reads the ID from the cell on every tick, so a new ID is reported from the next beat on. Failures
// are not logged: the next tick retries.
asio::awaitable<void> heartbeat_loop(signal_client::Beat beat,
                                     std::shared_ptr<std::atomic<std::uint64_t>> cell,
                                     std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        next += period; // a slow beat leaves `next` behind, so the missed ones follow at once
        (void)co_await beat(cell->load());
    }
}

// One item of the signalling stream as the reader task hands it over.
struct WsItem {
    enum Kind { Message, Failed, Ended } kind = Ended;
    WsMessage msg;
    std::string error;
};

// Frames read but not yet handled; past this the pump stops reading until the loop catches up, so a
// flood waits in the socket (and the service's queue) instead of in this process.
constexpr std::size_t MAX_UNHANDLED_SIGNALLING = 16u << 20;
using Backlog = std::shared_ptr<std::atomic<std::size_t>>;

// A read error leaves Beat's stream unusable, so it ends the stream like a close does.
asio::awaitable<void> read_pump(WsReadHalf reader, util::ChannelPtr<WsItem> out, Backlog backlog) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        while (backlog->load() > MAX_UNHANDLED_SIGNALLING && !out->is_closed()) {
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto m = co_await reader.read();
        if (!m) {
            out->send(WsItem{WsItem::Failed, {}, m.error().chain()});
            co_return;
        }
        if (!*m) {
            out->send(WsItem{WsItem::Ended, {}, {}});
            co_return;
        }
        const std::size_t n = (*m)->data.size();
        backlog->fetch_add(n);
        if (!out->send(WsItem{WsItem::Message, std::move(**m), {}})) co_return;
    }
}

rtc::RegisteredKey registered_key(const Result<std::optional<std::string>>& looked_up) {
    if (!looked_up) return rtc::RegisteredKey::LookupFailed{};
    if (!*looked_up) return rtc::RegisteredKey::NotRegistered{};
    return rtc::RegisteredKey::Registered{**looked_up};
}

// An optional "+", then decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_device_id(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

enum class Ending { Reconnect, GuiGone };

class Backend {
public:
    Backend(config::Config cfg, SharedUi ui, SharedSettings settings, Repaint repaint, CommandRx commands,
            Services svc)
        : cfg_(std::move(cfg)), ui_(std::move(ui)), settings_(std::move(settings)),
          repaint_(std::move(repaint)), commands_(std::move(commands)), svc_(std::move(svc)),
          rng_(std::random_device{}()) {}

    asio::awaitable<void> run() {
        ex_ = co_await asio::this_coro::executor;
        // 1.-2. Registration, retried at the connection loop's pace: a PC that starts before its
        // network is up must not stay off line for good. The error stays shown until it succeeds.
        auto id = co_await svc_.register_device();
        while (!id) {
            log()->warn("registration failed: {}", id.error().chain());
            set_error(ui_, fmt::format("registration failed: {}", id.error().message()));
            repaint();
            if (co_await idle(svc_.retry_pause) == Ending::GuiGone) co_return;
            id = co_await svc_.register_device();
        }
        clear_error(ui_);
        // 3.-4.
        id_cell_ = std::make_shared<std::atomic<std::uint64_t>>(*id);
        {
            std::lock_guard lk(ui_->mu);
            ui_->value.my_id = *id;
        }
        repaint();
        asio::co_spawn(ex_, heartbeat_loop(svc_.heartbeat, id_cell_, svc_.heartbeat_period), asio::detached);
        // 5. The connection loop never gives up.
        for (;;) {
            auto conn = co_await signal_client::ws_connect(cfg_.ws_url);
            if (!conn) {
                set_connected(ui_, false);
                set_error(ui_,
                          fmt::format("signaling: {}", signal_client::websocket_error(conn.error()).chain()));
                repaint();
                if (co_await idle(svc_.retry_pause) == Ending::GuiGone) co_return;
                continue;
            }
            if (co_await serve(std::move(conn->first), std::move(conn->second)) == Ending::GuiGone) co_return;
        }
    }

private:
    // ---- the connection -------------------------------------------------------------------------------

    // A host session requested while another one is live: it waits beside it, and takes its place only
    // once admitted, so a request that proves nothing cannot end the session of this PC's controller.
    struct Newcomer {
        SessionPtr peer;
        std::string session;
        std::uint64_t from = 0;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
        SharedFlag gone = std::make_shared<std::atomic<bool>>(false); // ends its ticker
    };
    struct NewcomerTick {
        std::string session;
    };
    // What a session says of itself: its connection ended, or the host gave its verdict on this
    // PC's password. One channel keeps the two in the order they happened.
    struct SessionNote {
        std::string session;
        enum Kind { Ended, Verdict } kind = Ended;
    };
    // Time to look for requests that waited too long for the local user.
    struct RequestTick {};
    // A request shown to the local user (or replaced there by a newer one) that has no answer yet.
    struct Unanswered {
        std::uint64_t from = 0;
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t round = 0; // the signalling connection it came on
    };

    // Per-connection state, created in this order and released in reverse.
    struct Conn {
        WsReadHalf reader;
        util::ChannelPtr<ClientMsg> signal_tx;
        std::optional<signal_client::WriterHandle> writer;
        Ctrls ctrls;
        std::map<std::string, std::uint64_t> ctrl_sessions;
        SessionPtr host;
        std::optional<std::string> host_session;
        std::list<Newcomer> newcomers;
        util::ChannelPtr<NewcomerTick> newcomer_ticks;
        util::ChannelPtr<SessionNote> notes;
        util::ChannelPtr<RequestTick> request_ticks;
        std::map<std::string, std::pair<std::uint64_t, rtc::HostPermissions>> pending_accepts;
        std::set<std::string> approved;  // sessions this PC's user allowed
        SharedFlag admission_watch_gone; // ends the watch on the host session's admission
        std::optional<std::uint64_t> host_peer;
        SwitchTx switch_ch;
        CallState call;
        SoundPtr voice;
        BytesTx mic_ch;
        ControlTx control_ch;
        SoundPtr loopback;
        std::optional<std::uint64_t> loopback_peer;
        BytesTx loopback_ch;
        SoundPtr remote_sound;
        std::set<std::uint64_t> listening; // partners this PC asked for their system sound
        util::ChannelPtr<WsItem> ws_items;
        Backlog ws_backlog = std::make_shared<std::atomic<std::size_t>>(0);
        std::shared_ptr<util::Doorbell> bell;

        ~Conn() {
            // Reverse order of creation; the sessions close themselves when released.
            remote_sound.reset();
            loopback.reset();
            voice.reset();
            if (newcomer_ticks) newcomer_ticks->close();
            if (notes) notes->close();
            if (request_ticks) request_ticks->close();
            for (auto& n : newcomers)
                n.gone->store(true);
            if (admission_watch_gone) admission_watch_gone->store(true);
            newcomers.clear();
            host.reset();
            ctrls.clear();
        }
    };

    // Sleeps, but ends at once when the GUI goes away meanwhile.
    asio::awaitable<Ending> idle(std::chrono::milliseconds d) {
        auto bell = std::make_shared<util::Doorbell>(ex_);
        commands_->watch(bell);
        auto deadline = std::chrono::steady_clock::now() + d;
        auto timer = std::make_shared<asio::steady_timer>(ex_, deadline);
        timer->async_wait([bell](auto) { bell->ring(); });
        for (;;) {
            if (commands_->is_closed() && commands_->size() == 0) {
                timer->cancel();
                co_return Ending::GuiGone;
            }
            if (std::chrono::steady_clock::now() >= deadline) co_return Ending::Reconnect;
            co_await bell->wait();
        }
    }

    void send(ClientMsg m) {
        // A writer that has ended refuses it: the message is dropped.
        c_->signal_tx->send(std::move(m));
    }

    asio::awaitable<Ending> serve(WsReadHalf reader, signal_client::WsWriteHalf writer) {
        Conn conn;
        c_ = &conn;
        // 3.-4. Writer and hello.
        conn.reader = reader;
        conn.signal_tx = util::make_channel<ClientMsg>(ex_);
        conn.writer =
            signal_client::spawn_signal_writer(ex_, std::move(writer), conn.signal_tx, svc_.ping_period);
        send(ClientMsg::Hello{cfg_.device_uuid, "host"});
        // 5. The rest of the state, and the one bell every source rings.
        conn.bell = std::make_shared<util::Doorbell>(ex_);
        conn.switch_ch = util::make_channel<std::uint64_t>(ex_);
        conn.mic_ch = util::make_channel<std::vector<std::uint8_t>>(ex_);
        conn.control_ch = util::make_channel<ControlMsg>(ex_);
        conn.loopback_ch = util::make_channel<std::vector<std::uint8_t>>(ex_);
        conn.ws_items = util::make_channel<WsItem>(ex_);
        conn.newcomer_ticks = util::make_channel<NewcomerTick>(ex_);
        conn.notes = util::make_channel<SessionNote>(ex_);
        conn.request_ticks = util::make_channel<RequestTick>(ex_);
        ++round_;
        commands_->watch(conn.bell);
        conn.switch_ch->watch(conn.bell);
        conn.mic_ch->watch(conn.bell);
        conn.control_ch->watch(conn.bell);
        conn.loopback_ch->watch(conn.bell);
        conn.ws_items->watch(conn.bell);
        conn.newcomer_ticks->watch(conn.bell);
        conn.notes->watch(conn.bell);
        conn.request_ticks->watch(conn.bell);
        asio::co_spawn(ex_, read_pump(reader, conn.ws_items, conn.ws_backlog), asio::detached);
        asio::co_spawn(ex_, tick_requests(conn.request_ticks, svc_.request_poll, requests_waiting_),
                       asio::detached);
        set_call(ui_, conn.call);
        // 6.
        connect_list();
        // 7.
        const Ending how = co_await event_loop();
        if (how == Ending::GuiGone) {
            // Nothing more goes out: no close handshake, no bye.
            conn.writer->cancel();
            conn.reader.shutdown();
            conn.ws_items->close();
            c_ = nullptr;
            co_return how;
        }
        const Ending after = co_await connection_end();
        conn.reader.shutdown();
        conn.ws_items->close();
        c_ = nullptr;
        co_return after;
    }

    void connect_list() {
        auto list = util::env_text("QLM_GUI_CONNECT");
        if (list) {
            std::string_view rest = *list;
            for (;;) {
                const auto comma = rest.find(',');
                const auto item = util::trim_unicode(rest.substr(0, comma));
                if (auto id = parse_device_id(item)) {
                    c_->ctrls.insert_or_assign(*id, new_ctrl());
                    send(ClientMsg::Connect{*id});
                }
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        publish_now();
        repaint();
    }

    asio::awaitable<Ending> connection_end() {
        auto& c = *c_;
        // 1.-2. Every session closes; nobody is told.
        Ctrls gone = std::move(c.ctrls);
        c.ctrls.clear();
        for (auto& [id, e] : gone)
            if (e.peer) co_await e.peer->close();
        gone.clear();
        co_await drop_newcomer(false);
        if (auto h = std::move(c.host)) co_await h->close();
        c.host_peer.reset();
        c.host_session.reset();
        // 3.
        c.voice.reset();
        c.call = CallState{};
        set_call(ui_, c.call);
        // 4.-6.
        publish_now();
        c.writer->cancel();
        set_connected(ui_, false);
        set_error(ui_, "reconnecting\u2026");
        repaint();
        // 7.
        co_return co_await idle(svc_.reconnect_pause);
    }

    // ---- the event loop -------------------------------------------------------------------------------

    struct GuiGone {};
    using Event =
        std::variant<UiCommand, std::vector<std::uint8_t> /*mic*/, ControlMsg, std::uint64_t /*switch*/,
                     WsItem, GuiGone, std::pair<int, std::vector<std::uint8_t>> /*loopback*/, NewcomerTick,
                     SessionNote, RequestTick>;

    // The first ready source, polled from a random start so a busy one cannot starve the others.
    asio::awaitable<Event> next_event() {
        auto& c = *c_;
        for (;;) {
            constexpr int SOURCES = 9;
            const int start = static_cast<int>(rng_() % SOURCES);
            for (int i = 0; i < SOURCES; ++i) {
                switch ((start + i) % SOURCES) {
                case 0:
                    if (auto cmd = commands_->try_recv()) co_return Event{std::move(*cmd)};
                    if (commands_->is_closed() && commands_->size() == 0) co_return Event{GuiGone{}};
                    break;
                case 1:
                    if (auto m = c.mic_ch->try_recv()) co_return Event{std::move(*m)};
                    break;
                case 2:
                    if (auto m = c.control_ch->try_recv()) co_return Event{std::move(*m)};
                    break;
                case 3:
                    if (auto m = c.loopback_ch->try_recv())
                        co_return Event{std::pair<int, std::vector<std::uint8_t>>{0, std::move(*m)}};
                    break;
                case 4:
                    if (auto m = c.switch_ch->try_recv()) co_return Event{*m};
                    break;
                case 5:
                    if (auto m = c.ws_items->try_recv()) {
                        c.ws_backlog->fetch_sub(m->msg.data.size());
                        co_return Event{std::move(*m)};
                    }
                    break;
                case 6:
                    if (auto m = c.newcomer_ticks->try_recv()) co_return Event{std::move(*m)};
                    break;
                case 7:
                    if (auto m = c.notes->try_recv()) co_return Event{std::move(*m)};
                    break;
                case 8:
                    if (auto m = c.request_ticks->try_recv()) co_return Event{*m};
                    break;
                }
            }
            if (svc_.on_idle) svc_.on_idle();
            co_await c.bell->wait();
        }
    }

    asio::awaitable<Ending> event_loop() {
        for (;;) {
            Event ev = co_await next_event();
            if (std::holds_alternative<GuiGone>(ev)) co_return Ending::GuiGone;
            if (auto* item = std::get_if<WsItem>(&ev)) {
                if (item->kind == WsItem::Failed) {
                    log()->debug("signalling read failed: {}", item->error);
                    co_return Ending::Reconnect;
                }
                if (item->kind == WsItem::Ended) co_return Ending::Reconnect;
                if (!item->msg.text) continue; // binary frames mean nothing here
                auto msg = signaling::read(item->msg.data);
                if (!msg) {
                    log()->warn("bad message: {}", msg.error().chain());
                    continue;
                }
                co_await on_server(std::move(*msg));
            } else if (auto* cmd = std::get_if<UiCommand>(&ev)) {
                log()->debug("command {}", command_name(*cmd));
                co_await on_command(std::move(*cmd));
            } else if (auto* mic = std::get_if<std::vector<std::uint8_t>>(&ev)) {
                on_mic(std::move(*mic));
            } else if (auto* ctl = std::get_if<ControlMsg>(&ev)) {
                on_control(ctl->first, std::move(ctl->second));
            } else if (auto* sw = std::get_if<std::uint64_t>(&ev)) {
                co_await on_switch_request(*sw);
            } else if (auto* lb = std::get_if<std::pair<int, std::vector<std::uint8_t>>>(&ev)) {
                on_loopback(std::move(lb->second));
            } else if (auto* tick = std::get_if<NewcomerTick>(&ev)) {
                co_await on_newcomer_tick(tick->session);
            } else if (auto* note = std::get_if<SessionNote>(&ev)) {
                co_await on_session_note(*note);
            } else if (std::holds_alternative<RequestTick>(ev)) {
                expire_requests();
            }
            consistency();
        }
    }

    void consistency() {
        auto& c = *c_;
        // 1. The call partner must still exist.
        if (c.call.peer && !c.ctrls.contains(*c.call.peer) && c.host_peer != c.call.peer) {
            c.voice.reset();
            c.call = CallState{};
            set_call(ui_, c.call);
            repaint();
        }
        // 2. System sound goes only to the controller of the live host session.
        if (c.loopback_peer && c.host_peer != c.loopback_peer) {
            c.loopback.reset();
            c.loopback_peer.reset();
        }
        if (!c.host_peer && c.loopback) c.loopback.reset();
        // 3. Wrong passwords given for this PC are the host's user's to know.
        watch_wrong_passwords();
    }

    void watch_wrong_passwords() {
        const rtc::AuthLockState now = rtc::AUTH_GUARD.state();
        const rtc::AuthLockState before = std::exchange(auth_seen_, now);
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
        log()->warn("{}", text);
        {
            std::lock_guard lk(ui_->mu);
            auto& a = ui_->value.host_alert;
            a = HostAlert{a ? a->seq + 1 : 1, std::move(text)};
        }
        repaint();
    }

    // ---- signalling messages --------------------------------------------------------------------------

    asio::awaitable<void> on_server(ServerMsg msg) {
        auto& c = *c_;
        auto& v = msg.msg;
        if (auto* m = std::get_if<ServerMsg::Welcome>(&v)) {
            log()->info("online as {}", m->id); // as the terminal host says it
            set_connected(ui_, true);
            repaint();
        } else if (auto* m = std::get_if<ServerMsg::Incoming>(&v)) {
            on_incoming(*m);
        } else if (auto* m = std::get_if<ServerMsg::ConnectOk>(&v)) {
            if (auto it = c.ctrls.find(m->to); it != c.ctrls.end()) {
                it->second.session = m->session;
                c.ctrl_sessions[m->session] = m->to;
            }
        } else if (auto* m = std::get_if<ServerMsg::Accepted>(&v)) {
            if (auto it = c.ctrl_sessions.find(m->session); it != c.ctrl_sessions.end()) {
                co_await build_controller_for(it->second, *m);
            } else if (auto p = c.pending_accepts.find(m->session); p != c.pending_accepts.end()) {
                auto [from, perms] = p->second;
                c.pending_accepts.erase(p);
                co_await build_host_for(from, perms, *m);
            }
            publish_now();
            repaint();
        } else if (auto* m = std::get_if<ServerMsg::Declined>(&v)) {
            if (auto it = c.ctrl_sessions.find(m->session); it != c.ctrl_sessions.end()) {
                // The host declines by itself what its user left unanswered for its limit, which is
                // ours: a refusal after that long is the limit's.
                const auto e = c.ctrls.find(it->second);
                const bool late = e != c.ctrls.end() &&
                                  std::chrono::steady_clock::now() - e->second.asked_at >= svc_.request_limit;
                // An entry with a live session is closed rather than let go.
                const auto id = it->second;
                co_await drop_ctrl(id, false);
                const char* why = late ? "the remote PC did not answer the request in time"
                                       : "the remote PC declined the connection";
                log()->info("request to {}: {}", id, why);
                set_error(ui_, why);
                publish_now();
                repaint();
            }
        } else if (auto* m = std::get_if<ServerMsg::Signal>(&v)) {
            co_await on_signal(*m);
        } else if (auto* m = std::get_if<ServerMsg::PeerGone>(&v)) {
            // A caller that gave up or went away: its request is no longer there to answer.
            forget_request(m->session);
            c.pending_accepts.erase(m->session);
            if (auto it = c.ctrl_sessions.find(m->session); it != c.ctrl_sessions.end()) {
                tell_ended(it->second, true);
                co_await end_ctrl(it->second, false);
            } else if (auto n = newcomer_of(m->session); n != c.newcomers.end()) {
                log()->info("the newcomer of session {} left before it was admitted", m->session);
                co_await drop_newcomer_at(n, false);
            } else if (c.host_session == m->session) {
                co_await drop_host(false);
            }
            publish_now();
            repaint();
        } else if (auto* m = std::get_if<ServerMsg::Error>(&v)) {
            set_error(ui_, fmt::format("{} [{}]", m->message, m->code));
            // A refused entry is not a request the service could have turned down.
            std::erase_if(c.ctrls, [](const auto& kv) { return !kv.second.session && !refused(kv.second); });
            publish_now();
            repaint();
        }
    }

    void on_incoming(const ServerMsg::Incoming& m) {
        auto& c = *c_;
        const auto policy = AcceptPolicy::read(settings_);
        const bool auto_accept = util::env_text("QLM_GUI_AUTOACCEPT").has_value();
        if (!must_ask(policy, auto_accept)) {
            if (auto_accept)
                log()->warn("request from {} accepted without asking (QLM_GUI_AUTOACCEPT is set)", m.from);
            c.pending_accepts.insert_or_assign(m.session, std::pair{m.from, policy.perms});
            send(ClientMsg::Accept{m.session});
            repaint();
            return;
        }
        while (!unanswered_.contains(m.session) && unanswered_.size() >= MAX_UNANSWERED_REQUESTS) {
            auto oldest = std::min_element(unanswered_.begin(), unanswered_.end(), [](auto& a, auto& b) {
                return a.second.deadline < b.second.deadline;
            });
            decline_unanswered(oldest->first);
        }
        unanswered_.insert_or_assign(
            m.session, Unanswered{m.from, std::chrono::steady_clock::now() + svc_.request_limit, round_});
        requests_waiting_->store(true);
        {
            std::lock_guard lk(ui_->mu);
            ui_->value.incoming = std::pair{m.session, m.from};
        }
        repaint();
    }

    // Wakes the event loop at every poll while some request waits for the local user.
    static asio::awaitable<void> tick_requests(util::ChannelPtr<RequestTick> ticks,
                                               std::chrono::milliseconds poll, SharedFlag waiting) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!ticks->is_closed()) {
            t.expires_after(poll);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            // One tick waiting is enough, however slow the loop is.
            if (waiting->load() && ticks->size() == 0 && !ticks->send(RequestTick{})) co_return;
        }
    }

    void expire_requests() {
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::string> late;
        for (const auto& [session, u] : unanswered_)
            if (u.deadline <= now) late.push_back(session);
        for (const auto& session : late) {
            log()->info("request {} from {} not answered in time: declined", session,
                        unanswered_[session].from);
            decline_unanswered(session);
        }
        if (!late.empty()) repaint();
    }

    // Tells the caller no, unless its request came on a connection that has ended (the service has
    // forgotten it), and takes it off the screen.
    void decline_unanswered(const std::string& session) {
        auto it = unanswered_.find(session);
        if (it == unanswered_.end()) return;
        if (it->second.round == round_) send(ClientMsg::Decline{session});
        forget_request(session);
    }

    // The request needs no answer any more: off the list, and off the screen when it is shown.
    void forget_request(const std::string& session) {
        if (unanswered_.erase(session) == 0) return;
        requests_waiting_->store(!unanswered_.empty());
        bool shown = false;
        {
            std::lock_guard lk(ui_->mu);
            auto& inc = ui_->value.incoming;
            shown = inc && inc->first == session;
            if (shown) inc.reset();
        }
        if (shown) repaint();
    }

    SinkContext sinks() const { return SinkContext{ui_, settings_, repaint_, svc_.window, svc_.blocking}; }

    asio::awaitable<void> build_controller_for(std::uint64_t id, ServerMsg::Accepted& m) {
        auto& c = *c_;
        auto it = c.ctrls.find(id);
        if (it == c.ctrls.end()) co_return;
        FrameSlot frame = it->second.frame;
        SharedCount frames = it->second.frames;
        SharedRefusal refusal = it->second.refusal;
        std::string password = std::exchange(it->second.retry_password, {});
        auto input = util::make_channel<input::InputEvent>(ex_);
        auto key = co_await svc_.lookup_pubkey(id);
        const auto ctx = sinks();
        ControllerBuild b{m.session,
                          rtc::HostVerify{registered_key(key), id},
                          std::move(m.ice_servers),
                          c.signal_tx,
                          frame,
                          session_repaint(frames, repaint_),
                          input,
                          rtc::ControllerSinks{ctrl_chat_sink(ctx, id),
                                               forward_control(ctx, c.control_ch, id),
                                               ctrl_meta_sink(ctx, id)},
                          std::move(password),
                          verdict_sink(c.notes, m.session, refusal),
                          ended_sink(c.notes, m.session)};
        auto built = co_await svc_.new_controller(std::move(b));
        if (!built) {
            input->close();
            set_error(ui_, built.error().message());
            c.ctrls.erase(id);
            forget_sessions_of(id);
            co_return;
        }
        auto& e = c.ctrls[id];
        // A second confirmed request for one partner: the newer session takes the entry, and the older
        // one is ended rather than left running with nothing able to stop it.
        SessionPtr old = std::move(e.peer);
        e.need_password = (*built)->need_password();
        e.peer = std::move(*built);
        e.input = util::Sender<input::InputEvent>(input);
        clear_error(ui_);
        if (old) co_await old->close();
    }

    asio::awaitable<void> build_host_for(std::uint64_t from, rtc::HostPermissions perms,
                                         ServerMsg::Accepted& m) {
        auto& c = *c_;
        const auto ctx = sinks();
        HostBuild b{m.session,
                    host_password(settings_),
                    quality_profile(settings_),
                    std::move(m.ice_servers),
                    c.signal_tx,
                    rtc::HostSinks{file_progress_sink(ctx), host_chat_sink(ctx, from),
                                   forward_control_waking(ctx, c.control_ch, from),
                                   host_meta_sink(ctx, c.switch_ch, from), file_offer_sink(ctx, from),
                                   ended_sink(c.notes, m.session)},
                    perms};
        if (c.host && rtc::place_for_newcomer(waiting_newcomers()).refused) {
            log()->warn("session {} refused: every newcomer's place is held by one that is proving itself",
                        m.session);
            send(ClientMsg::Bye{m.session});
            co_return;
        }
        auto built = co_await svc_.new_host(std::move(b));
        if (!built) {
            set_error(ui_, built.error().message());
            co_return;
        }
        if (!c.host || (*built)->admitted()) {
            co_await replace_host(std::move(*built), m.session, from);
            co_return;
        }
        // Another request accepted during a session waits beside it; the oldest of those still in their
        // handshake gives way to it, one that is proving itself does not.
        const auto place = rtc::place_for_newcomer(waiting_newcomers());
        if (place.refused) {
            log()->warn("session {} refused: every newcomer's place is held by one that is proving itself",
                        m.session);
            send(ClientMsg::Bye{m.session});
            co_await (*built)->close();
            co_return;
        }
        if (place.push_out) {
            auto n = std::next(c.newcomers.begin(), static_cast<std::ptrdiff_t>(*place.push_out));
            log()->info("session {} gives its place to session {}: its handshake has not finished",
                        n->session, m.session);
            co_await drop_newcomer_at(n, true);
        }
        const auto deadline = std::chrono::steady_clock::now() + svc_.newcomer_limit;
        auto& newcomer = c.newcomers.emplace_back(Newcomer{std::move(*built), m.session, from, deadline});
        asio::co_spawn(ex_, tick_newcomer(c.newcomer_ticks, m.session, svc_.newcomer_poll, newcomer.gone),
                       asio::detached);
    }

    // The live session is ended and its controller told: left running it would keep control of this PC
    // unseen, and its viewer would wait for pictures that never come.
    asio::awaitable<void> replace_host(SessionPtr next, std::string session, std::uint64_t from) {
        auto& c = *c_;
        SessionPtr old = std::move(c.host);
        auto old_session = std::exchange(c.host_session, session);
        c.host = std::move(next);
        c.host_peer = from;
        watch_admission(session, from);
        if (!old) co_return;
        log()->info("session {} replaced by session {}", old_session.value_or(""), session);
        if (old_session) send(ClientMsg::Bye{*old_session});
        co_await old->close();
    }

    // The host's user is told who came in and how, once the controller has proved itself: at once, or
    // when a poll finds it admitted (its password may come later).
    void watch_admission(const std::string& session, std::uint64_t from) {
        auto& c = *c_;
        if (c.admission_watch_gone) c.admission_watch_gone->store(true);
        c.admission_watch_gone.reset();
        if (c.host->admitted()) {
            note_admission(session, from);
            return;
        }
        c.admission_watch_gone = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex_,
                       tick_newcomer(c.newcomer_ticks, session, svc_.newcomer_poll, c.admission_watch_gone),
                       asio::detached);
    }

    void note_admission(const std::string& session, std::uint64_t from) {
        auto& c = *c_;
        if (c.admission_watch_gone) c.admission_watch_gone->store(true);
        c.admission_watch_gone.reset();
        const Admission how = c.approved.erase(session) > 0 ? Admission::Approved
                              : host_password(settings_)    ? Admission::Password
                                                            : Admission::Unattended;
        log()->info("controller {} admitted ({})", from,
                    how == Admission::Approved   ? "approved by the user"
                    : how == Admission::Password ? "by password"
                                                 : "unattended");
        {
            std::lock_guard lk(ui_->mu);
            auto& a = ui_->value.admitted;
            a = AdmissionNote{a ? a->seq + 1 : 1, from, how};
        }
        repaint();
    }

    // Wakes the event loop at every poll until the newcomer has gone from its place.
    static asio::awaitable<void> tick_newcomer(util::ChannelPtr<NewcomerTick> ticks, std::string session,
                                               std::chrono::milliseconds poll, SharedFlag gone) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!gone->load()) {
            t.expires_after(poll);
            co_await t.async_wait(asio::use_awaitable);
            if (gone->load() || !ticks->send(NewcomerTick{session})) co_return;
        }
    }

    asio::awaitable<void> on_newcomer_tick(const std::string& session) {
        auto& c = *c_;
        if (c.host && c.host_session == session) {
            if (c.host_peer && c.host->admitted()) note_admission(session, *c.host_peer);
            co_return;
        }
        auto it = newcomer_of(session);
        if (it == c.newcomers.end()) co_return;
        const auto& n = *it;
        const auto verdict = rtc::judge_newcomer(n.peer->admitted(), n.peer->ended(), false, n.deadline,
                                                 std::chrono::steady_clock::now(), n.peer->connected(),
                                                 n.since + svc_.newcomer_handshake_limit);
        if (verdict == rtc::NewcomerVerdict::Wait) co_return;
        if (verdict == rtc::NewcomerVerdict::Admit) {
            Newcomer next = std::move(*it);
            c.newcomers.erase(it);
            next.gone->store(true);
            co_await replace_host(std::move(next.peer), next.session, next.from);
        } else {
            if (verdict == rtc::NewcomerVerdict::Late)
                log()->warn("session {} not admitted in time: closed", session);
            if (verdict == rtc::NewcomerVerdict::Stalled)
                log()->warn("session {} did not finish its handshake in time: closed", session);
            co_await drop_newcomer_at(it, true);
        }
        publish_now();
        repaint();
    }

    std::list<Newcomer>::iterator newcomer_of(const std::string& session) {
        auto& list = c_->newcomers;
        return std::find_if(list.begin(), list.end(),
                            [&](const Newcomer& n) { return n.session == session; });
    }

    std::vector<rtc::WaitingNewcomer> waiting_newcomers() const {
        std::vector<rtc::WaitingNewcomer> out;
        for (const auto& n : c_->newcomers)
            out.push_back({n.peer->connected(), n.since});
        return out;
    }

    // Closes one waiting newcomer, telling its controller when asked.
    asio::awaitable<void> drop_newcomer_at(std::list<Newcomer>::iterator it, bool bye) {
        Newcomer gone = std::move(*it);
        c_->newcomers.erase(it);
        gone.gone->store(true);
        if (bye) send(ClientMsg::Bye{gone.session});
        co_await gone.peer->close();
    }

    // Closes every waiting newcomer, telling their controllers when asked.
    asio::awaitable<void> drop_newcomer(bool bye) {
        while (c_ && !c_->newcomers.empty())
            co_await drop_newcomer_at(c_->newcomers.begin(), bye);
    }

    asio::awaitable<void> on_signal(ServerMsg::Signal& m) {
        auto& c = *c_;
        if (auto it = c.ctrl_sessions.find(m.session); it != c.ctrl_sessions.end()) {
            const auto id = it->second;
            auto e = c.ctrls.find(id);
            if (e == c.ctrls.end() || !e->second.peer) co_return;
            SessionPtr s = e->second.peer;
            auto r = co_await s->handle_signal(std::move(m.data));
            if (!r) {
                log()->warn("signal: {}", r.error().chain());
                co_await drop_ctrl(id, false);
                publish_now();
                repaint();
            }
        } else if (auto n = newcomer_of(m.session); n != c.newcomers.end()) {
            SessionPtr s = n->peer;
            auto r = co_await s->handle_signal(std::move(m.data));
            if (auto again = newcomer_of(m.session); !r && again != c.newcomers.end()) {
                log()->warn("signal: {}", r.error().chain());
                co_await drop_newcomer_at(again, false);
            }
        } else if (c.host_session == m.session && c.host) {
            SessionPtr s = c.host;
            auto r = co_await s->handle_signal(std::move(m.data));
            if (!r) {
                log()->warn("signal: {}", r.error().chain());
                co_await drop_host(false);
                publish_now();
                repaint();
            }
        }
    }

    // Every session id that names `id`, not only its entry's own: a partner asked twice had two
    // confirmed, and one left behind would hand a later entry for it a session it never asked for.
    void forget_sessions_of(std::uint64_t id) {
        std::erase_if(c_->ctrl_sessions, [id](const auto& kv) { return kv.second == id; });
    }

    // Removes the entry and its session mappings, sends bye when asked, and closes its session.
    asio::awaitable<void> drop_ctrl(std::uint64_t id, bool bye) {
        auto& c = *c_;
        auto it = c.ctrls.find(id);
        if (it == c.ctrls.end()) co_return;
        Ctrl e = std::move(it->second);
        c.ctrls.erase(it);
        forget_sessions_of(id);
        if (e.session && bye) send(ClientMsg::Bye{*e.session});
        if (e.peer) co_await e.peer->close();
    }

    // The window of a live session goes with it: the card says why. A refused password is the card's
    // own to tell.
    void tell_ended(std::uint64_t id, bool by_host) {
        auto it = c_->ctrls.find(id);
        if (it == c_->ctrls.end() || !it->second.peer || it->second.refusal->load() != Refusal::NotRefused)
            return;
        log()->info("the session with {} ended ({})", id,
                    by_host ? "the remote PC ended it" : "connection closed");
        set_error(ui_, by_host ? fmt::format("{} ended the session", id)
                               : fmt::format("The session with {} has ended", id));
    }

    // Ends the entry's session. After a refused password the entry stays, without a session, so its
    // window can say why and take the next attempt; any other end removes it.
    asio::awaitable<void> end_ctrl(std::uint64_t id, bool bye) {
        auto& c = *c_;
        auto it = c.ctrls.find(id);
        if (it == c.ctrls.end()) co_return;
        if (it->second.refusal->load() == Refusal::NotRefused) co_return co_await drop_ctrl(id, bye);
        Ctrl& e = it->second;
        SessionPtr peer = std::move(e.peer);
        e.input = util::Sender<input::InputEvent>();
        forget_sessions_of(id);
        if (auto s = std::exchange(e.session, std::nullopt); s && bye) send(ClientMsg::Bye{*s});
        log()->info("{} refused the password: its session has ended", id);
        if (peer) co_await peer->close();
    }

    // A new request for a refused entry; `password` answers its host's demand.
    void ask_again(std::uint64_t id, Ctrl& e, std::string password) {
        e.retry_password = std::move(password);
        e.asked_at = std::chrono::steady_clock::now();
        e.refusal = std::make_shared<std::atomic<Refusal>>(Refusal::NotRefused);
        e.need_password = std::make_shared<std::atomic<bool>>(false);
        clear_error(ui_);
        send(ClientMsg::Connect{id});
        publish_now();
        repaint();
    }

    static std::function<void()> ended_sink(util::ChannelPtr<SessionNote> notes, std::string session) {
        return [notes = std::move(notes), session = std::move(session)] {
            notes->send(SessionNote{session, SessionNote::Ended});
        };
    }

    // The refusal is stored before the note goes, so whatever ends the session next sees it.
    static std::function<void(rtc::AuthVerdict)> verdict_sink(util::ChannelPtr<SessionNote> notes,
                                                              std::string session, SharedRefusal refusal) {
        return [notes = std::move(notes), session = std::move(session),
                refusal = std::move(refusal)](rtc::AuthVerdict v) {
            refusal->store(v == rtc::AuthVerdict::Rejected ? Refusal::WrongPassword
                           : v == rtc::AuthVerdict::Locked ? Refusal::LockedOut
                                                           : Refusal::NotRefused);
            notes->send(SessionNote{session, SessionNote::Verdict});
        };
    }

    // A session that ended by itself is ended here too, and the service told, so that neither side
    // keeps a half-open session: the host leaves its controlled state at once, and a controller whose
    // password was refused ends its session without waiting for the host's.
    asio::awaitable<void> on_session_note(const SessionNote& note) {
        auto& c = *c_;
        if (auto it = c.ctrl_sessions.find(note.session); it != c.ctrl_sessions.end()) {
            const auto id = it->second;
            auto e = c.ctrls.find(id);
            if (e == c.ctrls.end()) co_return;
            // An accepted password ends nothing.
            if (note.kind == SessionNote::Verdict && e->second.refusal->load() == Refusal::NotRefused)
                co_return;
            tell_ended(id, false);
            co_await end_ctrl(id, true);
            publish_now();
            repaint();
        } else if (note.kind == SessionNote::Ended && c.host && c.host_session == note.session) {
            log()->info("session {} ended: this PC is no longer controlled", note.session);
            co_await drop_host(true);
            publish_now();
            repaint();
        }
    }

    asio::awaitable<void> drop_host(bool bye) {
        auto& c = *c_;
        if (c.admission_watch_gone) c.admission_watch_gone->store(true);
        if (auto h = std::move(c.host)) co_await h->close();
        if (auto s = std::move(c.host_session); s && bye) send(ClientMsg::Bye{*s});
        c.host_session.reset();
        c.host_peer.reset();
    }

    // ---- commands -------------------------------------------------------------------------------------

    asio::awaitable<void> on_command(UiCommand command) {
        auto& c = *c_;
        if (auto* m = std::get_if<cmd::Connect>(&command)) {
            if (auto it = c.ctrls.find(m->id); it != c.ctrls.end() && refused(it->second)) {
                ask_again(m->id, it->second, {}); // the host asks for the password anew
                co_return;
            }
            if (c.ctrls.contains(m->id)) co_return;
            c.ctrls.emplace(m->id, new_ctrl());
            clear_error(ui_);
            send(ClientMsg::Connect{m->id});
            publish_now();
            repaint();
        } else if (auto* m = std::get_if<cmd::Accept>(&command)) {
            // Only the request still pending: the GUI's window may show another one by now.
            bool pending = false;
            {
                std::lock_guard lk(ui_->mu);
                auto& inc = ui_->value.incoming;
                pending = inc && inc->first == m->session && inc->second == m->from;
                if (pending) inc.reset();
            }
            if (!pending) co_return;
            unanswered_.erase(m->session);
            requests_waiting_->store(!unanswered_.empty());
            c.pending_accepts.insert_or_assign(m->session, std::pair{m->from, m->perms});
            c.approved.insert(m->session);
            send(ClientMsg::Accept{m->session});
            repaint();
        } else if (auto* m = std::get_if<cmd::Decline>(&command)) {
            // An answer to an older request leaves the newer one shown; the older one is still declined,
            // which is what the user said of it.
            forget_request(m->session);
            send(ClientMsg::Decline{m->session});
            repaint();
        } else if (auto* m = std::get_if<cmd::Disconnect>(&command)) {
            co_await drop_ctrl(m->id, true);
            publish_now();
            repaint();
        } else if (std::holds_alternative<cmd::EndHostSession>(command)) {
            // The user ended being controlled: a request still waiting to be admitted must not take the
            // session's place a moment later.
            co_await drop_newcomer(true);
            co_await drop_host(true);
            publish_now();
            repaint();
        } else if (std::holds_alternative<cmd::NewId>(command)) {
            auto id = co_await svc_.new_id();
            if (id) {
                id_cell_->store(*id);
                (void)co_await svc_.heartbeat(*id);
                std::lock_guard lk(ui_->mu);
                ui_->value.my_id = *id;
            }
            repaint();
        } else if (auto* m = std::get_if<cmd::Input>(&command)) {
            if (auto it = c.ctrls.find(m->id); it != c.ctrls.end() && it->second.input)
                it->second.input.send(std::move(m->event));
        } else if (auto* m = std::get_if<cmd::SendFile>(&command)) {
            if (auto s = ctrl_peer(m->id)) s->send_file(std::move(m->path));
        } else if (auto* m = std::get_if<cmd::SendFiles>(&command)) {
            if (auto s = ctrl_peer(m->id))
                s->push_files(std::move(m->paths), m->from_clipboard, file_push_sink(sinks(), m->id));
        } else if (auto* m = std::get_if<cmd::FileConsent>(&command)) {
            if (c.host) c.host->respond_file_consent(m->accept);
            {
                std::lock_guard lk(ui_->mu);
                ui_->value.file_offer.reset();
            }
            repaint();
        } else if (auto* m = std::get_if<cmd::SubmitPassword>(&command)) {
            if (auto s = ctrl_peer(m->id)) {
                s->submit_password(std::move(m->password));
            } else if (auto it = c.ctrls.find(m->id); it != c.ctrls.end() && refused(it->second)) {
                // The host ended the refused session: the new password goes with a new request.
                ask_again(m->id, it->second, std::move(m->password));
            }
        } else if (auto* m = std::get_if<cmd::Chat>(&command)) {
            SessionPtr s;
            if (auto it = c.ctrls.find(m->peer); it != c.ctrls.end())
                s = it->second.peer;
            else if (c.host_peer == m->peer)
                s = c.host;
            if (!chat_to_session(s, m->text)) co_return;
            push_own_chat(ui_, m->peer, std::move(m->text));
            repaint();
        } else if (auto* m = std::get_if<cmd::Switch>(&command)) {
            if (auto s = ctrl_peer(m->id)) {
                log()->info("switch: signalling host {} to take over", m->id);
                s->send_meta(std::string(SWITCH_REQUEST));
            }
            repaint();
        } else if (auto* m = std::get_if<cmd::StartCall>(&command)) {
            start_call(m->peer);
        } else if (auto* m = std::get_if<cmd::AcceptCall>(&command)) {
            if (c.call.phase == CallPhase::Ringing && c.call.peer == m->peer) {
                voice_to(m->peer, {kind::CALL_ACCEPT});
                start_engine();
                set_call_state(CallState{m->peer, Clock::now(), CallPhase::Active});
            }
        } else if (auto* m = std::get_if<cmd::DeclineCall>(&command)) {
            if ((c.call.phase == CallPhase::Outgoing || c.call.phase == CallPhase::Ringing) &&
                c.call.peer == m->peer) {
                voice_to(m->peer, {kind::CALL_DECLINE});
                end_call();
            }
        } else if (std::holds_alternative<cmd::EndCall>(command)) {
            if (c.call.peer) voice_to(*c.call.peer, {kind::CALL_END});
            end_call();
        } else if (auto* m = std::get_if<cmd::RemoteAudio>(&command)) {
            voice_to(m->id, {m->listen ? kind::SOUND_START : kind::SOUND_STOP});
            if (m->listen) {
                c.listening.insert(m->id);
            } else {
                c.listening.erase(m->id);
                c.remote_sound.reset();
            }
        }
    }

    SessionPtr ctrl_peer(std::uint64_t id) const {
        auto it = c_->ctrls.find(id);
        return it == c_->ctrls.end() ? nullptr : it->second.peer;
    }

    asio::awaitable<void> on_switch_request(std::uint64_t from) {
        auto& c = *c_;
        // Only the admitted controller of the live session may make this PC end it; a request left over
        // from a session that has gone is not acted upon.
        if (!c.host || c.host_peer != from || !c.host->authenticated()) {
            log()->debug("switch request from {} ignored: not the admitted controller of this PC", from);
            co_return;
        }
        log()->info("switch: closing current session + requesting control of {}", from);
        // This PC becomes the controller: nobody else is let in to control it meanwhile.
        co_await drop_newcomer(true);
        co_await drop_host(true);
        if (!c.ctrls.contains(from)) {
            c.ctrls.emplace(from, new_ctrl());
            clear_error(ui_);
            send(ClientMsg::Connect{from});
        }
        if (svc_.window.restore) svc_.window.restore();
        publish_now();
        repaint();
    }

    // ---- calls and remote sound -----------------------------------------------------------------------

    void voice_to(std::uint64_t peer, std::vector<std::uint8_t> bytes) {
        voice_send_to(peer, std::move(bytes), c_->ctrls, c_->host_peer, c_->host);
    }

    void set_call_state(CallState next) {
        if (next == c_->call) return;
        c_->call = next;
        set_call(ui_, next);
        repaint();
    }

    void start_engine() {
        auto& c = *c_;
        c.voice.reset();
        if (!svc_.audio.voice) return;
        auto [in, out] = audio_device_names(settings_);
        c.voice = svc_.audio.voice(std::move(in), std::move(out), mic_sink(c.mic_ch));
    }

    void end_call() {
        c_->voice.reset();
        set_call_state(CallState{});
    }

    void start_call(std::uint64_t peer) {
        auto& c = *c_;
        if (c.call.phase != CallPhase::Idle) return;
        auto s = voice_session(peer, c.ctrls, c.host_peer, c.host);
        if (!s || !s->voice_ready()) return;
        s->send_voice({kind::CALL_RING});
        set_call_state(CallState{peer, std::nullopt, CallPhase::Outgoing});
    }

    void on_mic(std::vector<std::uint8_t> frame) {
        auto& c = *c_;
        if (c.call.phase == CallPhase::Active && c.call.peer) voice_to(*c.call.peer, std::move(frame));
    }

    void on_loopback(std::vector<std::uint8_t> packet) {
        auto& c = *c_;
        if (c.loopback_peer) voice_to(*c.loopback_peer, std::move(packet));
    }

    void on_control(std::uint64_t from, std::vector<std::uint8_t> bytes) {
        auto& c = *c_;
        if (bytes.empty()) return;
        const std::span<const std::uint8_t> samples(bytes.data() + 1, bytes.size() - 1);
        switch (bytes[0]) {
        case kind::CALL_RING:
            if (c.call.phase == CallPhase::Idle)
                set_call_state(CallState{from, std::nullopt, CallPhase::Ringing});
            else
                voice_to(from, {kind::CALL_DECLINE}); // busy
            break;
        case kind::CALL_ACCEPT:
            if (c.call.phase == CallPhase::Outgoing && c.call.peer == from) {
                start_engine();
                set_call_state(CallState{from, Clock::now(), CallPhase::Active});
            }
            break;
        case kind::CALL_DECLINE:
        case kind::CALL_END:
            if (c.call.peer == from) end_call();
            break;
        case kind::VOICE_FRAME:
            if (c.call.phase == CallPhase::Active && c.call.peer == from && c.voice)
                c.voice->feed(audio::decode_pcm(samples));
            break;
        case kind::SOUND_START:
            c.loopback_peer = from;
            if (!c.loopback && svc_.audio.loopback)
                c.loopback = svc_.audio.loopback(loopback_sink(c.loopback_ch));
            break;
        case kind::SOUND_STOP:
            if (c.loopback_peer == from) {
                c.loopback.reset();
                c.loopback_peer.reset();
            }
            break;
        case kind::SOUND_FRAME:
            // Only what this PC asked for plays: a frame from anyone else, or one still in flight
            // after listening was turned off, starts nothing.
            if (!c.listening.contains(from)) break;
            if (!c.remote_sound && svc_.audio.playback)
                c.remote_sound = svc_.audio.playback(playback_device_name(settings_));
            if (c.remote_sound) c.remote_sound->feed(audio::decode_pcm(samples));
            break;
        default:
            break;
        }
    }

    // ---- helpers --------------------------------------------------------------------------------------

    void publish_now() { publish(ui_, c_->ctrls, c_->host_peer, svc_.wallpaper); }
    void repaint() const {
        if (repaint_) repaint_();
    }

    config::Config cfg_;
    SharedUi ui_;
    SharedSettings settings_;
    Repaint repaint_;
    CommandRx commands_;
    Services svc_;
    std::minstd_rand rng_;
    asio::any_io_executor ex_;
    std::shared_ptr<std::atomic<std::uint64_t>> id_cell_;
    std::map<std::string, Unanswered> unanswered_;
    SharedFlag requests_waiting_ = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t round_ = 0;
    rtc::AuthLockState auth_seen_ = rtc::AUTH_GUARD.state();
    Conn* c_ = nullptr;
};

class RealSound final : public Sound {
public:
    explicit RealSound(audio::VoiceEngine e) : voice_(std::move(e)) {}
    explicit RealSound(audio::Playback p) : playback_(std::move(p)) {}
    explicit RealSound(loopback::LoopbackCapture l) : loopback_(std::move(l)) {}
    void feed(std::span<const std::int16_t> samples) override {
        if (voice_) voice_->feed(samples);
        if (playback_) playback_->feed(samples);
    }

private:
    std::optional<audio::VoiceEngine> voice_;
    std::optional<audio::Playback> playback_;
    std::optional<loopback::LoopbackCapture> loopback_;
};

} // namespace

Audio real_audio() {
    Audio a;
    a.voice = [](std::string in, std::string out, audio::FrameSink mic) -> SoundPtr {
        auto e = audio::VoiceEngine::start(std::move(in), std::move(out), std::move(mic));
        return e ? std::make_unique<RealSound>(std::move(*e)) : nullptr;
    };
    a.playback = [](std::string out) -> SoundPtr {
        auto p = audio::Playback::start(std::move(out));
        return p ? std::make_unique<RealSound>(std::move(*p)) : nullptr;
    };
    a.loopback = [](audio::FrameSink chunks) -> SoundPtr {
        auto l = loopback::LoopbackCapture::start(std::move(chunks));
        return l ? std::make_unique<RealSound>(std::move(*l)) : nullptr;
    };
    return a;
}

Services default_services(const config::Config& cfg, util::Runtime& rt) {
    Services s;
    const idclient::IdClient client(cfg, rt.blocking());
    s.register_device = [client] { return client.register_device(); };
    s.new_id = [client] { return client.new_id(); };
    s.heartbeat = [client](std::uint64_t id) { return client.heartbeat(id); };
    s.lookup_pubkey = [client](std::uint64_t id) { return client.lookup_pubkey(id); };
    s.new_host = build_host;
    s.new_controller = build_controller;
    s.wallpaper = wallpaper::session_changed;
    s.audio = real_audio();
    s.blocking = [&pool = rt.blocking()](std::function<void()> job) { asio::post(pool, std::move(job)); };
    return s;
}

void remove_stale_partials() { rtc::remove_stale_received_partials(); }

asio::awaitable<void> run(config::Config cfg, SharedUi shared, SharedSettings settings, Repaint repaint,
                          CommandRx commands, Services svc) {
    Backend b(std::move(cfg), std::move(shared), std::move(settings), std::move(repaint), std::move(commands),
              std::move(svc));
    co_await b.run();
}

} // namespace backend
