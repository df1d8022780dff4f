// What one stranger does to everyone else on the rendezvous server. Starts each given server binary on
// loopback and measures:
//  - lookup latency (register once, then fresh-connection GET /api/lookup) idle and while one
//    registered client, then sixteen, stream heavy frames (large arrays, many keys, one long string);
//    at most 100 lookups or 10 s per row, each lookup given 2 s;
//  - near the descriptor limit (server under RLIMIT_NOFILE 256): one address, then eight addresses,
//    holding idle connections, while an honest client from 127.0.0.1 registers and looks up;
//  - a registration flood: 10,000 new devices from 20 addresses, then one honest new device;
//  - with the registry filled to 70 % and 99 % (rows put into the file before the server starts):
//    registrations per second from fresh addresses for at most 5 s, and meanwhile honest lookups;
//  - 200 devices (one address each) ask a device that never answers; then a genuine caller asks once
//    a second: how long until its request is delivered (at most 75 s).
// Plain sockets and plain numbers; every wait is bounded and the run ends by itself.
//
//   build-rel/bench_server_flood [requests] [LABEL=SERVER_BINARY ...]   (default: this build's server)

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include "build_type.hpp"
#include "support/key_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t FRAME_BYTES = (1 << 20) - 256; // just under the server's frame limit
constexpr int LOOKUPS = 100;
constexpr rlim_t SERVER_NOFILE = 256;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Server {
    pid_t pid = -1;
    int port = 0;

    Server(const std::string& bin, rlim_t nofile, const std::string& db = ":memory:") {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            rlimit rl{nofile, nofile};
            if (nofile) setrlimit(RLIMIT_NOFILE, &rl);
            dup2(fds[1], STDOUT_FILENO);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(bin.c_str(), bin.c_str(), "--listen", "127.0.0.1:0", "--db", db.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string out;
        auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline && out.find('\n') == std::string::npos) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (auto colon = out.rfind(':'); out.starts_with("listening on") && colon != std::string::npos)
            port = std::atoi(out.c_str() + colon + 1);
    }
    ~Server() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(50ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

void set_timeouts(int fd, std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP connection from `src` (a 127/8 address), or -1.
int dial(const char* src, int port, std::chrono::milliseconds timeout = 2s) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_timeouts(fd, timeout);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src, &a.sin_addr);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

enum class Outcome { Answered, RefusedAtOnce, TimedOut };

struct HttpResult {
    Outcome outcome = Outcome::TimedOut;
    int status = 0;
    std::string body;
};

// One request on a fresh connection (Connection: close), read to the end.
HttpResult http(const char* src, int port, const std::string& method, const std::string& target,
                const std::string& body = {}, std::chrono::milliseconds timeout = 2s) {
    HttpResult r;
    int fd = dial(src, port, timeout);
    if (fd < 0) return r;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (method == "POST")
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    std::string in;
    // A reset (the server closed with the request unread) is a refusal; only a wait that ran out is not.
    bool timed_out = false;
    if (send_all(fd, req.data(), req.size())) {
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0) timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
    } else {
        timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
    }
    close(fd);
    if (in.starts_with("HTTP/1.1 ")) {
        r.outcome = Outcome::Answered;
        r.status = std::atoi(in.c_str() + 9);
        if (auto p = in.find("\r\n\r\n"); p != std::string::npos) r.body = in.substr(p + 4);
    } else if (!timed_out) {
        r.outcome = Outcome::RefusedAtOnce;
    }
    return r;
}

std::uint64_t id_in(const std::string& body) {
    auto p = body.find("\"id\":");
    return p == std::string::npos ? 0 : std::strtoull(body.c_str() + p + 5, nullptr, 10);
}

HttpResult register_request(const char* src, int port, const std::string& uuid,
                            std::chrono::milliseconds timeout = 2s) {
    std::string body =
        R"({"device_uuid":")" + uuid + R"(","pubkey":")" + testsupport::key_text_of(uuid) + R"("})";
    return http(src, port, "POST", "/api/register", body, timeout);
}

std::uint64_t register_device(const char* src, int port, const std::string& uuid) {
    auto r = register_request(src, port, uuid);
    return r.status == 200 ? id_in(r.body) : 0;
}

// A client WebSocket frame (masked, as clients must).
std::string ws_frame(const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x81);
    const std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i)
        f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// An upgraded connection, or -1.
int ws_open(const char* src, int port) {
    int fd = dial(src, port);
    if (fd < 0) return -1;
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string in;
    char c;
    if (send_all(fd, req.data(), req.size()))
        while (in.size() < 4096 && !in.ends_with("\r\n\r\n") && recv(fd, &c, 1, 0) == 1)
            in += c;
    if (!in.starts_with("HTTP/1.1 101")) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string heavy_frame(const std::string& kind) {
    std::string head = R"({"type":"signal","session":"nope","data":)";
    std::string f = head;
    if (kind == "array") {
        f += '[';
        while (f.size() < FRAME_BYTES - 4)
            f += "0,";
        f += "0]";
    } else if (kind == "keys") {
        f += '{';
        for (int i = 0; f.size() < FRAME_BYTES - 32; ++i)
            f += "\"k" + std::to_string(i) + "\":0,";
        f += "\"end\":0}";
    } else {
        f += '"' + std::string(FRAME_BYTES - head.size() - 4, 'x') + '"';
    }
    return f + "}";
}

// One registered client that says hello and then sends `frame` back to back, reading what comes back.
class Flooder {
public:
    Flooder(int port, const std::string& frame, const std::string& uuid) : frame_(frame) {
        register_device("127.0.0.3", port, uuid);
        fd_ = ws_open("127.0.0.3", port);
        if (fd_ < 0) return;
        set_timeouts(fd_, 0ms);
        std::string hello = ws_frame(R"({"type":"hello","device_uuid":")" + uuid + R"(","role":"host"})");
        send_all(fd_, hello.data(), hello.size());
        reader_ = std::thread([this] {
            char buf[65536];
            while (recv(fd_, buf, sizeof buf, 0) > 0) {
            }
        });
        writer_ = std::thread([this] {
            while (!stop_ && send_all(fd_, frame_.data(), frame_.size()))
                ++sent_;
        });
    }
    ~Flooder() {
        stop_ = true;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (writer_.joinable()) writer_.join();
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    long sent() const { return sent_; }

private:
    std::string frame_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::thread reader_, writer_;
};

struct Stats {
    double median = 0, p95 = 0, max = 0;
    int failed = 0, done = 0;
};

Stats lookups(int port, std::uint64_t id) {
    std::vector<double> t;
    Stats s;
    const auto deadline = Clock::now() + 10s;
    for (int i = 0; i < LOOKUPS && Clock::now() < deadline; ++i) {
        auto t0 = Clock::now();
        auto r = http("127.0.0.1", port, "GET", "/api/lookup?id=" + std::to_string(id));
        if (r.status != 200) ++s.failed;
        t.push_back(ms_since(t0));
    }
    std::sort(t.begin(), t.end());
    s.done = static_cast<int>(t.size());
    s.median = t[t.size() / 2];
    s.p95 = t[t.size() * 95 / 100];
    s.max = t.back();
    return s;
}

void latency_figures(const std::string& label, const std::string& bin) {
    Server srv(bin, 0);
    if (!srv.port) {
        std::printf("%-8s server did not start\n", label.c_str());
        return;
    }
    std::uint64_t id = register_device("127.0.0.1", srv.port, "honest");
    auto row = [&](const char* what, const Stats& s, long frames) {
        std::printf("%-8s %-22s median %7.2f ms  p95 %7.2f ms  max %7.2f ms  failed %d/%d", label.c_str(),
                    what, s.median, s.p95, s.max, s.failed, s.done);
        if (frames >= 0) std::printf("  (flood frames sent: %ld)", frames);
        std::printf("\n");
        std::fflush(stdout);
    };
    row("idle", lookups(srv.port, id), -1);
    // One client, then sixteen from one address (each its own registered device).
    for (int clients : {1, 16})
        for (const char* kind : {"array", "keys", "string"}) {
            const std::string frame = ws_frame(heavy_frame(kind));
            std::vector<std::unique_ptr<Flooder>> flood;
            for (int i = 0; i < clients; ++i)
                flood.push_back(std::make_unique<Flooder>(srv.port, frame, "flooder-" + std::to_string(i)));
            std::this_thread::sleep_for(300ms);
            Stats s = lookups(srv.port, id);
            long sent = 0;
            for (const auto& f : flood)
                sent += f->sent();
            row(("flood " + std::to_string(clients) + "x " + kind).c_str(), s, sent);
        }
}

// Idle connections from `addresses` (about `per_address` each), then five honest register+lookup tries.
void descriptor_figures(const std::string& label, const std::string& bin, int addresses, int per_address) {
    Server srv(bin, SERVER_NOFILE);
    if (!srv.port) {
        std::printf("%-8s server did not start\n", label.c_str());
        return;
    }
    std::vector<int> held;
    for (int a = 0; a < addresses; ++a) {
        std::string src = "127.0.1." + std::to_string(a + 1);
        for (int i = 0; i < per_address; ++i)
            if (int fd = dial(src.c_str(), srv.port, 500ms); fd >= 0) held.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    int answered = 0, refused = 0, timed_out = 0;
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        std::uint64_t id = register_device("127.0.0.1", srv.port, "honest-" + std::to_string(i));
        auto r = id ? http("127.0.0.1", srv.port, "GET", "/api/lookup?id=" + std::to_string(id))
                    : http("127.0.0.1", srv.port, "GET", "/api/lookup?id=1");
        t.push_back(ms_since(t0));
        if (id && r.status == 200)
            ++answered;
        else if (r.outcome == Outcome::TimedOut)
            ++timed_out;
        else
            ++refused;
    }
    std::sort(t.begin(), t.end());
    std::printf("%-8s nofile %lu, %d address(es) x %d idle conns: honest register+lookup ok %d/5, refused at "
                "once %d, timed out (2 s) %d; median %.1f ms\n",
                label.c_str(), static_cast<unsigned long>(SERVER_NOFILE), addresses, per_address, answered,
                refused, timed_out, t[t.size() / 2]);
    std::fflush(stdout);
    for (int fd : held)
        close(fd);
}

// 127.a.b.c for the n-th address of a block: every new device its own source where one is wanted.
std::string address(int block, int n) {
    return "127." + std::to_string(block) + "." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

void registration_flood(const std::string& label, const std::string& bin) {
    Server srv(bin, 0);
    if (!srv.port) return;
    int ok = 0, refused = 0, other = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 10000; ++i) {
        auto r = register_request(address(2, i % 20).c_str(), srv.port, "flood-" + std::to_string(i));
        (r.status == 200 ? ok : r.status == 429 ? refused : other)++;
    }
    const double s = ms_since(t0) / 1000;
    auto honest = register_request("127.0.0.1", srv.port, "honest-newcomer");
    std::printf(
        "%-8s 10000 registrations from 20 addresses in %.2f s (%.0f/s): %d taken, %d refused (429), %d "
        "other; then an honest new device: %d\n",
        label.c_str(), s, 10000 / s, ok, refused, other, honest.status);
    std::fflush(stdout);
}

// A registry file with `fill` of the 900,000 IDs taken, spread over the range, all seen today.
bool filled_registry(const std::string& path, double fill) {
    std::remove(path.c_str());
    // Let the server make the schema, as it would for a real registry.
    { Server make(QLM_RENDEZVOUS_BIN, 0, path); }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    const std::string sql =
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 100000 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
        " INSERT INTO devices (uuid, id, pubkey, description, registered, last_heartbeat)"
        " SELECT 'filler-' || i, i, 'key-' || i, '{}', unixepoch(), unixepoch() FROM n"
        " WHERE (i * 2654435761) % 1000003 % 10000 < " +
        std::to_string(static_cast<int>(fill * 10000)) + "; COMMIT;";
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

std::uint64_t some_filler(const std::string& path) {
    sqlite3* db = nullptr;
    std::uint64_t id = 0;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM devices WHERE uuid LIKE 'filler-%' LIMIT 1", -1, &st, nullptr);
    if (st && sqlite3_step(st) == SQLITE_ROW) id = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return id;
}

void fill_figures(const std::string& label, const std::string& bin, const std::string& dir) {
    for (double fill : {0.70, 0.99}) {
        const std::string path = dir + "/fill.db";
        if (!filled_registry(path, fill)) {
            std::printf("%-8s cannot fill the registry\n", label.c_str());
            return;
        }
        const std::uint64_t filler = some_filler(path);
        Server srv(bin, 0, path);
        if (!srv.port) return;
        std::atomic<bool> done{false};
        std::vector<double> t;
        std::thread looker([&] {
            while (!done) {
                auto t0 = Clock::now();
                http("127.0.0.1", srv.port, "GET", "/api/lookup?id=" + std::to_string(filler), {}, 30s);
                t.push_back(ms_since(t0));
            }
        });
        int ok = 0, failed = 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < 2000 && Clock::now() < t0 + 5s; ++i) {
            // A fresh address every ten: the rate of the server, not of one source's budget.
            auto r = register_request(address(3, i / 10).c_str(), srv.port, "late-" + std::to_string(i), 30s);
            (r.status == 200 ? ok : failed)++;
        }
        const double s = ms_since(t0) / 1000;
        done = true;
        looker.join();
        std::sort(t.begin(), t.end());
        std::printf(
            "%-8s registry %2.0f %% full: %.1f registrations/s (%d taken, %d not); honest lookups meanwhile: "
            "median %.2f ms, max %.2f ms (%zu)\n",
            label.c_str(), fill * 100, ok / s, ok, failed, t.empty() ? 0.0 : t[t.size() / 2],
            t.empty() ? 0.0 : t.back(), t.size());
        std::fflush(stdout);
    }
}

// A welcomed WebSocket of a registered device, or -1.
int online(const char* src, int port, const std::string& uuid, std::uint64_t& id) {
    id = register_device(src, port, uuid);
    int fd = id ? ws_open(src, port) : -1;
    if (fd < 0) return -1;
    std::string hello = ws_frame(R"({"type":"hello","device_uuid":")" + uuid + R"(","role":"host"})");
    send_all(fd, hello.data(), hello.size());
    return fd;
}

// The next text frame from the server (unmasked), or empty after the socket's time-out.
std::string ws_read(int fd) {
    auto read_n = [&](std::size_t n) {
        std::string b(n, '\0');
        return recv(fd, b.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n) ? b : std::string();
    };
    for (;;) {
        std::string h = read_n(2);
        if (h.empty()) return {};
        std::size_t len = static_cast<unsigned char>(h[1]) & 0x7f;
        if (len >= 126) {
            std::string ext = read_n(len == 126 ? 2 : 8);
            if (ext.empty()) return {};
            len = 0;
            for (unsigned char c : ext)
                len = len << 8 | c;
        }
        std::string payload = len ? read_n(len) : std::string();
        if ((h[0] & 0x0f) == 1) return payload;
    }
}

void request_figures(const std::string& label, const std::string& bin) {
    Server srv(bin, 0);
    if (!srv.port) return;
    std::uint64_t host_id = 0;
    int host = online("127.0.0.1", srv.port, "quiet-host", host_id);
    std::thread host_reader([host] {
        char buf[4096];
        while (recv(host, buf, sizeof buf, 0) > 0) {
        }
    });
    // Real clients answer the server's pings, so nobody here is dropped as idle: each sends a bye of no
    // session (which has no answer) now and then.
    std::vector<int> keep{host};
    std::mutex keep_mu;
    std::atomic<bool> stop{false};
    std::thread keeper([&] {
        const std::string bye = ws_frame(R"({"type":"bye","session":"none"})");
        while (!stop) {
            {
                std::lock_guard lk(keep_mu);
                for (int fd : keep)
                    send_all(fd, bye.data(), bye.size());
            }
            for (int i = 0; i < 50 && !stop; ++i)
                std::this_thread::sleep_for(100ms);
        }
    });
    std::vector<int> flood;
    int held = 0;
    for (int i = 0; i < 200; ++i) {
        std::uint64_t id = 0;
        int fd = online(address(4, i).c_str(), srv.port, "asker-" + std::to_string(i), id);
        if (fd < 0) continue;
        flood.push_back(fd);
        {
            std::lock_guard lk(keep_mu);
            keep.push_back(fd);
        }
        ws_read(fd); // welcome
        std::string c = ws_frame(R"({"type":"connect","to":)" + std::to_string(host_id) + "}");
        send_all(fd, c.data(), c.size());
        if (ws_read(fd).find("connect-ok") != std::string::npos) ++held;
    }
    std::uint64_t gid = 0;
    int genuine = online("127.0.0.9", srv.port, "genuine", gid);
    ws_read(genuine);
    {
        std::lock_guard lk(keep_mu);
        keep.push_back(genuine);
    }
    set_timeouts(genuine, 1s);
    const auto t0 = Clock::now();
    double delivered = -1;
    int busy = 0;
    while (Clock::now() < t0 + 75s && delivered < 0) {
        std::string c = ws_frame(R"({"type":"connect","to":)" + std::to_string(host_id) + "}");
        send_all(genuine, c.data(), c.size());
        std::string r = ws_read(genuine);
        if (r.find("connect-ok") != std::string::npos)
            delivered = ms_since(t0) / 1000;
        else if (r.find("busy") != std::string::npos)
            ++busy;
        if (delivered < 0) std::this_thread::sleep_for(1s);
    }
    std::printf("%-8s 200 devices asked a device that does not answer: %d held; the genuine caller: ",
                label.c_str(), held);
    if (delivered >= 0)
        std::printf("delivered after %.1f s (%d busy before)\n", delivered, busy);
    else
        std::printf("not delivered within 75 s (%d busy)\n", busy);
    std::fflush(stdout);
    stop = true;
    keeper.join();
    for (int fd : flood)
        close(fd);
    close(genuine);
    shutdown(host, SHUT_RDWR);
    host_reader.join();
    close(host);
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    // "requests" first: only the unanswered requests' figures.
    const bool only_requests = argc > 1 && std::string(argv[1]) == "requests";
    std::vector<std::pair<std::string, std::string>> servers;
    for (int i = only_requests ? 2 : 1; i < argc; ++i) {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (eq == std::string::npos)
            servers.emplace_back(a, a);
        else
            servers.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    }
    if (servers.empty()) servers.emplace_back("this", QLM_RENDEZVOUS_BIN);

    std::printf("bench build: %s%s; load average at start: %s\n", bench::BUILD_TYPE,
                QLM_BUILD_SANITIZED ? " with ASan/UBSan" : "", bench::load_average().c_str());
    for (const auto& [label, bin] : servers)
        std::printf("%-8s = %s\n", label.c_str(), bin.c_str());
    if (only_requests) {
        for (const auto& [label, bin] : servers)
            request_figures(label, bin);
        return 0;
    }
    for (const auto& [label, bin] : servers)
        latency_figures(label, bin);
    for (const auto& [label, bin] : servers) {
        descriptor_figures(label, bin, 1, 400);
        descriptor_figures(label, bin, 8, 64);
    }
    char dir[] = "/tmp/qlm-bench-flood.XXXXXX";
    if (mkdtemp(dir)) {
        for (const auto& [label, bin] : servers) {
            registration_flood(label, bin);
            fill_figures(label, bin, dir);
        }
        std::filesystem::remove_all(dir);
    }
    for (const auto& [label, bin] : servers)
        request_figures(label, bin);
    std::printf("load average at end: %s\n", bench::load_average().c_str());
    return 0;
}
