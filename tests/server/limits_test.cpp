// What one stranger can hold on the real server process: connections, silent WebSockets, parse work.
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/rendezvous.hpp"
#include "support/signing.hpp"
#include "support/ws_client.hpp"

namespace {

using nlohmann::json;
using rvtest::WsClient;
using namespace std::chrono_literals;

// An idle TCP connection from `src` (any 127/8 address is this machine); closes itself.
class RawConn {
public:
    RawConn(const char* src, std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{}, d{};
        a.sin_family = d.sin_family = AF_INET;
        inet_pton(AF_INET, src, &a.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
        d.sin_port = htons(port);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << src;
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&d), sizeof d), 0) << src;
    }
    RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~RawConn() {
        if (fd_ >= 0) close(fd_);
    }
    // The server closed it without a word (waits at most 5 s); an idle admitted one stays open.
    bool refused() {
        char c;
        ssize_t n = recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // A lookup on this connection is answered.
    bool answered() {
        const std::string req = "GET /api/lookup?id=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
        char buf[16] = {};
        return recv(fd_, buf, 12, MSG_WAITALL) == 12 && std::string(buf) == "HTTP/1.1 200";
    }

private:
    int fd_;
};

TEST(RendezvousLimits, ConnectionsAreCappedPerAddressAndInAll) {
    testsupport::RendezvousOptions o;
    o.extra_args = {"--max-connections-per-address", "3", "--max-connections", "5"};
    testsupport::Rendezvous server(o);
    const auto port = server.port();

    std::vector<RawConn> stranger;
    for (int i = 0; i < 3; ++i)
        stranger.emplace_back("127.0.0.2", port);
    EXPECT_TRUE(RawConn("127.0.0.2", port).refused()) << "a fourth from one address";
    EXPECT_TRUE(RawConn("127.0.0.1", port).answered()) << "another address is still served";

    std::vector<RawConn> other;
    for (int i = 0; i < 2; ++i)
        other.emplace_back("127.0.0.3", port);
    EXPECT_TRUE(RawConn("127.0.0.1", port).refused()) << "a sixth in all";

    // Places come back once their connections end; the server notices on its own time.
    stranger.clear();
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        served = RawConn("127.0.0.1", port).answered();
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served);
}

TEST(RendezvousLimits, WebSocketWithoutHelloIsClosedPingOrNoPing) {
    testsupport::RendezvousOptions o;
    o.extra_args = {"--hello-timeout", "1"};
    testsupport::Rendezvous server(o);
    rvtest::register_device(server.port(), "greeter");
    WsClient greeter(server.port());
    ASSERT_EQ(greeter.hello("greeter").value("type", ""), "welcome");

    WsClient pinger(server.port()), silent(server.port());
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        pinger.ping();
        closed = pinger.wait_closed(200ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(silent.wait_closed());
    // Saying hello in time keeps the connection.
    greeter.send(json{{"type", "connect"}, {"to", 42}}.dump());
    EXPECT_EQ(greeter.recv_json().value("code", ""), "offline");
}

TEST(RendezvousLimits, FramesBeyondTheParseBudgetAreRefusedUnparsed) {
    testsupport::Rendezvous server;
    rvtest::register_device(server.port(), "heavy");
    WsClient ws(server.port());
    ASSERT_EQ(ws.hello("heavy").value("type", ""), "welcome");

    auto signal = [](const std::string& data) {
        return R"({"type":"signal","session":"s","data":)" + data + "}";
    };
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto array = [](int n) {
        std::string a = "[0";
        for (int i = 1; i < n; ++i)
            a += ",0";
        return a + "]";
    };
    auto object = [](int n) {
        std::string o = "{";
        for (int i = 0; i < n; ++i)
            o += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
        return o + "}";
    };
    // The envelope itself is one level and three members deep.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {signal(nested(15)), "not-in-session"},
        {signal(nested(16)), "bad-message"},
        {signal(array(1000)), "not-in-session"},
        {signal(array(1100)), "bad-message"},
        {signal(object(500)), "not-in-session"},
        {signal(object(600)), "bad-message"},
        {signal("\"" + std::string(5000, ',') + "[{:\""), "not-in-session"},
    };
    for (const auto& [frame, code] : cases) {
        SCOPED_TRACE(frame.substr(0, 80));
        ws.send(frame);
        json e = ws.recv_json();
        EXPECT_EQ(e.value("code", ""), code) << e;
    }

    // An API body is held to the same budget.
    const auto key = rvtest::seeded_key(9);
    const std::uint64_t id = rvtest::register_device(server.port(), "deep", key.pubkey_b64());
    const std::vector<std::pair<std::string, unsigned>> bodies = {
        {nested(14), 200u}, {nested(15), 400u}, {array(1100), 400u}};
    for (const auto& [info, status] : bodies) {
        const std::string path = "/system/diag_submit.php";
        const std::string body = R"({"device_id":)" + std::to_string(id) +
                                 R"(,"log":"a, b: [c]","note":"","system_info":{"deep":)" + info + "}}";
        EXPECT_EQ(rvtest::http(server.port(), "POST", path, body, rvtest::signed_by(key, path, body)).status,
                  status)
            << info;
    }

    // Before hello such a frame is not read as one either.
    WsClient first(server.port());
    first.send(R"({"type":"hello","device_uuid":"heavy","role":"host","x":)" + nested(20) + "}");
    EXPECT_EQ(first.recv_json().value("code", ""), "unregistered");
    EXPECT_TRUE(first.wait_closed());
}

} // namespace
