#include "support/host_driver.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "foundation/crypto.hpp"
#include "protocol/signaling.hpp"
#include "rtc/host/host.hpp"
#include "support/scratch.hpp"
#include "support/ws_client.hpp"
#include "util/runtime.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signaling::ClientMsg;
using signaling::ServerMsg;

namespace {

template <class T> T run_here(util::Runtime& rt, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

} // namespace

struct HostDriver::Impl {
    qlm_test::EnvGuard env;
    std::string uuid = "host-driver";
    std::uint64_t id = 0;
    Feed feed;
    std::optional<std::string> password;
    util::Runtime rt{2, 1};
    std::unique_ptr<rvtest::WsClient> ws;
    rtc::SignalTx tx;
    std::vector<std::pair<std::string, std::shared_ptr<rtc::PeerSession>>> sessions;
    mutable std::mutex mu; // feeds and the last connection
    std::vector<std::thread> feeds;
    std::shared_ptr<webrtc::PeerConnection> last;
    std::atomic<bool> done{false};
    std::thread loop;

    void serve() {
        while (!done) {
            while (auto m = tx->try_recv())
                ws->send(signaling::write(*m));
            auto text = ws->recv(20ms);
            if (!text) continue;
            auto msg = signaling::read(*text);
            if (!msg) continue;
            if (auto* in = std::get_if<ServerMsg::Incoming>(&msg->msg)) {
                ws->send(signaling::write(ClientMsg::Accept{in->session}));
            } else if (auto* a = std::get_if<ServerMsg::Accepted>(&msg->msg)) {
                start(*a);
            } else if (auto* g = std::get_if<ServerMsg::Signal>(&msg->msg)) {
                for (auto& [sid, s] : sessions)
                    if (sid == g->session) (void)run_here(rt, s->handle_signal(std::move(g->data)));
            }
        }
    }

    void start(ServerMsg::Accepted& a) {
        rtc::HostHooks hooks;
        hooks.inject = [](const input::InputEvent&) {};
        hooks.wallpaper = [](bool) {};
        hooks.start_encoder = [this](util::ChannelPtr<CapturedUnit> units, rtc::Flag closed, rtc::Flag,
                                     QualityProfile, std::shared_ptr<std::atomic<std::uint32_t>>,
                                     rtc::Flag keyframe) {
            std::lock_guard lk(mu);
            feeds.emplace_back([f = feed, units, closed, keyframe] {
                f(units, closed, keyframe);
                units->close();
            });
        };
        auto built = run_here(rt, rtc::new_host_session(a.session, password,
                                                   QualityProfile{40, 6'000'000, 25.0f, 0, 60, false},
                                                   std::move(a.ice_servers), tx, rtc::HostSinks{},
                                                   rtc::HostPermissions{}, std::move(hooks)));
        if (!built) return;
        {
            std::lock_guard lk(mu);
            last = built->session->pc;
        }
        sessions.emplace_back(a.session, std::move(built->session));
    }
};

HostDriver::HostDriver(const testsupport::Rendezvous& server, const std::string& scratch, Feed feed,
                       std::optional<std::string> password)
    : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    for (const char* dir : {"ProgramData", "APPDATA"}) {
        fs::create_directories(fs::path(scratch) / dir);
        s.env.set(dir, (fs::path(scratch) / dir).string());
    }
    s.env.set("QLM_ICE_ADDRESSES", "127.0.0.1");
    s.feed = std::move(feed);
    s.password = std::move(password);
    auto key = crypto::DeviceKey::load_or_create();
    if (!key) throw std::runtime_error("no device key: " + key.error().chain());
    s.id = rvtest::register_device(server.port(), s.uuid, key->pubkey_b64());
    s.ws = std::make_unique<rvtest::WsClient>(server.port());
    s.ws->hello(s.uuid, "host");
    s.tx = util::make_channel<ClientMsg>(s.rt.executor());
    s.loop = std::thread([&s] { s.serve(); });
}

HostDriver::~HostDriver() {
    auto& s = *impl_;
    s.done = true;
    if (s.loop.joinable()) s.loop.join();
    for (auto& [sid, session] : s.sessions) {
        s.ws->send(signaling::write(ClientMsg::Bye{sid}));
        run_here(s.rt, session->close());
    }
    s.sessions.clear();
    std::vector<std::thread> feeds;
    {
        std::lock_guard lk(s.mu);
        feeds = std::move(s.feeds);
        s.last.reset();
    }
    for (auto& t : feeds)
        if (t.joinable()) t.join();
}

std::uint64_t HostDriver::id() const {
    return impl_->id;
}

std::shared_ptr<webrtc::PeerConnection> HostDriver::connection() const {
    std::lock_guard lk(impl_->mu);
    return impl_->last;
}

} // namespace e2e
