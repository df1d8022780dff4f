#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/scratch.hpp"
#include "rtc/builder.hpp"
#include "webrtc/pair.hpp"

using namespace std::chrono_literals;

namespace {

std::uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The Debian TURN server on 127.0.0.1 only, long-term credentials, relaying to loopback peers.
class TurnServer {
public:
    TurnServer(const std::string& user, const std::string& pass) : port_(free_udp_port()) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            std::string port = "--listening-port=" + std::to_string(port_);
            std::string cred = "--user=" + user + ":" + pass;
            std::string db = "--userdb=" + (dir_.path() / "turndb").string();
            std::string pid = "--pidfile=" + (dir_.path() / "pid").string();
            ::execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                     port.c_str(), "--min-port=40000", "--max-port=40100", "--lt-cred-mech", cred.c_str(),
                     "--realm=quillmaren.test", "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls",
                     "--log-file=stdout", "--simple-log", db.c_str(), pid.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        // Ready once its relay servers are up.
        std::string seen;
        auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until && seen.find("Total General servers") == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        ready_ = seen.find("Total General servers") != std::string::npos;
        // Keep draining its output so it never blocks on a full pipe.
        drain_ = std::thread([fd = out_] {
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~TurnServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
            if (::waitpid(pid_, &st, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
            }
        }
        if (drain_.joinable()) drain_.join();
        if (out_ >= 0) ::close(out_);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

private:
    qlm_test::ScratchDir dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
    std::thread drain_;
};

} // namespace

TEST(Turn, RelayOnlyPeerConnectsThroughALocalTurnServer) {
    // A credential that would move the host if it were not escaped into the URI.
    const std::string user = "qlm", pass = "p@ss/w0rd%x";
    TurnServer turn(user, pass);
    ASSERT_TRUE(turn.ready()) << "turnserver did not start";
    auto list = util::json::Json::parse(R"([{"urls":["turn:127.0.0.1:)" + std::to_string(turn.port()) +
                                        R"(?transport=udp"],"username":"qlm","credential":"p@ss/w0rd%x"}])")
                    .get<std::vector<util::json::Json>>();
    auto hc = rtc::pc_config(list).value();
    hc.relay_only = true;
    hc.local_addresses = {"127.0.0.1"};
    auto cc = qlm_test::loopback_config();

    util::Runtime rt(2, 1);
    qlm_test::Latest<std::string> host_candidates;
    qlm_test::Latest<webrtc::Message> got;
    qlm_test::Latest<bool> open;
    qlm_test::Pair p(rt, hc, cc);
    std::weak_ptr<webrtc::PeerConnection> wc = p.ctrl;
    p.host->on_local_candidate([&, wc](webrtc::IceCandidate c) {
        host_candidates.set(c.candidate);
        if (auto pc = wc.lock()) (void)pc->add_remote_candidate(c.mline, c.candidate);
    });
    p.ctrl->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> dc) {
        dc->on_message([&](webrtc::Message m) { got.set(std::move(m)); });
    });
    auto chat = p.host->create_data_channel("chat").value();
    chat->on_open([&] { open.set(true); });
    p.negotiate();
    ASSERT_TRUE(p.host_states.wait_for(webrtc::ConnectionState::Connected, 15000ms));
    ASSERT_TRUE(open.wait_for(true));
    ASSERT_TRUE(chat->send_text("through the relay"));
    EXPECT_TRUE(got.wait_for({false, "through the relay"}));
    auto cands = host_candidates.all();
    ASSERT_FALSE(cands.empty());
    for (auto& c : cands) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
    p.close_both();
}
