#include "support/ws_client.hpp"
#include "support/key_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

namespace rvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http_ns = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

HttpReply http(std::uint16_t port, const std::string& method, const std::string& target,
               const std::string& body, const HttpOptions& options) {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.expires_after(std::chrono::seconds(10));
    if (!options.source.empty()) {
        s.socket().open(tcp::v4());
        s.socket().bind(tcp::endpoint(asio::ip::make_address(options.source), 0));
    }
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http_ns::request<http_ns::string_body> req{http_ns::string_to_verb(method), target, 11};
    req.set(http_ns::field::host, "127.0.0.1");
    for (const auto& [name, value] : options.headers)
        req.set(name, value);
    if (!body.empty() || method == "POST") {
        req.set(http_ns::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
    }
    http_ns::write(s, req);
    beast::flat_buffer buf;
    http_ns::response<http_ns::string_body> res;
    http_ns::read(s, buf, res);
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    return {res.result_int(), res.body()};
}

std::string test_key(int n) {
    std::string k(43, 'A');
    k[0] = static_cast<char>('A' + n % 26);
    return k + "=";
}

std::string key_of(const std::string& uuid) {
    return testsupport::key_text_of(uuid);
}

std::uint64_t register_device(std::uint16_t port, const std::string& uuid) {
    return register_device(port, uuid, key_of(uuid));
}

std::uint64_t register_device(std::uint16_t port, const std::string& uuid, int key) {
    return register_device(port, uuid, test_key(key));
}

std::uint64_t register_device(std::uint16_t port, const std::string& uuid, const std::string& pubkey,
                              const HttpOptions& options) {
    nlohmann::json body = {{"device_uuid", uuid}, {"pubkey", pubkey}, {"os", "Linux"}, {"mem_mb", 1024}};
    auto r = http(port, "POST", "/api/register", body.dump(), options);
    EXPECT_EQ(r.status, 200u) << r.body;
    if (r.status != 200) return 0;
    return r.json().at("id").get<std::uint64_t>();
}

WsClient::WsClient(std::uint16_t port, const std::string& target, const std::string& source) : ws_(io_) {
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(std::chrono::seconds(10));
    if (!source.empty()) {
        tcp_layer.socket().open(tcp::v4());
        tcp_layer.socket().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    tcp_layer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    tcp_layer.expires_never();
    ws_.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
        if (kind == beast::websocket::frame_type::pong) ++pongs_;
    });
    start_read();
}

void WsClient::start_read() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
        if (ec) {
            closed_ = true;
            return;
        }
        inbox_.push_back(beast::buffers_to_string(buf_.data()));
        buf_.consume(buf_.size());
        start_read();
    });
}

bool WsClient::pump(Clock::time_point deadline) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    if (io_.stopped()) io_.restart();
    io_.run_one_for(deadline - now);
    return true;
}

void WsClient::send(const std::string& text, bool binary) {
    ws_.binary(binary);
    ws_.write(asio::buffer(text));
}

std::optional<std::string> WsClient::recv(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (inbox_.empty() && !closed_ && pump(deadline)) {
    }
    if (inbox_.empty()) return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
}

nlohmann::json WsClient::recv_json(std::chrono::milliseconds timeout) {
    auto m = recv(timeout);
    if (!m) return nullptr;
    return nlohmann::json::parse(*m);
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!closed_ && pump(deadline)) {
    }
    return closed_;
}

void WsClient::ping() {
    ws_.ping({});
}

void WsClient::drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Let the pending read finish with its error.
    wait_closed(std::chrono::seconds(1));
}

nlohmann::json WsClient::hello(const std::string& uuid, const std::string& role) {
    send(nlohmann::json{{"type", "hello"}, {"device_uuid", uuid}, {"role", role}}.dump());
    return recv_json();
}

} // namespace rvtest
