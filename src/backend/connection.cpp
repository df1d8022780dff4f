#include "backend/backend.hpp"

#include <charconv>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backend/calls.hpp"
#include "backend/commands.hpp"
#include "backend/controller_side.hpp"
#include "backend/host_side.hpp"
#include "backend/link.hpp"
#include "backend/signalling.hpp"
#include "foundation/idclient.hpp"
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

std::shared_ptr<spdlog::logger> backend_log() {
    return util::logger("quillmaren::backend");
}

std::function<void()> ended_sink(NoteTx notes, std::string session) {
    return [notes = std::move(notes), session = std::move(session)] {
        notes->send(SessionNote{session, SessionNote::Ended});
    };
}

namespace {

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

// The sessions the call and the sound reach, as the two sides hold them.
class SidesPartners final : public Partners {
public:
    SidesPartners(const ControllerSide& ctrl, const HostSide& host) : ctrl_(ctrl), host_(host) {}
    SessionPtr voice_session(std::uint64_t peer) const override {
        return backend::voice_session(peer, ctrl_.entries(), host_.peer(), host_.session());
    }
    bool present(std::uint64_t peer) const override { return ctrl_.has(peer) || host_.peer() == peer; }
    std::optional<std::uint64_t> host_peer() const override { return host_.peer(); }

private:
    const ControllerSide& ctrl_;
    const HostSide& host_;
};

class Backend {
public:
    Backend(config::Config cfg, SharedUi ui, SharedSettings settings, Repaint repaint, CommandRx commands,
            Services svc)
        : cfg_(std::move(cfg)), commands_(std::move(commands)), rng_(std::random_device{}()) {
        link_.ui = std::move(ui);
        link_.settings = std::move(settings);
        link_.repaint_fn = std::move(repaint);
        link_.svc = std::move(svc);
    }

    asio::awaitable<void> run() {
        link_.ex = co_await asio::this_coro::executor;
        // 1.-2. Registration, retried at the connection loop's pace: a PC that starts before its
        // network is up must not stay off line for good. The error stays shown until it succeeds.
        auto id = co_await link_.svc.register_device();
        while (!id) {
            backend_log()->warn("registration failed: {}", id.error().chain());
            set_error(link_.ui, fmt::format("registration failed: {}", id.error().message()));
            link_.repaint();
            if (co_await idle(link_.svc.retry_pause) == Ending::GuiGone) co_return;
            id = co_await link_.svc.register_device();
        }
        clear_error(link_.ui);
        // 3.-4.
        id_cell_ = std::make_shared<std::atomic<std::uint64_t>>(*id);
        {
            std::lock_guard lk(link_.ui->mu);
            link_.ui->value.my_id = *id;
        }
        link_.repaint();
        asio::co_spawn(link_.ex, heartbeat_loop(link_.svc.heartbeat, id_cell_, link_.svc.heartbeat_period),
                       asio::detached);
        // 5. The connection loop never gives up.
        for (;;) {
            auto conn = co_await signal_client::ws_connect(cfg_.ws_url);
            if (!conn) {
                set_connected(link_.ui, false);
                set_error(link_.ui,
                          fmt::format("signaling: {}", signal_client::websocket_error(conn.error()).chain()));
                link_.repaint();
                if (co_await idle(link_.svc.retry_pause) == Ending::GuiGone) co_return;
                continue;
            }
            if (co_await serve(std::move(conn->first), std::move(conn->second)) == Ending::GuiGone) co_return;
        }
    }

private:
    // ---- the connection -------------------------------------------------------------------------------

    // Per-connection state: the sources of the event loop, then the pieces that own the sessions and
    // the call; released in reverse.
    struct Conn {
        Conn(Link& link, Requests& requests, IdCell id_cell, WsReadHalf r)
            : reader(std::move(r)), ex(link.ex), ctrl(link, control_ch, notes),
              host(link, control_ch, switch_ch, notes, newcomer_ticks), partners(ctrl, host),
              calls(link, partners, mic_ch, loopback_ch), signalling(link, requests, ctrl, host),
              commands(link, requests, ctrl, host, calls, std::move(id_cell)) {}
        Conn(const Conn&) = delete;
        Conn& operator=(const Conn&) = delete;
        ~Conn() {
            newcomer_ticks->close();
            notes->close();
            request_ticks->close();
        }

        WsReadHalf reader;
        asio::any_io_executor ex;
        std::optional<signal_client::WriterHandle> writer;
        // The one bell every source rings.
        std::shared_ptr<util::Doorbell> bell = std::make_shared<util::Doorbell>(ex);
        SwitchTx switch_ch = util::make_channel<std::uint64_t>(ex);
        BytesTx mic_ch = util::make_channel<std::vector<std::uint8_t>>(ex);
        ControlTx control_ch = util::make_channel<ControlMsg>(ex);
        BytesTx loopback_ch = util::make_channel<std::vector<std::uint8_t>>(ex);
        util::ChannelPtr<WsItem> ws_items = util::make_channel<WsItem>(ex);
        Backlog ws_backlog = std::make_shared<std::atomic<std::size_t>>(0);
        NewcomerTickTx newcomer_ticks = util::make_channel<NewcomerTick>(ex);
        NoteTx notes = util::make_channel<SessionNote>(ex);
        RequestTickTx request_ticks = util::make_channel<RequestTick>(ex);
        ControllerSide ctrl;
        HostSide host;
        SidesPartners partners;
        Calls calls;
        Signalling signalling;
        Commands commands;
    };

    // Sleeps, but ends at once when the GUI goes away meanwhile.
    asio::awaitable<Ending> idle(std::chrono::milliseconds d) {
        auto bell = std::make_shared<util::Doorbell>(link_.ex);
        commands_->watch(bell);
        auto deadline = std::chrono::steady_clock::now() + d;
        auto timer = std::make_shared<asio::steady_timer>(link_.ex, deadline);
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

    asio::awaitable<Ending> serve(WsReadHalf reader, signal_client::WsWriteHalf writer) {
        // 3.-4. Writer and hello.
        link_.signal_tx = util::make_channel<ClientMsg>(link_.ex);
        auto writer_handle = signal_client::spawn_signal_writer(link_.ex, std::move(writer), link_.signal_tx,
                                                                link_.svc.ping_period);
        link_.send(ClientMsg::Hello{cfg_.device_uuid, "host"});
        // 5. The rest of the state.
        Conn conn(link_, requests_, id_cell_, reader);
        conn.writer = std::move(writer_handle);
        c_ = &conn;
        link_.publish_fn = [this] {
            publish(link_.ui, c_->ctrl.entries(), c_->host.peer(), link_.svc.wallpaper);
        };
        requests_.next_connection();
        commands_->watch(conn.bell);
        conn.switch_ch->watch(conn.bell);
        conn.mic_ch->watch(conn.bell);
        conn.control_ch->watch(conn.bell);
        conn.loopback_ch->watch(conn.bell);
        conn.ws_items->watch(conn.bell);
        conn.newcomer_ticks->watch(conn.bell);
        conn.notes->watch(conn.bell);
        conn.request_ticks->watch(conn.bell);
        asio::co_spawn(link_.ex, read_pump(reader, conn.ws_items, conn.ws_backlog), asio::detached);
        asio::co_spawn(link_.ex, requests_.ticker(conn.request_ticks), asio::detached);
        set_call(link_.ui, conn.calls.state());
        // 6.
        connect_list();
        // 7.
        const Ending how = co_await event_loop();
        if (how == Ending::GuiGone) {
            // Nothing more goes out: no close handshake, no bye.
            conn.writer->cancel();
            conn.reader.shutdown();
            conn.ws_items->close();
            forget_connection();
            co_return how;
        }
        const Ending after = co_await connection_end();
        conn.reader.shutdown();
        conn.ws_items->close();
        forget_connection();
        co_return after;
    }

    void forget_connection() {
        c_ = nullptr;
        link_.publish_fn = nullptr;
        link_.signal_tx = nullptr;
    }

    void connect_list() {
        auto list = util::env_text("QLM_GUI_CONNECT");
        if (list) {
            std::string_view rest = *list;
            for (;;) {
                const auto comma = rest.find(',');
                const auto item = util::trim_unicode(rest.substr(0, comma));
                if (auto id = parse_device_id(item)) c_->ctrl.add(*id);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        link_.publish();
        link_.repaint();
    }

    asio::awaitable<Ending> connection_end() {
        auto& c = *c_;
        // 1.-2. Every session closes; nobody is told.
        co_await c.ctrl.close_all();
        co_await c.host.close_all();
        // 3.
        c.calls.reset();
        // 4.-6.
        link_.publish();
        c.writer->cancel();
        set_connected(link_.ui, false);
        set_error(link_.ui, "reconnecting\u2026");
        link_.repaint();
        // 7.
        co_return co_await idle(link_.svc.reconnect_pause);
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
            if (link_.svc.on_idle) link_.svc.on_idle();
            co_await c.bell->wait();
        }
    }

    asio::awaitable<Ending> event_loop() {
        for (;;) {
            // 1. The first ready source.
            Event ev = co_await next_event();
            if (std::holds_alternative<GuiGone>(ev)) co_return Ending::GuiGone;
            // 2.-3. Each event is handled to its end by the piece it concerns before the next.
            if (auto* item = std::get_if<WsItem>(&ev)) {
                if (item->kind == WsItem::Failed) {
                    backend_log()->debug("signalling read failed: {}", item->error);
                    co_return Ending::Reconnect;
                }
                if (item->kind == WsItem::Ended) co_return Ending::Reconnect;
                if (!item->msg.text) continue; // binary frames mean nothing here
                auto msg = signaling::read(item->msg.data);
                if (!msg) {
                    backend_log()->warn("bad message: {}", msg.error().chain());
                    continue;
                }
                co_await c_->signalling.handle(std::move(*msg));
            } else if (auto* cmd = std::get_if<UiCommand>(&ev)) {
                backend_log()->debug("command {}", command_name(*cmd));
                co_await c_->commands.handle(std::move(*cmd));
            } else if (auto* mic = std::get_if<std::vector<std::uint8_t>>(&ev)) {
                c_->calls.on_mic(std::move(*mic));
            } else if (auto* ctl = std::get_if<ControlMsg>(&ev)) {
                c_->calls.on_control(ctl->first, std::move(ctl->second));
            } else if (auto* sw = std::get_if<std::uint64_t>(&ev)) {
                co_await c_->commands.switch_request(*sw);
            } else if (auto* lb = std::get_if<std::pair<int, std::vector<std::uint8_t>>>(&ev)) {
                c_->calls.on_loopback(std::move(lb->second));
            } else if (auto* tick = std::get_if<NewcomerTick>(&ev)) {
                co_await c_->host.on_tick(tick->session);
            } else if (auto* note = std::get_if<SessionNote>(&ev)) {
                co_await c_->signalling.note(*note);
            } else if (std::holds_alternative<RequestTick>(ev)) {
                requests_.expire();
            }
            // 4.
            consistency();
        }
    }

    void consistency() {
        // 1.-2. The call partner must still exist; system sound goes only to the controller of the
        // live host session.
        c_->calls.check_partners();
        // 3. Wrong passwords given for this PC are the host's user's to know.
        tell_wrong_passwords(link_, auth_seen_);
    }

    config::Config cfg_;
    Link link_;
    CommandRx commands_;
    std::minstd_rand rng_;
    IdCell id_cell_;
    Requests requests_{link_};
    rtc::AuthLockState auth_seen_ = rtc::AUTH_GUARD.state();
    Conn* c_ = nullptr;
};

} // namespace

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

void remove_stale_partials() {
    rtc::remove_stale_received_partials();
}

asio::awaitable<void> run(config::Config cfg, SharedUi shared, SharedSettings settings, Repaint repaint,
                          CommandRx commands, Services svc) {
    Backend b(std::move(cfg), std::move(shared), std::move(settings), std::move(repaint), std::move(commands),
              std::move(svc));
    co_await b.run();
}

} // namespace backend
