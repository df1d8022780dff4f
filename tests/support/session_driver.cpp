#include "support/session_driver.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/signaling.hpp"
#include "rtc/controller/controller.hpp"
#include "support/scratch.hpp"
#include "support/ws_client.hpp"
#include "util/runtime.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using signaling::ClientMsg;
using signaling::ServerMsg;

std::optional<ProcessCounts> process_counts(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    ProcessCounts c;
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++c.threads;
    if (ec) return std::nullopt;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++c.fds;
    if (ec) return std::nullopt;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) c.rss_kb = std::stol(line.substr(6));
    return c;
}

namespace {

template <class T> T run(util::Runtime& rt, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

} // namespace

struct SessionDriver::Impl {
    qlm_test::EnvGuard env;
    std::uint16_t port;
    std::string uuid = "session-driver";
    util::Runtime rt{2, 1};
    std::unique_ptr<rvtest::WsClient> ws;
    // The open session, if any.
    std::shared_ptr<rtc::PeerSession> session;
    std::string sid;
    rtc::SignalTx tx;
    // While a session is open its WebSocket is served as a controller's loop serves it: the server's
    // keep-alive pings answered, late candidates applied. Left unread, the server would take it for dead
    // after a minute and end the session.
    std::thread keeper;
    std::atomic<bool> keep_going{false};

    // The signals the session writes go out through the test's own WebSocket.
    void flush(const rtc::SignalTx& out) {
        while (auto m = out->try_recv())
            ws->send(signaling::write(*m));
    }

    void keep() {
        while (keep_going.load() && !ws->closed()) {
            flush(tx);
            auto text = ws->recv(20ms);
            if (!text) continue;
            auto msg = signaling::read(*text);
            if (!msg) continue;
            if (auto* g = std::get_if<ServerMsg::Signal>(&msg->msg); g && session && g->session == sid)
                (void)run(rt, session->handle_signal(std::move(g->data)));
        }
    }

    void stop_keeping() {
        keep_going = false;
        if (keeper.joinable()) keeper.join();
    }
};

SessionDriver::SessionDriver(const testsupport::Rendezvous& server, const std::string& scratch)
    : impl_(std::make_unique<Impl>()) {
    impl_->port = server.port();
    for (const char* dir : {"ProgramData", "APPDATA"}) {
        fs::create_directories(fs::path(scratch) / dir);
        impl_->env.set(dir, (fs::path(scratch) / dir).string());
    }
    impl_->env.set("QLM_ICE_ADDRESSES", "127.0.0.1");
    rvtest::register_device(impl_->port, impl_->uuid);
    impl_->ws = std::make_unique<rvtest::WsClient>(impl_->port);
    impl_->ws->hello(impl_->uuid, "controller");
}

SessionDriver::~SessionDriver() {
    end();
}

std::string SessionDriver::session(std::uint64_t host, std::chrono::seconds limit) {
    std::string failure = open(host, {}, limit);
    end();
    return failure;
}

std::string SessionDriver::open(std::uint64_t host, ChannelSeen on_channel, std::chrono::seconds limit) {
    end();
    auto& s = *impl_;
    s.ws->send(signaling::write(ClientMsg::Connect{host}));
    s.tx = util::make_channel<ClientMsg>(s.rt.executor());
    FrameSlot frame;
    auto pictures = std::make_shared<std::atomic<int>>(0);
    std::string failure;
    for (auto end = Clock::now() + limit; failure.empty() && pictures->load() == 0;) {
        if (Clock::now() >= end) {
            failure = "no picture in time";
            break;
        }
        s.flush(s.tx);
        auto text = s.ws->recv(20ms);
        if (!text) {
            if (s.ws->closed()) failure = "the server closed the connection";
            continue;
        }
        auto msg = signaling::read(*text);
        if (!msg) continue;
        if (auto* a = std::get_if<ServerMsg::Accepted>(&msg->msg)) {
            s.sid = a->session;
            auto key = rvtest::http(s.port, "GET", "/api/lookup?id=" + std::to_string(host)).json();
            rtc::RegisteredKey registered = rtc::RegisteredKey::NotRegistered{};
            if (key.value("found", false))
                registered = rtc::RegisteredKey::Registered{key.value("pubkey", "")};
            rtc::ControllerOptions options;
            options.on_channel = on_channel;
            auto built = run(
                s.rt, rtc::new_controller(
                          s.sid, rtc::HostVerify{std::move(registered), host}, a->ice_servers, s.tx, frame,
                          [pictures] { ++*pictures; }, util::make_channel<input::InputEvent>(s.rt.executor()),
                          [](std::string) {}, [](std::vector<std::uint8_t>) {}, [](std::string) {}, options));
            if (!built)
                failure = "controller not built: " + built.error().chain();
            else
                s.session = std::move(*built);
        } else if (auto* g = std::get_if<ServerMsg::Signal>(&msg->msg);
                   g && s.session && g->session == s.sid) {
            // Applied one at a time, in arrival order, as the terminal loop does.
            auto r = run(s.rt, s.session->handle_signal(std::move(g->data)));
            if (!r) failure = "signal: " + r.error().chain();
        } else if (std::holds_alternative<ServerMsg::Declined>(msg->msg)) {
            failure = "declined";
        } else if (auto* p = std::get_if<ServerMsg::PeerGone>(&msg->msg); p && p->session == s.sid) {
            failure = "the host left the session";
        } else if (auto* e = std::get_if<ServerMsg::Error>(&msg->msg)) {
            failure = "server error " + e->code + ": " + e->message;
        }
    }
    if (failure.empty()) {
        s.keep_going = true;
        s.keeper = std::thread([&s] { s.keep(); });
    }
    return failure;
}

void SessionDriver::end() {
    auto& s = *impl_;
    s.stop_keeping();
    if (!s.sid.empty()) s.ws->send(signaling::write(ClientMsg::Bye{s.sid}));
    s.sid.clear();
    if (s.session) run(s.rt, s.session->close());
    s.session.reset();
    if (s.tx) s.tx->close();
    s.tx.reset();
}

std::shared_ptr<webrtc::PeerConnection> SessionDriver::connection() const {
    return impl_->session ? impl_->session->pc : nullptr;
}

} // namespace e2e
