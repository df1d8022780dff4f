#pragma once
// The one listening port: plain or TLS, HTTP API requests and WebSocket upgrades on "/ws".

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "api.hpp"
#include "hub.hpp"
#include "util/error.hpp"

namespace rendezvous {

// Frames above this size close the connection.
inline constexpr std::size_t MAX_FRAME = 1 << 20;

class Server {
public:
    // Without `tls` the port speaks plain HTTP and WebSocket.
    Server(boost::asio::io_context& io, Api& api, Hub& hub, std::shared_ptr<boost::asio::ssl::context> tls);
    ~Server();

    // Binds and listens; returns the bound endpoint (port 0 becomes the chosen one).
    Result<boost::asio::ip::tcp::endpoint> listen(const boost::asio::ip::tcp::endpoint& ep);
    // Starts accepting on the io_context.
    void start();
    // Stops accepting; open connections are left to the hub and their own time-outs.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace rendezvous
