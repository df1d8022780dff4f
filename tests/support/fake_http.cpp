#include "support/fake_http.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace idtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

FakeHttp::FakeHttp() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

FakeHttp::~FakeHttp() {
    asio::post(io_, [this] {
        beast::error_code ec;
        acceptor_.close(ec);
    });
    io_.stop();
    thread_.join();
}

void FakeHttp::set_reply(unsigned status, std::string body, std::string location) {
    std::lock_guard lk(mu_);
    reply_ = Reply{status, std::move(body), std::move(location)};
}

std::vector<FakeHttp::Request> FakeHttp::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void FakeHttp::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket sock) {
        if (ec) return;
        serve(std::move(sock));
        accept();
    });
}

// Blocking on the server's own thread is fine: the tests send one request at a time.
void FakeHttp::serve(tcp::socket sock) {
    beast::tcp_stream s(std::move(sock));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    s.socket().set_option(asio::socket_base::receive_buffer_size(1 << 16), ec);
    struct timeval tv {
        10, 0
    };
    setsockopt(s.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    http::read(s, buf, req, ec);
    if (ec) return;
    Reply r;
    {
        std::lock_guard lk(mu_);
        requests_.push_back({std::string(req.method_string()), std::string(req.target()), req.body(),
                             std::string(req[http::field::content_type])});
        r = reply_;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::content_type, "application/json");
    if (!r.location.empty()) res.set(http::field::location, r.location);
    res.keep_alive(false);
    res.body() = r.body;
    res.prepare_payload();
    http::write(s, res, ec);
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
}

} // namespace idtest
