#pragma once
// The one listening port: plain or TLS, HTTP API requests and WebSocket upgrades on "/ws".

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "api.hpp"
#include "hub.hpp"
#include "parties.hpp"
#include "util/error.hpp"

namespace rendezvous {

// Frames above this size close the connection.
inline constexpr std::size_t MAX_FRAME = 1 << 20;

// What one stranger can hold. Over a connection cap a new connection is accepted and closed at once, so
// the listen queue never fills with connections nobody serves.
struct ConnLimits {
    std::size_t max_total = 1000;
    // From one IPv4 address or one IPv6 /64, from one /56, from one /48.
    ReachLimits max_per_party = {64, 128, 256};
    // A WebSocket whose first frame is not a welcomed hello by then is dropped.
    std::chrono::milliseconds hello_timeout{10'000};
};

// The parties of a source address (parties.hpp); an IPv4 address mapped into IPv6 is that IPv4 address.
Parties parties_of(const boost::asio::ip::address& a);

// The total cap that leaves room for the server's own descriptors and for the one a refusal needs.
std::size_t connection_cap_for_descriptors(std::size_t descriptor_limit);

class Server {
public:
    // Without `tls` the port speaks plain HTTP and WebSocket.
    Server(boost::asio::io_context& io, Api& api, Hub& hub, std::shared_ptr<boost::asio::ssl::context> tls,
           ConnLimits limits = {});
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
