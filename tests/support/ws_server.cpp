#include "support/ws_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace apptest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Out {
    enum Kind { Text, Binary, Close, Drop } kind;
    std::string data;
};

struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    std::deque<Out> outbox;
    bool writing = false;
    // What a test sends before this side has finished the handshake waits for it: the client may see
    // the handshake's reply before this side's accept has completed.
    bool open = false;
};

struct ScriptServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> events;
    int connections = 0;
    std::shared_ptr<Conn> current;

    void record(std::string e) {
        {
            std::lock_guard lk(mu);
            events.push_back(std::move(e));
        }
        cv.notify_all();
    }

    asio::awaitable<void> pump(std::shared_ptr<Conn> c) {
        if (c->writing || !c->open) co_return;
        c->writing = true;
        while (!c->outbox.empty()) {
            Out o = std::move(c->outbox.front());
            c->outbox.pop_front();
            boost::system::error_code ec;
            if (o.kind == Out::Text || o.kind == Out::Binary) {
                c->ws.text(o.kind == Out::Text);
                auto [e, n] = co_await c->ws.async_write(asio::buffer(o.data), use_tuple);
                ec = e;
            } else if (o.kind == Out::Close) {
                auto [e] = co_await c->ws.async_close(websocket::close_code::normal, use_tuple);
                ec = e;
            } else {
                beast::get_lowest_layer(c->ws).close(ec);
            }
            if (ec) break;
        }
        c->writing = false;
    }

    asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
        c->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) record("ping");
        });
        auto [aec] = co_await c->ws.async_accept(use_tuple);
        if (aec) co_return;
        c->open = true;
        asio::co_spawn(io, pump(c), asio::detached);
        for (;;) {
            beast::flat_buffer buf;
            auto [ec, n] = co_await c->ws.async_read(buf, use_tuple);
            if (ec == websocket::error::closed) {
                record("close-frame");
                break;
            }
            if (ec == asio::error::eof) {
                record("eof");
                break;
            }
            if (ec) {
                record("error:" + ec.message());
                break;
            }
            record(c->ws.got_text() ? "text:" + beast::buffers_to_string(buf.data()) : std::string("binary"));
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            auto c = std::make_shared<Conn>(std::move(sock));
            {
                std::lock_guard lk(mu);
                events.clear();
                ++connections;
                current = c;
            }
            cv.notify_all();
            asio::co_spawn(io, serve(c), asio::detached);
        }
    }

    void queue(Out o) {
        asio::post(io, [this, o = std::move(o)]() mutable {
            std::shared_ptr<Conn> c;
            {
                std::lock_guard lk(mu);
                c = current;
            }
            if (!c) return;
            c->outbox.push_back(std::move(o));
            asio::co_spawn(io, pump(c), asio::detached);
        });
    }
};

ScriptServer::ScriptServer() : impl_(std::make_shared<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([i = impl_] { i->io.run(); });
}

ScriptServer::~ScriptServer() {
    impl_->io.stop();
    impl_->thread.join();
}

unsigned short ScriptServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}
std::string ScriptServer::url() const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/ws";
}

std::vector<std::string> ScriptServer::events() const {
    std::lock_guard lk(impl_->mu);
    return impl_->events;
}

int ScriptServer::connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->connections;
}

bool ScriptServer::wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->events); });
}

bool ScriptServer::wait_contains(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_for(
        [&](const std::vector<std::string>& ev) {
            for (const auto& e : ev)
                if (e.find(needle) != std::string::npos) return true;
            return false;
        },
        timeout);
}

void ScriptServer::send_text(std::string text) {
    impl_->queue({Out::Text, std::move(text)});
}
void ScriptServer::send_binary(std::string data) {
    impl_->queue({Out::Binary, std::move(data)});
}
void ScriptServer::close_with_frame() {
    impl_->queue({Out::Close, {}});
}
void ScriptServer::drop() {
    impl_->queue({Out::Drop, {}});
}

} // namespace apptest
