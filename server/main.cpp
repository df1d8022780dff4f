// The rendezvous server: the signalling service (WebSocket "/ws") and the ID service (HTTP "/api/...")
// on one port, with the device registry in SQLite.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api.hpp"
#include "hub.hpp"
#include "log.hpp"
#include "net.hpp"
#include "registry.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/log_signals.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using rendezvous::log;

Result<tcp::endpoint> parse_listen(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return util::fail("--listen wants ADDR:PORT, got \"{}\"", text);
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    std::string port_text = text.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(port_text)) > 65535)
        return util::fail("--listen: bad port \"{}\"", port_text);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return util::fail("--listen: bad address \"{}\": {}", host, ec.message());
    return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

Result<std::vector<util::json::Json>> load_ice_servers(const std::string& path) {
    if (path.empty()) return std::vector<util::json::Json>{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return util::fail("cannot read the ICE servers file {}", path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = util::json::parse_strict(ss.str());
    if (!j) return std::unexpected(j.error().context("the ICE servers file " + path + " is not valid JSON"));
    if (!j->is_array()) return util::fail("the ICE servers file {} must hold a JSON array", path);
    return std::vector<util::json::Json>(j->begin(), j->end());
}

Result<std::shared_ptr<asio::ssl::context>> make_tls(const std::string& cert, const std::string& key) {
    if (cert.empty() && key.empty()) return std::shared_ptr<asio::ssl::context>();
    if (cert.empty() || key.empty()) return util::fail("--tls-cert and --tls-key go together");
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(cert, ec);
    if (ec) return util::fail("cannot load the certificate {}: {}", cert, ec.message());
    ctx->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) return util::fail("cannot load the private key {}: {}", key, ec.message());
    return ctx;
}

std::string endpoint_text(const tcp::endpoint& ep) {
    auto a = ep.address();
    return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                     : fmt::format("{}:{}", a.to_string(), ep.port());
}

struct Options {
    std::string listen = "127.0.0.1:8080", cert, key, db = "quillmaren-rendezvous.db", ice;
    std::size_t max_connections = 0; // 0: what the descriptor limit allows
    rendezvous::ReachLimits max_per_party = rendezvous::ConnLimits{}.max_per_party;
    double hello_timeout_s = 10;
    std::size_t max_pending = rendezvous::DEFAULT_MAX_PENDING_REQUESTS;
    double request_timeout_s = std::chrono::duration<double>(rendezvous::DEFAULT_REQUEST_TIMEOUT).count();
    double request_cooldown_s = std::chrono::duration<double>(rendezvous::DEFAULT_REQUEST_COOLDOWN).count();
    rendezvous::ReachLimits new_ids_per_source = rendezvous::DEFAULT_NEW_IDS_PER_SOURCE;
    rendezvous::SupportLimits support;
};

rendezvous::ConnLimits conn_limits(const Options& o) {
    rendezvous::ConnLimits l;
    std::size_t cap = 1'000'000;
    if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        cap = std::min<std::size_t>(cap, rl.rlim_cur);
    cap = rendezvous::connection_cap_for_descriptors(cap);
    l.max_total = o.max_connections ? std::min(o.max_connections, cap) : cap;
    l.max_per_party = o.max_per_party;
    l.hello_timeout = std::chrono::milliseconds(static_cast<long long>(o.hello_timeout_s * 1000));
    return l;
}

Result<> run(const Options& o) {
    auto ep = parse_listen(o.listen);
    if (!ep) return std::unexpected(ep.error());
    auto ice = load_ice_servers(o.ice);
    if (!ice) return std::unexpected(ice.error());
    auto tls = make_tls(o.cert, o.key);
    if (!tls) return std::unexpected(tls.error());
    auto reg = rendezvous::Registry::open(o.db);
    if (!reg) return std::unexpected(reg.error());
    reg->set_support_limits(o.support);
    reg->set_new_ids_per_source(o.new_ids_per_source);

    rendezvous::Api api(*reg);
    const std::chrono::milliseconds request_timeout(static_cast<long long>(o.request_timeout_s * 1000));
    const std::chrono::milliseconds request_cooldown(static_cast<long long>(o.request_cooldown_s * 1000));
    rendezvous::Hub hub(*reg, *ice, o.max_pending, request_timeout, request_cooldown);
    asio::io_context io(1);
    const auto limits = conn_limits(o);
    rendezvous::Server server(io, api, hub, *tls, limits);
    auto bound = server.listen(*ep);
    if (!bound) return std::unexpected(bound.error());

    // Wakes when the oldest unanswered request runs out; a newer one never runs out sooner, so a wait
    // of one whole time-out is enough while none waits.
    asio::steady_timer expiry(io);
    std::function<void()> expire_next = [&] {
        expiry.expires_at(hub.next_expiry().value_or(std::chrono::steady_clock::now() + request_timeout));
        expiry.async_wait([&](const boost::system::error_code& ec) {
            if (ec) return;
            hub.expire_requests(std::chrono::steady_clock::now());
            expire_next();
        });
    };
    expire_next();

    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer grace(io);
    std::chrono::steady_clock::time_point deadline;
    // Close handshakes get up to a second; then whatever is left is dropped.
    std::function<void()> wait_drained = [&] {
        if (hub.connection_count() == 0 || std::chrono::steady_clock::now() >= deadline) return io.stop();
        grace.expires_after(std::chrono::milliseconds(20));
        grace.async_wait([&](const boost::system::error_code&) { wait_drained(); });
    };
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        log()->info("signal {}: shutting down", sig);
        server.stop();
        expiry.cancel();
        hub.close_all();
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        wait_drained();
    });

    server.start();
    std::printf("listening on %s\n", endpoint_text(*bound).c_str());
    std::fflush(stdout);
    log()->info("listening on {} ({})", endpoint_text(*bound), *tls ? "TLS" : "plain");
    const auto& conns = limits.max_per_party;
    const auto& ids = o.new_ids_per_source;
    log()->info(
        "at most {} connections, {} per address (IPv6: per /64), {} per /56, {} per /48; hello within "
        "{} ms; {} unanswered requests a device, each for {} ms, then {} ms before its caller asks "
        "again; new IDs a day: {} per address (IPv6: per /64), {} per /56, {} per /48",
        limits.max_total, conns[0], conns[1], conns[2], limits.hello_timeout.count(), o.max_pending,
        request_timeout.count(), request_cooldown.count(), ids[0], ids[1], ids[2]);
    io.run();
    log()->info("stopped");
    return {};
}

} // namespace

int main(int argc, char** argv) {
    util::init_logging(std::nullopt);
    // A service's default is to say what it does; QLM_LOG still decides when given.
    if (!std::getenv("QLM_LOG")) log()->set_level(spdlog::level::info);
    // A server that dies of a fault says so in its log like the application does.
    util::log_fatal_signals();

    CLI::App app{"Quillmaren rendezvous server: signalling and ID service", "quillmaren-rendezvous"};
    Options o;
    app.add_option("--listen", o.listen, "ADDR:PORT to listen on (port 0 picks a free one)")
        ->capture_default_str();
    app.add_option("--tls-cert", o.cert, "PEM certificate chain; with --tls-key serves wss/https");
    app.add_option("--tls-key", o.key, "PEM private key");
    app.add_option("--db", o.db, "SQLite registry file, or :memory:")->capture_default_str();
    app.add_option("--ice-servers", o.ice, "JSON file with the array of ICE servers handed to clients");
    app.add_option("--max-connections", o.max_connections,
                   "open connections in all (0: as many as the descriptor limit leaves room for)")
        ->capture_default_str();
    app.add_option("--max-connections-per-address", o.max_per_party[0],
                   "open connections from one address (IPv6: from one /64)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--max-connections-per-56", o.max_per_party[1], "open connections from one IPv6 /56")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--max-connections-per-48", o.max_per_party[2], "open connections from one IPv6 /48")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--hello-timeout", o.hello_timeout_s, "seconds a WebSocket has to say hello")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--max-pending-requests", o.max_pending, "unanswered incoming requests per device")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--request-timeout", o.request_timeout_s,
                   "seconds an incoming request waits for its answer before both sides are told it ended")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option(
           "--request-cooldown", o.request_cooldown_s,
           "seconds a caller whose request ran out, and its address (IPv6: its /64), wait before they "
           "may ask that device again")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--registrations-per-address", o.new_ids_per_source[0],
                   "new device IDs (registrations and new-ID requests) per source address (IPv6: per /64) "
                   "and UTC day")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--registrations-per-56", o.new_ids_per_source[1],
                   "new device IDs per IPv6 /56 and UTC day")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--registrations-per-48", o.new_ids_per_source[2],
                   "new device IDs per IPv6 /48 and UTC day")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--diagnostics-per-device", o.support.diagnostics_per_device,
                   "diagnostics uploads stored per device and UTC day")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--support-per-address", o.support.submissions_per_source,
                   "feedback and diagnostics stored per source address (IPv6: per /64) and UTC day")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--support-bytes-per-address", o.support.bytes_per_source,
                   "bytes of feedback and diagnostics stored per source address and UTC day")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    auto r = run(o);
    if (!r) {
        std::fputs(util::report(r.error()).c_str(), stderr);
        return 1;
    }
    return 0;
}
