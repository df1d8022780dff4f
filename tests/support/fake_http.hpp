#pragma once
// A canned HTTP server on loopback: records each request and answers with the reply set last.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace idtest {

class FakeHttp {
public:
    struct Request {
        std::string method, target, body, content_type;
    };
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::string location; // a Location header when set
    };

    FakeHttp();
    ~FakeHttp();

    void set_reply(unsigned status, std::string body, std::string location = {});
    std::vector<Request> requests() const;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

private:
    void accept();
    void serve(boost::asio::ip::tcp::socket sock);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    Reply reply_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace idtest
