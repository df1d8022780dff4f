#include "support/https_server.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace qlm_test {

TestPki::TestPki() {
    write_text(dir / "ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string cmd =
        "cd '" + dir.path().string() +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=QuillmarenTestRoot -keyout root.key"
        " -out root.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"
        " && openssl x509 -req -in server.csr -CA root.pem -CAkey root.key -CAcreateserial -days 1"
        " -extfile ext -out server.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl could not make the test certificates";
}

HttpsServer::HttpsServer(const TestPki& pki) : ctx_(asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(pki.cert.string());
    ctx_.use_private_key_file(pki.key.string(), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
    stop_ = true;
    // One connection wakes the blocking accept.
    asio::io_context io;
    asio::ip::tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
}

void HttpsServer::set(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(r);
}

std::vector<std::string> HttpsServer::requests() {
    std::lock_guard lk(mu_);
    return requests_;
}

void HttpsServer::serve() {
    while (!stop_) {
        asio::ip::tcp::socket sock(io_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stop_) continue;
        try {
            beast::ssl_stream<asio::ip::tcp::socket> tls(std::move(sock), ctx_);
            tls.handshake(asio::ssl::stream_base::server);
            beast::flat_buffer buf;
            http::request<http::string_body> req;
            http::read(tls, buf, req);
            Reply r;
            {
                std::lock_guard lk(mu_);
                requests_.emplace_back(req.target());
                auto it = replies_.find(std::string(req.target()));
                if (it != replies_.end()) r = it->second;
            }
            http::response<http::string_body> res{r.location.empty() ? http::status::ok : http::status::found,
                                                  11};
            if (!r.location.empty()) res.set(http::field::location, r.location);
            res.set(http::field::connection, "close");
            res.body() = r.body;
            res.prepare_payload();
            http::write(tls, res);
            tls.shutdown(ec);
        } catch (const std::exception&) {
            // a client that refused the certificate, or went away
        }
    }
}

} // namespace qlm_test
