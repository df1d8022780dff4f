// What one stranger can hold on the real server process: connections, silent WebSockets, parse work.
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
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

template <class... Args> std::string fmt_v6(const char* format, Args... args) {
    char text[64];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// An idle TCP connection from `src` to `dst` (IPv4 or IPv6; any 127/8 address is this machine); closes
// itself.
class RawConn {
public:
    RawConn(const char* src, std::uint16_t port, const char* dst = "127.0.0.1") {
        const bool v6 = std::string_view(dst).find(':') != std::string_view::npos;
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_storage a{}, d{};
        socklen_t len = 0;
        if (v6) {
            auto *a6 = reinterpret_cast<sockaddr_in6*>(&a), *d6 = reinterpret_cast<sockaddr_in6*>(&d);
            a6->sin6_family = d6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, src, &a6->sin6_addr);
            inet_pton(AF_INET6, dst, &d6->sin6_addr);
            d6->sin6_port = htons(port);
            len = sizeof(sockaddr_in6);
        } else {
            auto *a4 = reinterpret_cast<sockaddr_in*>(&a), *d4 = reinterpret_cast<sockaddr_in*>(&d);
            a4->sin_family = d4->sin_family = AF_INET;
            inet_pton(AF_INET, src, &a4->sin_addr);
            inet_pton(AF_INET, dst, &d4->sin_addr);
            d4->sin_port = htons(port);
            len = sizeof(sockaddr_in);
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << src << ": " << std::strerror(errno);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&d), len), 0)
            << src << ": " << std::strerror(errno);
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
    bool answered() { return status("GET /api/lookup?id=1", "") == 200; }
    // The status of one request on this connection; 0 when none came.
    unsigned status(const std::string& request_line, const std::string& body) {
        const std::string req =
            request_line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
        char buf[16] = {};
        if (recv(fd_, buf, 12, MSG_WAITALL) != 12 || std::string_view(buf, 9) != "HTTP/1.1 ") return 0;
        return static_cast<unsigned>(std::atoi(buf + 9));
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

// The status of a registration of `uuid` from `src`. The server notices closed connections on its own
// time, so one refused for a place is sent again.
unsigned register_from(const std::string& src, const std::string& uuid, std::uint16_t port, const char* dst) {
    const std::string body = json{{"device_uuid", uuid}, {"pubkey", rvtest::key_of(uuid)}}.dump();
    unsigned status = 0;
    for (int i = 0; i < 50 && !status; ++i) {
        status = RawConn(src.c_str(), port, dst).status("POST /api/register", body);
        if (!status) std::this_thread::sleep_for(100ms);
    }
    return status;
}

// A network namespace of the test's own: a veth pair whose one end gets the addresses, and its own
// loopback. Entered by this thread (and whatever it starts) until destroyed.
class OwnNetwork {
public:
    OwnNetwork() : home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        for (const std::string cmd : {"ip link set lo up", "ip link add qlm0 type veth peer name qlm1",
                                      "ip link set qlm0 up", "ip link set qlm1 up"})
            if (!run(cmd)) return;
    }
    ~OwnNetwork() {
        if (entered_ && setns(home_, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "cannot go back to the host's network";
        if (home_ >= 0) close(home_);
    }
    // Why no namespace could be made; empty when it was.
    const std::string& why() const { return why_; }
    // Adds `addr` (a /64, usable at once) to the pair's first end.
    bool add(const std::string& addr) { return run("ip -6 addr add " + addr + "/64 dev qlm0 nodad"); }
    // Makes every address of `net` this machine's own: a socket may be bound to any of them.
    bool own_range(const std::string& net) {
        return run("ip -6 route add local " + net + " dev lo") &&
               run("sysctl -qw net.ipv6.ip_nonlocal_bind=1");
    }

private:
    bool run(const std::string& cmd) {
        const int rc = std::system(cmd.c_str());
        EXPECT_EQ(rc, 0) << cmd;
        return rc == 0;
    }

    int home_;
    bool entered_ = false;
    std::string why_;
};

// The cap counts a party: an IPv6 /64, or one IPv4 address (also when it comes mapped into IPv6). New
// device IDs are a party's too.
TEST(RendezvousLimits, OneIpv6NetworkIsOneParty) {
    OwnNetwork net;
    if (!net.why().empty()) GTEST_SKIP() << net.why();
    const std::vector<std::string> stranger = {"2001:db8:1::10", "2001:db8:1::11", "2001:db8:1::12",
                                               "2001:db8:1::13"};
    const std::string honest = "2001:db8:2::10";
    for (const auto& a : stranger)
        ASSERT_TRUE(net.add(a));
    ASSERT_TRUE(net.add(honest));

    testsupport::RendezvousOptions o;
    o.listen = "::";
    o.extra_args = {"--max-connections-per-address", "3", "--registrations-per-address", "2"};
    testsupport::Rendezvous server(o);
    const auto port = server.port();
    const char* dst = stranger[0].c_str();

    std::vector<RawConn> held;
    for (int i = 0; i < 3; ++i)
        held.emplace_back(stranger[i].c_str(), port, dst);
    EXPECT_TRUE(RawConn(stranger[3].c_str(), port, dst).refused()) << "a fourth address of the same /64";
    EXPECT_TRUE(RawConn(honest.c_str(), port, dst).answered()) << "another /64 is served";
    // IPv4 on the same socket, mapped into IPv6: one address each, not one network for all.
    std::vector<RawConn> v4;
    for (int i = 0; i < 3; ++i)
        v4.emplace_back("127.0.0.2", port);
    EXPECT_TRUE(RawConn("127.0.0.2", port).refused());
    EXPECT_TRUE(RawConn("127.0.0.3", port).answered());
    held.clear();
    v4.clear();

    auto reg = [&](const std::string& from, const std::string& uuid) {
        return register_from(from, uuid, port, dst);
    };
    std::vector<unsigned> statuses;
    for (std::size_t i = 0; i < stranger.size(); ++i)
        statuses.push_back(reg(stranger[i], "v6-" + std::to_string(i)));
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 429, 429}));
    EXPECT_EQ(reg(honest, "v6-honest"), 200u);
}

// One site holds many /64s: an IPv6 address counts as its /64, its /56 and its /48 as well, each with a
// budget of new IDs and a share of the connections of its own. The /64s of one /56, and the /56s of one
// /48, get no more together than their network's budget, while a device from another network registers
// and is served.
TEST(RendezvousLimits, OneSiteIsCountedAtItsSlash56AndSlash48) {
    OwnNetwork net;
    if (!net.why().empty()) GTEST_SKIP() << net.why();
    ASSERT_TRUE(net.own_range("2001:db8::/32"));
    testsupport::RendezvousOptions o;
    o.listen = "::";
    o.extra_args = {"--registrations-per-address", "2", "--registrations-per-56",        "3",
                    "--registrations-per-48",      "5", "--max-connections-per-address", "2",
                    "--max-connections-per-56",    "3", "--max-connections-per-48",      "5"};
    testsupport::Rendezvous server(o);
    const auto port = server.port();
    const char* dst = "2001:db8::1";
    // Within the site 2001:db8:1::/48: the /56s 2001:db8:1:100::/56 and 2001:db8:1:200::/56, and a /64
    // of each by its number.
    auto site = [](int net56, int net64, int host = 1) {
        return fmt_v6("2001:db8:1:%x%02x::%x", net56, net64, host);
    };
    const std::string honest = "2001:db8:2::10";

    {
        std::vector<RawConn> held;
        held.emplace_back(site(1, 0).c_str(), port, dst);
        held.emplace_back(site(1, 0, 2).c_str(), port, dst);
        held.emplace_back(site(1, 1).c_str(), port, dst);
        EXPECT_TRUE(RawConn(site(1, 2).c_str(), port, dst).refused()) << "a fourth of one /56";
        held.emplace_back(site(2, 0).c_str(), port, dst);
        held.emplace_back(site(2, 1).c_str(), port, dst);
        EXPECT_TRUE(RawConn(site(2, 2).c_str(), port, dst).refused()) << "a sixth of one /48";
        EXPECT_TRUE(RawConn(honest.c_str(), port, dst).answered()) << "another /48 is served";
        for (auto& c : held)
            EXPECT_TRUE(c.answered());
    }

    auto reg = [&](const std::string& from, const std::string& uuid) {
        return register_from(from, uuid, port, dst);
    };
    // Every /64 asks once, well within its own budget of two.
    auto granted = [&](int net56) {
        int n = 0;
        for (int i = 0; i < 10; ++i) {
            const unsigned status =
                reg(site(net56, i), "site-" + std::to_string(net56) + "-" + std::to_string(i));
            EXPECT_TRUE(status == 200 || status == 429) << status;
            n += status == 200;
        }
        return n;
    };
    EXPECT_EQ(granted(1), 3) << "the /56's budget";
    EXPECT_EQ(granted(2), 2) << "what the /48's budget leaves";
    EXPECT_EQ(reg(site(3, 0), "site-3-0"), 429u);
    const std::string honest_uuid = "honest-v6";
    ASSERT_EQ(reg(honest, honest_uuid), 200u) << "a device of another /48 registers";
    RawConn lookup(honest.c_str(), port, dst);
    EXPECT_TRUE(lookup.answered());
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
