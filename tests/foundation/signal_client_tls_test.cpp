// wss:// checks the server's certificate and name: a loopback TLS WebSocket server with a self-signed
// certificate for "localhost", trusted through SSL_CERT_FILE (which OpenSSL's default paths honour).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <unistd.h>

#include "foundation/signal_client.hpp"
#include "util/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

struct CertDir {
    fs::path dir = fs::temp_directory_path() / ("qlm-app-tls-" + std::to_string(::getpid()));
    fs::path cert = dir / "cert.pem";
    fs::path key = dir / "key.pem";
    CertDir() {
        fs::create_directories(dir);
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                                "-addext subjectAltName=DNS:localhost -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    }
    ~CertDir() { fs::remove_all(dir); }
};

// Accepts TLS WebSocket clients on 127.0.0.1 and sends each one "hi".
class TlsServer {
public:
    explicit TlsServer(const CertDir& certs) : ctx_(asio::ssl::context::tls_server) {
        ctx_.use_certificate_chain_file(certs.cert.string());
        ctx_.use_private_key_file(certs.key.string(), asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] {
            while (!stop_) {
                boost::system::error_code ec;
                tcp::socket sock(io_);
                acceptor_.accept(sock, ec);
                if (ec || stop_) return;
                try {
                    beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), ctx_);
                    ws.next_layer().handshake(asio::ssl::stream_base::server);
                    ws.accept();
                    ws.text(true);
                    ws.write(asio::buffer(std::string("hi")));
                    beast::flat_buffer buf;
                    ws.read(buf, ec); // until the client goes
                } catch (const std::exception&) {
                    // a client that refused the certificate
                }
            }
        });
    }
    ~TlsServer() {
        stop_ = true;
        boost::system::error_code ec;
        // Wake the accept with one last connection.
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ssl::context ctx_;
    tcp::acceptor acceptor_{io_};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WsTls, CertificateAndHostNameAreVerified) {
    CertDir certs;
    TlsServer server(certs);
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        std::string url;
        bool trust;
        bool ok;
    };
    const Case cases[] = {
        {"trusted, name matches", "wss://localhost:" + port + "/ws", true, true},
        {"trusted, but the IP is not a name of the certificate", "wss://127.0.0.1:" + port + "/ws", true,
         false},
        {"not in the trust store", "wss://localhost:" + port + "/ws", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trust)
            ::setenv("SSL_CERT_FILE", certs.cert.c_str(), 1);
        else
            ::setenv("SSL_CERT_FILE", (certs.dir / "none.pem").c_str(), 1);
        util::Runtime rt{2, 1};
        auto r = asio::co_spawn(rt.executor(), signal_client::ws_connect(c.url), asio::use_future).get();
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().chain());
        if (c.ok) {
            auto msg = asio::co_spawn(rt.executor(), r->first.read(), asio::use_future).get();
            ASSERT_TRUE(msg && *msg);
            EXPECT_EQ((*msg)->data, "hi");
        } else {
            EXPECT_NE(r.error().chain().find("TLS handshake"), std::string::npos) << r.error().chain();
        }
    }
    ::unsetenv("SSL_CERT_FILE");
}

} // namespace
