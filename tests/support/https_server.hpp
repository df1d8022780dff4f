#pragma once
// HTTPS on loopback for tests: a test root with a server certificate it signed for localhost and
// 127.0.0.1, and a server that answers each path from a table (a body, or a redirect). Trust the root
// with SSL_CERT_FILE.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/scratch.hpp"

namespace qlm_test {

// Made with the openssl tool; a failure fails the test.
struct TestPki {
    TestPki();
    ScratchDir dir;
    std::filesystem::path root = dir / "root.pem", cert = dir / "server.pem", key = dir / "server.key";
};

class HttpsServer {
public:
    struct Reply {
        std::string body;
        std::string location; // a 302 to here when set
    };
    explicit HttpsServer(const TestPki& pki);
    ~HttpsServer();

    void set(const std::string& path, Reply r);
    // The request targets in arrival order.
    std::vector<std::string> requests();
    // "localhost:<port>".
    std::string host() const { return "localhost:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

private:
    void serve();

    boost::asio::io_context io_;
    boost::asio::ssl::context ctx_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace qlm_test
