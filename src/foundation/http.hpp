#pragma once
// The HTTP(S) client of the services this system calls (ID service; later feedback, diagnostics and
// update): blocking calls for the blocking pool or an OS thread, and their asynchronous form that runs
// the blocking call on the blocking pool. Proxies come from the standard proxy environment variables.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/error.hpp"

namespace http {

// A reply body above this size is refused: none of the services sends that much.
inline constexpr std::size_t MAX_BODY = 1 << 20;

struct Request {
    std::string url;
    std::optional<std::string> json_body; // sent as a POST of application/json; none: a GET
    bool read_body = true;                // false: the reply body is discarded (the cap still holds)
    std::string transport_context;        // wraps a failed exchange (not an error status) when given
    std::vector<std::string> headers;     // extra "Name: value" lines

    static Request get(std::string url) { return Request{std::move(url), std::nullopt, true, {}, {}}; }
    static Request post_json(std::string url, std::string body) {
        return Request{std::move(url), std::move(body), true, {}, {}};
    }
};

struct Response {
    long status = 0;
    std::string body;
};

// One client shares its connections, DNS results and TLS sessions across calls; any thread may call.
// Time-outs: 10 s to connect, 30 s in all. Redirects are followed to https only. Certificates are
// checked against the system store (SSL_CERT_FILE and SSL_CERT_DIR may name other roots).
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Blocks until the exchange ends. A status from 400 to 599 is an error naming it and the URL, and
    // the service's own words when its body is a JSON object with an "error" text.
    Result<Response> call(const Request& req);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `f` on `pool` and completes on the awaiting coroutine's own executor. Written without a coroutine
// frame of its own: GCC 12 mishandles lambdas taken by value as coroutine parameters.
template <class R, class F> boost::asio::awaitable<R> on_pool(boost::asio::thread_pool& pool, F f) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [&pool](auto handler, F fn) {
            asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
                R r = fn();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
                    std::move(handler)(std::move(r));
                });
            });
        },
        asio::use_awaitable, std::move(f));
}

// The asynchronous form of Client::call, on `pool`; `client` is kept alive until the call ends.
boost::asio::awaitable<Result<Response>> call(std::shared_ptr<Client> client, boost::asio::thread_pool& pool,
                                              Request req);

} // namespace http
