#include "foundation/signal_client.hpp"

#include <atomic>
#include <charconv>
#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/log.hpp"

namespace signal_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- URL -----------------------------------------------------------------------------------------------

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return util::fail("not a WebSocket URL (ws:// or wss://): {}", url);
    }
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (authority.find('@') != std::string_view::npos)
        return util::fail("user information in a WebSocket URL is not supported: {}", url);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return util::fail("bad host in WebSocket URL: {}", url);
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return util::fail("bad host in WebSocket URL: {}", url);
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return util::fail("no host in WebSocket URL: {}", url);
    if (!port.empty()) {
        unsigned value = 0;
        const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535)
            return util::fail("bad port in WebSocket URL: {}", url);
    }
    out.host = std::string(host);
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
    out.target = target.empty() ? "/" : (target[0] == '?' ? "/" + std::string(target) : std::string(target));
    return out;
}

// ---- stream --------------------------------------------------------------------------------------------

class WsStream {
public:
    using Strand = asio::strand<asio::any_io_executor>;
    using Plain = websocket::stream<beast::tcp_stream>;
    using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    explicit WsStream(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

    Strand strand;
    std::optional<ssl::context> ctx; // outlives the TLS stream below
    std::unique_ptr<Plain> plain;
    std::unique_ptr<Tls> tls;
};

namespace {

util::Error ws_error(std::string_view what, const boost::system::error_code& ec) {
    return util::Error(ec.message()).context(std::string(what));
}

bool is_ip(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

template <class S> asio::awaitable<Result<>> handshake(S& ws, const WsUrl& u) {
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.read_message_max(4u << 20);
    auto [ec] = co_await ws.async_handshake(u.host + ":" + u.port, u.target, use_tuple);
    if (ec) co_return std::unexpected(ws_error("WebSocket handshake", ec));
    co_return Result<>{};
}

asio::awaitable<Result<>> open(WsStream& s, const WsUrl& u) {
    tcp::resolver resolver(s.strand);
    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, use_tuple);
    if (rec) co_return std::unexpected(ws_error(fmt::format("resolve {}", u.host), rec));
    const auto deadline = std::chrono::seconds(10);
    if (!u.tls) {
        s.plain = std::make_unique<WsStream::Plain>(s.strand);
        auto& tcp_layer = beast::get_lowest_layer(*s.plain);
        tcp_layer.expires_after(deadline);
        auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
        if (cec) co_return std::unexpected(ws_error(fmt::format("connect to {}:{}", u.host, u.port), cec));
        co_return co_await handshake(*s.plain, u);
    }
    s.ctx.emplace(ssl::context::tls_client);
    s.ctx->set_default_verify_paths();
    s.ctx->set_verify_mode(ssl::verify_peer);
    s.tls = std::make_unique<WsStream::Tls>(s.strand, *s.ctx);
    SSL* native = s.tls->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool ok = is_ip(u.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str()) == 1
                                  : (SSL_set_tlsext_host_name(native, u.host.c_str()) == 1 &&
                                     X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), u.host.size()) == 1);
    if (!ok) co_return util::fail("cannot set up certificate checks for {}", u.host);
    auto& tcp_layer = beast::get_lowest_layer(*s.tls);
    tcp_layer.expires_after(deadline);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (cec) co_return std::unexpected(ws_error(fmt::format("connect to {}:{}", u.host, u.port), cec));
    auto [hec] = co_await s.tls->next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return std::unexpected(ws_error(fmt::format("TLS handshake with {}", u.host), hec));
    co_return co_await handshake(*s.tls, u);
}

} // namespace

namespace {

// Each operation runs as its own coroutine on the stream's strand, so every intermediate step of Beast's
// composed operations is serialised with the other half's. Named functions with by-value parameters
// rather than capturing lambdas: the closures of coroutine lambdas are easy to outlive.
asio::awaitable<Result<>> open_on(std::shared_ptr<WsStream> s, WsUrl u) {
    co_return co_await open(*s, u);
}

template <class S> asio::awaitable<Result<std::optional<WsMessage>>> read_ws(S& ws) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
    if (ec == websocket::error::closed) co_return std::optional<WsMessage>{};
    if (ec) co_return std::unexpected(ws_error("signaling stream error", ec));
    co_return std::optional<WsMessage>(WsMessage{ws.got_text(), beast::buffers_to_string(buf.data())});
}

asio::awaitable<Result<std::optional<WsMessage>>> read_on(std::shared_ptr<WsStream> s) {
    if (s->tls) co_return co_await read_ws(*s->tls);
    co_return co_await read_ws(*s->plain);
}

template <class S> asio::awaitable<Result<>> write_ws(S& ws, const std::string& text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    if (ec) co_return std::unexpected(ws_error("signaling send failed", ec));
    co_return Result<>{};
}

asio::awaitable<Result<>> write_on(std::shared_ptr<WsStream> s, std::string text) {
    if (s->tls) co_return co_await write_ws(*s->tls, text);
    co_return co_await write_ws(*s->plain, text);
}

template <class S> asio::awaitable<Result<>> ping_ws(S& ws) {
    auto [ec] = co_await ws.async_ping({}, use_tuple);
    if (ec) co_return std::unexpected(ws_error("signaling ping failed", ec));
    co_return Result<>{};
}

asio::awaitable<Result<>> ping_on(std::shared_ptr<WsStream> s) {
    if (s->tls) co_return co_await ping_ws(*s->tls);
    co_return co_await ping_ws(*s->plain);
}

} // namespace

asio::awaitable<Result<std::pair<WsReadHalf, WsWriteHalf>>> ws_connect(std::string url) {
    auto parsed = parse_ws_url(url);
    if (!parsed) co_return std::unexpected(parsed.error());
    auto s = std::make_shared<WsStream>(co_await asio::this_coro::executor);
    auto r = co_await asio::co_spawn(s->strand, open_on(s, *parsed), asio::use_awaitable);
    if (!r)
        co_return std::unexpected(
            r.error().context(fmt::format("cannot open the signaling connection to {}", url)));
    co_return std::pair{WsReadHalf(s), WsWriteHalf(s)};
}

util::Error websocket_error(const util::Error& e) {
    const auto& causes = e.causes();
    if (causes.empty()) return e;
    util::Error inner(causes.back());
    for (auto it = causes.rbegin() + 1; it != causes.rend(); ++it)
        inner = std::move(inner).context(*it);
    return inner;
}

asio::awaitable<Result<std::optional<WsMessage>>> WsReadHalf::read() {
    co_return co_await asio::co_spawn(s_->strand, read_on(s_), asio::use_awaitable);
}

void WsReadHalf::shutdown() const {
    if (!s_) return;
    asio::post(s_->strand, [s = s_] {
        boost::system::error_code ec;
        if (s->tls) beast::get_lowest_layer(*s->tls).socket().close(ec);
        if (s->plain) beast::get_lowest_layer(*s->plain).socket().close(ec);
    });
}

asio::awaitable<Result<>> WsWriteHalf::send_text(std::string text) {
    co_return co_await asio::co_spawn(s_->strand, write_on(s_, std::move(text)), asio::use_awaitable);
}

asio::awaitable<Result<>> WsWriteHalf::ping() {
    co_return co_await asio::co_spawn(s_->strand, ping_on(s_), asio::use_awaitable);
}

// ---- writer --------------------------------------------------------------------------------------------

struct WriterHandle::State {
    explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;               // touched on the strand only
    std::deque<signaling::ClientMsg> inbox; // the strand's copy of the channel's queue
    bool rx_closed = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    util::ChannelPtr<signaling::ClientMsg> rx;
};

void WriterHandle::cancel() const {
    if (!s_) return;
    s_->stop = true;
    s_->rx->close();
    asio::post(s_->strand, [s = s_] { s->timer.cancel(); });
}

bool WriterHandle::finished() const {
    return !s_ || s_->done;
}

namespace {

// Moves messages from the channel into the writer's inbox, so the writer can wait for "a message or the
// next tick" on one timer without ever losing a message to the race between the two.
asio::awaitable<void> forward(std::shared_ptr<WriterHandle::State> st) {
    for (;;) {
        auto m = co_await st->rx->recv();
        if (!m) {
            st->rx_closed = true;
            st->timer.cancel();
            co_return;
        }
        st->inbox.push_back(std::move(*m));
        st->timer.cancel();
    }
}

asio::awaitable<void> write_loop(WsWriteHalf ws, std::shared_ptr<WriterHandle::State> st,
                                 std::chrono::milliseconds period) {
    asio::co_spawn(st->strand, forward(st), asio::detached);
    std::minstd_rand rng(std::random_device{}());
    auto next = std::chrono::steady_clock::now();
    while (!st->stop) {
        const bool due = std::chrono::steady_clock::now() >= next;
        const bool have = !st->inbox.empty();
        if (!due && !have) {
            if (st->rx_closed) break;
            st->timer.expires_at(next);
            co_await st->timer.async_wait(use_tuple);
            continue;
        }
        // Neither side has priority when both are ready.
        const bool tick = due && (!have || (rng() & 1u) != 0);
        if (tick) {
            next += period;
            if (!co_await ws.ping()) break;
        } else {
            const std::string text = signaling::write(st->inbox.front());
            st->inbox.pop_front();
            if (st->stop) break;
            if (!co_await ws.send_text(text)) break;
        }
    }
    st->stop = true;
    st->rx->close(); // later sends are refused
    st->timer.cancel();
    st->done = true;
}

} // namespace

WriterHandle spawn_signal_writer(asio::any_io_executor ex, WsWriteHalf ws,
                                 util::ChannelPtr<signaling::ClientMsg> rx,
                                 std::chrono::milliseconds period) {
    auto st = std::make_shared<WriterHandle::State>(ex);
    st->rx = std::move(rx);
    asio::co_spawn(st->strand, write_loop(std::move(ws), st, period), asio::detached);
    return WriterHandle(st);
}

asio::awaitable<void> signal_writer(WsWriteHalf ws, util::ChannelPtr<signaling::ClientMsg> rx,
                                    std::chrono::milliseconds period) {
    auto st = std::make_shared<WriterHandle::State>(co_await asio::this_coro::executor);
    st->rx = std::move(rx);
    co_await asio::co_spawn(st->strand, write_loop(std::move(ws), st, period), asio::use_awaitable);
}

// ---- heartbeat -----------------------------------------------------------------------------------------

namespace {
asio::awaitable<void> heartbeat_loop(Beat beat, std::uint64_t id, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        // A late beat leaves `next` in the past, so the missed ones follow at once.
        next += period;
        auto r = co_await beat(id);
        if (!r) util::logger("quillmaren::app")->debug("heartbeat failed: {}", r.error().chain());
    }
}
} // namespace

void spawn_heartbeat(asio::any_io_executor ex, Beat beat, std::uint64_t id,
                     std::chrono::milliseconds period) {
    asio::co_spawn(ex, heartbeat_loop(std::move(beat), id, period), asio::detached);
}

} // namespace signal_client
