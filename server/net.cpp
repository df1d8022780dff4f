#include "net.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "log.hpp"
#include "protocol/signed_request.hpp"
#include "util/log.hpp"

namespace rendezvous {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// A request's head and body are small JSON texts; anything larger is refused.
constexpr std::size_t MAX_HEADER = 16 * 1024;
constexpr std::size_t MAX_BODY = 64 * 1024;
// A reader that lets this much pile up is not keeping up; it is cut off rather than grow memory.
constexpr std::size_t MAX_QUEUED = 8 * 1024 * 1024;
constexpr auto HTTP_TIMEOUT = 30s;
// One thread serves every connection, so a WebSocket that sends more than signalling needs is read more
// slowly instead of taking that thread from everyone else; a largest frame always passes at once.
constexpr double READ_RATE = 128 * 1024; // bytes per second
constexpr double READ_BURST = MAX_FRAME;

template <class Stream>
class WsPeer final : public Peer, public std::enable_shared_from_this<WsPeer<Stream>> {
public:
    WsPeer(Stream&& s, Hub& hub, std::chrono::milliseconds hello_timeout, Parties parties)
        : ws_(std::move(s)), hub_(hub), hello_timeout_(hello_timeout), parties_(std::move(parties)) {}

    asio::awaitable<void> run(http::request<http::string_body> req) {
        auto self = this->shared_from_this();
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout opt{};
        opt.handshake_timeout = 30s;
        opt.idle_timeout = 60s;
        opt.keep_alive_pings = true;
        ws_.set_option(opt);
        ws_.read_message_max(MAX_FRAME);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "quillmaren-rendezvous"); }));
        auto [ec] = co_await ws_.async_accept(req, tok);
        if (ec) co_return;
        hub_.on_open(self, parties_);
        // Keep-alive pings and idle frames would hold the slot forever; only a hello earns it.
        asio::steady_timer hello_timer(ws_.get_executor(), hello_timeout_);
        hello_timer.async_wait([this, self](const boost::system::error_code& tec) {
            if (tec || closed_ || hub_.said_hello(this)) return;
            log()->info("connection closed: no hello in time");
            cut_off();
        });
        beast::flat_buffer buf;
        double credit = READ_BURST;
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            auto [rec, n] = co_await ws_.async_read(buf, tok);
            if (rec) {
                if (rec == websocket::error::message_too_big)
                    log()->info("connection closed: frame too large");
                break;
            }
            std::string text = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            hub_.on_frame(self, text, ws_.got_text());
            auto now = std::chrono::steady_clock::now();
            const double elapsed = std::chrono::duration<double>(now - last).count();
            credit = std::min(READ_BURST, credit + elapsed * READ_RATE);
            credit -= static_cast<double>(text.size());
            last = now;
            if (credit < 0 && !closed_) {
                using std::chrono::steady_clock;
                auto wait = std::chrono::duration<double>(-credit / READ_RATE);
                asio::steady_timer pause(ws_.get_executor(),
                                         std::chrono::duration_cast<steady_clock::duration>(wait));
                co_await pause.async_wait(tok);
            }
        }
        closed_ = true;
        hub_.on_closed(this);
    }

    void send_text(std::string text) override {
        if (closed_ || closing_) return;
        queued_ += text.size();
        if (queued_ > MAX_QUEUED) {
            log()->warn("connection cut off: its reader fell too far behind");
            cut_off();
            return;
        }
        queue_.push_back(std::move(text));
        kick();
    }

    void close(std::string_view reason) override {
        if (closed_ || closing_) return;
        closing_ = true;
        reason_ = std::string(reason.substr(0, 120));
        kick();
    }

private:
    void cut_off() {
        closed_ = true;
        queue_.clear();
        queued_ = 0;
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    void kick() {
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), write_loop(), asio::detached);
    }

    // One write at a time, as the stream requires; the close frame goes after everything queued.
    asio::awaitable<void> write_loop() {
        auto self = this->shared_from_this();
        while (!queue_.empty() && !closed_) {
            std::string m = std::move(queue_.front());
            queue_.pop_front();
            queued_ -= m.size();
            ws_.text(true);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(m), tok);
            if (ec) {
                queue_.clear();
                queued_ = 0;
                break;
            }
        }
        if (closing_ && !closed_ && !close_sent_) {
            close_sent_ = true;
            co_await ws_.async_close(websocket::close_reason(websocket::close_code::normal, reason_), tok);
        }
        writing_ = false;
    }

    websocket::stream<Stream> ws_;
    Hub& hub_;
    std::chrono::milliseconds hello_timeout_;
    Parties parties_;
    std::deque<std::string> queue_;
    std::size_t queued_ = 0;
    std::string reason_;
    bool writing_ = false, closing_ = false, close_sent_ = false, closed_ = false;
};

Method method_of(http::verb v) {
    if (v == http::verb::get) return Method::Get;
    if (v == http::verb::post) return Method::Post;
    return Method::Other;
}

http::response<http::string_body> json_response(unsigned status, std::string body, unsigned version,
                                                bool keep) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::server, "quillmaren-rendezvous");
    res.set(http::field::content_type, "application/json");
    res.keep_alive(keep);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// The target without its query, so that logs carry no request contents.
std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

} // namespace

Parties parties_of(const asio::ip::address& a) {
    if (a.is_v4()) return {a.to_string()};
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string()};
    Parties out;
    for (unsigned prefix : IPV6_PREFIXES) {
        auto bytes = v6.to_bytes();
        for (unsigned bit = prefix; bit < 128; ++bit)
            bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
        out.push_back(fmt::format("{}/{}", asio::ip::address_v6(bytes).to_string(), prefix));
    }
    return out;
}

std::size_t connection_cap_for_descriptors(std::size_t descriptor_limit) {
    // The registry, the log, the listener, the reactor and the standard streams take about twenty.
    constexpr std::size_t RESERVE = 32;
    return descriptor_limit > 2 * RESERVE ? descriptor_limit - RESERVE : descriptor_limit / 2;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context& io, Api& api, Hub& hub, std::shared_ptr<asio::ssl::context> tls, ConnLimits limits)
        : io(io), acceptor(io), api(api), hub(hub), tls(std::move(tls)), limits(limits) {}

    // Holds one connection's place in the counts of its party for as long as its coroutine lives; a
    // frame still open when the io_context goes may outlive every other owner of the counts.
    class Slot {
    public:
        Slot(std::shared_ptr<Impl> impl, Parties parties)
            : impl_(std::move(impl)), parties_(std::move(parties)) {
            ++impl_->total;
            for (const auto& p : parties_)
                ++impl_->per_party[p];
        }
        Slot(Slot&& o) noexcept : impl_(std::move(o.impl_)), parties_(std::move(o.parties_)) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (!impl_) return;
            --impl_->total;
            for (const auto& p : parties_)
                if (auto it = impl_->per_party.find(p); it != impl_->per_party.end() && --it->second == 0)
                    impl_->per_party.erase(it);
        }

        const Parties& parties() const { return parties_; }

    private:
        std::shared_ptr<Impl> impl_;
        Parties parties_;
    };

    bool admit(const Parties& parties) {
        bool room = total < limits.max_total;
        for (std::size_t i = 0; room && i < parties.size() && i < limits.max_per_party.size(); ++i) {
            auto it = per_party.find(parties[i]);
            room = it == per_party.end() || it->second < limits.max_per_party[i];
        }
        if (room) return true;
        // A flood would flood the log too: one line per ten seconds with the count.
        ++refused;
        auto now = std::chrono::steady_clock::now();
        if (now >= next_refusal_log) {
            log()->warn(
                "refused {} connection(s) over the limits ({} open; {} per address or IPv6 /64, {} per "
                "/56, {} per /48, {} in all)",
                refused, total, limits.max_per_party[0], limits.max_per_party[1], limits.max_per_party[2],
                limits.max_total);
            refused = 0;
            next_refusal_log = now + 10s;
        }
        return false;
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(tok);
            if (!acceptor.is_open()) co_return;
            if (ec) {
                // Out of descriptors and the like: pause instead of spinning.
                log()->warn("accept failed: {}", ec.message());
                asio::steady_timer t(io, 100ms);
                co_await t.async_wait(tok);
                continue;
            }
            beast::error_code ignored;
            auto peer_ep = sock.remote_endpoint(ignored);
            auto parties = ignored ? Parties{} : parties_of(peer_ep.address());
            if (ignored || !admit(parties)) {
                sock.close(ignored);
                continue;
            }
            Slot slot(self, std::move(parties));
            sock.set_option(tcp::no_delay(true), ignored);
            if (tls)
                asio::co_spawn(io, serve_tls(std::move(sock), std::move(slot)), asio::detached);
            else
                asio::co_spawn(io, serve_http(beast::tcp_stream(std::move(sock)), std::move(slot)),
                               asio::detached);
        }
    }

    asio::awaitable<void> serve_tls(tcp::socket sock, Slot slot) {
        auto self = shared_from_this();
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls);
        beast::get_lowest_layer(stream).expires_after(HTTP_TIMEOUT);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tok);
        if (ec) {
            log()->debug("TLS handshake failed: {}", ec.message());
            co_return;
        }
        co_await serve_http(std::move(stream), std::move(slot));
    }

    template <class Stream> asio::awaitable<void> serve_http(Stream stream, Slot slot) {
        auto self = shared_from_this();
        beast::flat_buffer buf;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(MAX_HEADER);
            // The head decides the body's limit: only the diagnostics upload may carry a large one. A
            // declared length is checked against the limit while the head is read, so the head is read
            // under the larger one and the smaller one is applied once the path is known.
            parser.body_limit(MAX_DIAGNOSTICS_BODY);
            beast::get_lowest_layer(stream).expires_after(HTTP_TIMEOUT);
            auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tok);
            if (!ec && path_of(parser.get().target()) != DIAGNOSTICS_PATH) {
                if (auto len = parser.content_length(); len && *len > MAX_BODY)
                    ec = http::error::body_limit;
                else
                    parser.body_limit(MAX_BODY);
            }
            if (!ec) std::tie(ec, n) = co_await http::async_read(stream, buf, parser, tok);
            if (ec == http::error::end_of_stream) break;
            if (ec) {
                if (ec == http::error::body_limit || ec == http::error::header_limit) {
                    auto res = json_response(413, R"({"error":"request too large"})", 11, false);
                    co_await http::async_write(stream, res, tok);
                } else if (ec != beast::error::timeout && ec != asio::error::eof &&
                           ec != asio::error::connection_reset) {
                    auto res = json_response(400, R"({"error":"malformed request"})", 11, false);
                    co_await http::async_write(stream, res, tok);
                }
                break;
            }
            auto req = parser.release();
            if (websocket::is_upgrade(req)) {
                if (path_of(req.target()) != "/ws") {
                    auto res = json_response(404, R"({"error":"not found"})", req.version(), false);
                    co_await http::async_write(stream, res, tok);
                    break;
                }
                auto peer = std::make_shared<WsPeer<Stream>>(std::move(stream), hub, limits.hello_timeout,
                                                             slot.parties());
                co_await peer->run(std::move(req));
                co_return;
            }
            const Caller caller{slot.parties(), std::string(req[signed_request::SIGNATURE_HEADER])};
            ApiReply reply = api.handle(method_of(req.method()), req.target(), req.body(), caller);
            log()->debug("{} {} -> {}", std::string_view(req.method_string()), path_of(req.target()),
                         reply.status);
            bool keep = req.keep_alive();
            auto res = json_response(reply.status, std::move(reply.body), req.version(), keep);
            auto [wec, wn] = co_await http::async_write(stream, res, tok);
            if (wec || !keep) break;
        }
        co_await finish(stream);
    }

    asio::awaitable<void> finish(beast::tcp_stream& s) {
        beast::error_code ec;
        s.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }
    asio::awaitable<void> finish(beast::ssl_stream<beast::tcp_stream>& s) {
        beast::get_lowest_layer(s).expires_after(5s);
        co_await s.async_shutdown(tok);
    }

    asio::io_context& io;
    tcp::acceptor acceptor;
    Api& api;
    Hub& hub;
    std::shared_ptr<asio::ssl::context> tls;
    ConnLimits limits;
    std::size_t total = 0;
    std::map<std::string, std::size_t> per_party;
    std::size_t refused = 0;
    std::chrono::steady_clock::time_point next_refusal_log{};
};

Server::Server(asio::io_context& io, Api& api, Hub& hub, std::shared_ptr<asio::ssl::context> tls,
               ConnLimits limits)
    : impl_(std::make_shared<Impl>(io, api, hub, std::move(tls), limits)) {}

Server::~Server() {
    stop();
}

Result<tcp::endpoint> Server::listen(const tcp::endpoint& ep) {
    beast::error_code ec;
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return util::fail("cannot listen on {}:{}: {}", ep.address().to_string(), ep.port(), ec.message());
    auto local = a.local_endpoint(ec);
    if (ec) return util::fail("cannot read the bound address: {}", ec.message());
    return local;
}

void Server::start() {
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

void Server::stop() {
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

} // namespace rendezvous
