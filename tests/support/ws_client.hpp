#pragma once
// Small blocking clients of the rendezvous server for tests: one HTTP request, and a WebSocket whose
// receive waits a bounded time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace rvtest {

struct HttpReply {
    unsigned status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct HttpOptions {
    std::string source; // a loopback address to send from; empty: the system's choice
    std::vector<std::pair<std::string, std::string>> headers;
};
HttpReply http(std::uint16_t port, const std::string& method, const std::string& target,
               const std::string& body = {}, const HttpOptions& options = {});

// A valid 44-character key text; `n` (0..25) varies it.
std::string test_key(int n);
// A valid key text of `uuid`'s own: the service gives one key to one device only.
std::string key_of(const std::string& uuid);
// Registers `uuid` with key_of(uuid), or with test_key(key); returns its ID (fails the test on a non-200
// answer).
std::uint64_t register_device(std::uint16_t port, const std::string& uuid);
std::uint64_t register_device(std::uint16_t port, const std::string& uuid, int key);
// The same with a given key text (a real key, for requests the test signs).
std::uint64_t register_device(std::uint16_t port, const std::string& uuid, const std::string& pubkey,
                              const HttpOptions& options = {});

class WsClient {
public:
    // `source`: a loopback address to connect from; empty: the system's choice.
    explicit WsClient(std::uint16_t port, const std::string& target = "/ws", const std::string& source = {});
    void send(const std::string& text, bool binary = false);
    // The next text of a frame, or nullopt when none arrives within `timeout` or the connection is closed.
    std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next frame parsed; a JSON null when there was none.
    nlohmann::json recv_json(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the server closes the connection.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool closed() const { return closed_; }
    void ping();
    int pongs() const { return pongs_; }
    // Drops the TCP connection without a close handshake.
    void drop();
    // Sends hello for `uuid` and returns the reply.
    nlohmann::json hello(const std::string& uuid, const std::string& role = "host");

private:
    void start_read();
    bool pump(std::chrono::steady_clock::time_point deadline);

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buf_;
    std::deque<std::string> inbox_;
    bool closed_ = false;
    int pongs_ = 0;
};

} // namespace rvtest
