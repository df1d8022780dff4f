// The secure-desktop input helper: frames on the Unix socket, who may connect, the injecting thread's
// attach timing and log, and playback on whichever of two X servers is the active one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/service_input.hpp"
#include "platform/x11/xtest.hpp"
#include "support/scratch.hpp"
#include "support/service_control.hpp"
#include "support/x11.hpp"

// Last: its macros (None, Status) would rewrite the test framework's own names.
#include <X11/Xlib.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qlm_test::ScratchDir;

namespace {

using qlm_test::wait_for;

std::string frame(std::uint32_t len, const std::string& payload) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xff);
    return out + payload;
}
std::string frame(const std::string& payload) {
    return frame(static_cast<std::uint32_t>(payload.size()), payload);
}

// One client of the socket.
class Client {
public:
    // Connects once; ECONNREFUSED and the like leave it unconnected with `error()` set.
    explicit Client(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) error_ = errno;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects, retrying while the helper offers no socket (between two clients).
    static std::unique_ptr<Client> connect(const fs::path& path) {
        for (int i = 0; i < 200; ++i) {
            auto c = std::make_unique<Client>(path);
            if (c->error_ == 0) return c;
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }
    int error() const { return error_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True when the helper ended the connection.
    bool closed_by_peer(std::chrono::milliseconds limit = 3s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char b;
        return ::recv(fd_, &b, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
    int error_ = 0;
};

// The helper's socket loop on a thread of its own, delivering into a list.
class SocketFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        socket_ = dir_ / "run";
        server_ = std::jthread([this](std::stop_token st) {
            service::serve_input_socket(service::InputSocket{socket_, service::peer_allowed,
                                                             [this](input::InputEvent ev) {
                                                                 std::lock_guard lk(mu_);
                                                                 events_.push_back(std::move(ev));
                                                             },
                                                             [](std::string_view) {}},
                                        st);
        });
    }
    void TearDown() override {
        server_.request_stop();
        server_.join();
    }
    std::vector<input::InputEvent> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    fs::path path() const { return socket_ / "QuillmarenInput"; }
    // A MouseMove as the sentinel that everything before it was read.
    void sync(Client& c, std::int32_t x) {
        ASSERT_TRUE(c.send(frame(input::write_event(input::MouseMove{x, 0}))));
        ASSERT_TRUE(wait_for(
            [&] {
                auto ev = events();
                return !ev.empty() && ev.back() == input::InputEvent(input::MouseMove{x, 0});
            },
            3s));
    }

    ScratchDir dir_;
    fs::path socket_;
    std::mutex mu_;
    std::vector<input::InputEvent> events_;
    std::jthread server_;
};

using InputSocket = SocketFixture;

TEST_F(InputSocket, FramesThatPlayAndFramesThatDoNot) {
    auto c = Client::connect(path());
    ASSERT_TRUE(c);
    // A 4096-byte frame is played; white space may follow the event.
    std::string big = input::write_event(input::MouseMove{7, 8});
    big.resize(4096, ' ');
    ASSERT_TRUE(c->send(frame(big)));
    // Skipped, the connection staying: bad JSON, an unknown tag, a command.
    ASSERT_TRUE(c->send(frame("{not json")));
    ASSERT_TRUE(c->send(frame(R"({"t":"Teleport","x":1})")));
    ASSERT_TRUE(c->send(frame(input::write_event(input::RunCommand{"touch /tmp/owned", false}))));
    sync(*c, 1);
    EXPECT_EQ(events(), (std::vector<input::InputEvent>{input::MouseMove{7, 8}, input::MouseMove{1, 0}}));

    // Lengths outside 1..4096 end the connection; the next client is served.
    for (std::uint32_t bad : {0u, 4097u, 0xffffffffu}) {
        ASSERT_TRUE(c->send(frame(bad, "")));
        EXPECT_TRUE(c->closed_by_peer()) << bad;
        c = Client::connect(path());
        ASSERT_TRUE(c) << bad;
        sync(*c, static_cast<std::int32_t>(bad & 0xffff) + 2);
    }

    // A length and then nothing: no playback.
    const auto before = events().size();
    {
        Client cut(path());
        if (cut.error() == 0) cut.send(std::string("\x10\x00\x00\x00{\"t\":", 9));
        c.reset();
    }
    c = Client::connect(path());
    ASSERT_TRUE(c);
    sync(*c, 99);
    EXPECT_EQ(events().size(), before + 1);
}

TEST_F(InputSocket, OneClientAtATime) {
    auto first = Client::connect(path());
    ASSERT_TRUE(first);
    sync(*first, 1);
    Client second(path());
    EXPECT_EQ(second.error(), ECONNREFUSED);
    first.reset();
    auto third = Client::connect(path());
    ASSERT_TRUE(third);
    sync(*third, 2);
}

// The socket admits anyone; the peer check does not. nobody has no session at the console.
TEST_F(InputSocket, APeerWithoutAConsoleSessionIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto c = Client::connect(path());
        if (!c) ::_exit(3);
        c->send(frame(input::write_event(input::MouseMove{5, 5})));
        ::_exit(c->closed_by_peer() ? 0 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no setuid, 3: no connection, 4: not closed";
    auto root = Client::connect(path());
    ASSERT_TRUE(root);
    sync(*root, 3);
    EXPECT_EQ(events(), (std::vector<input::InputEvent>{input::MouseMove{3, 0}}));
}

// --- InputHelperThread -----------------------------------------------------------------------------------

// The thread with a clock, an attach and an injector of the test's own.
class HelperThread {
public:
    explicit HelperThread(std::vector<bool> attach_results = {})
        : attach_results_(std::move(attach_results)),
          channel_(util::make_channel<input::InputEvent>(io_.get_executor())) {
        hooks_.now = [this] { return service::Clock::time_point(now_.load()); };
        hooks_.attach = [this] {
            std::lock_guard lk(mu_);
            journal_.push_back("attach");
            bool ok = attach_results_.empty() ? true : attach_results_.front();
            if (!attach_results_.empty()) attach_results_.erase(attach_results_.begin());
            return ok;
        };
        hooks_.inject = [this](const input::InputEvent& ev) {
            std::lock_guard lk(mu_);
            journal_.push_back("inject " + input::debug_form(ev));
        };
        hooks_.log = [this](std::string_view l) {
            std::lock_guard lk(mu_);
            log_.emplace_back(l);
        };
        thread_ = std::thread([this] { service::input_helper_thread(channel_, hooks_); });
    }
    ~HelperThread() {
        channel_->close();
        if (thread_.joinable()) thread_.join();
    }

    void advance(std::chrono::milliseconds d) {
        now_ = now_.load() + std::chrono::duration_cast<service::Clock::duration>(d);
    }
    void set_now(std::chrono::milliseconds t) {
        now_ = std::chrono::duration_cast<service::Clock::duration>(t);
    }
    // Sends one event and waits until it was handled.
    void play(const input::InputEvent& ev) {
        const auto n = injected();
        channel_->send(ev);
        wait_for([&] { return injected() > n; }, 3s);
    }
    std::size_t injected() {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (const auto& j : journal_)
            n += j.starts_with("inject");
        return n;
    }
    std::vector<std::string> journal() {
        std::lock_guard lk(mu_);
        return journal_;
    }
    std::vector<std::string> log() {
        std::lock_guard lk(mu_);
        return log_;
    }
    util::ChannelPtr<input::InputEvent>& channel() { return channel_; }
    std::thread& thread() { return thread_; }

private:
    boost::asio::io_context io_;
    std::atomic<service::Clock::duration> now_{service::Clock::duration(std::chrono::hours(1))};
    std::vector<bool> attach_results_;
    util::ChannelPtr<input::InputEvent> channel_;
    service::HelperThreadHooks hooks_;
    std::mutex mu_;
    std::vector<std::string> journal_;
    std::vector<std::string> log_;
    std::thread thread_;
};

const input::InputEvent MOVE = input::MouseMove{1, 1};

TEST(InputHelperThread, AttachesFirstThenEvery250msOfTheClock) {
    HelperThread t;
    // The first event attaches before it is injected.
    t.play(MOVE);
    EXPECT_EQ(t.journal(), (std::vector<std::string>{"attach", "inject MouseMove { x: 1, y: 1 }"}));
    // Ten events within 100 ms: no attach.
    for (int i = 0; i < 10; ++i) {
        t.advance(10ms);
        t.play(MOVE);
    }
    // 249 ms after the attempt: still none; 250 ms: one.
    t.set_now(std::chrono::hours(1) + 249ms);
    t.play(MOVE);
    t.set_now(std::chrono::hours(1) + 250ms);
    t.play(MOVE);
    // A clock that went back counts as no time passed, however long ago the attempt lies on it.
    t.set_now(std::chrono::hours(1) - std::chrono::minutes(30));
    t.play(MOVE);
    auto j = t.journal();
    EXPECT_EQ(std::count(j.begin(), j.end(), "attach"), 2);
    EXPECT_EQ(j[13], "attach");
    EXPECT_EQ(t.injected(), 14u);
}

TEST(InputHelperThread, FailedAttachStillInjectsAndKeepsTheFlag) {
    struct Case {
        std::vector<bool> attaches;
        std::vector<std::string> log;
    } cases[] = {
        {{false, false},
         {"injected 1 events (desk attached: false)", "injected 2 events (desk attached: false)"}},
        {{true, false},
         {"injected 1 events (desk attached: true)", "injected 2 events (desk attached: true)"}},
        {{false, true},
         {"injected 1 events (desk attached: false)", "injected 2 events (desk attached: true)"}},
    };
    for (const auto& c : cases) {
        HelperThread t(c.attaches);
        t.play(MOVE);
        t.advance(300ms);
        t.play(MOVE);
        EXPECT_EQ(t.injected(), 2u);
        EXPECT_EQ(t.log(), c.log);
    }
}

TEST(InputHelperThread, LogsAtOneTwoThreeAndEvery300th) {
    HelperThread t;
    for (int i = 0; i < 600; ++i)
        t.channel()->send(MOVE);
    wait_for([&] { return t.injected() == 600; }, 10s);
    std::vector<std::string> want;
    for (int n : {1, 2, 3, 300, 600})
        want.push_back("injected " + std::to_string(n) + " events (desk attached: true)");
    EXPECT_EQ(t.log(), want);
}

TEST(InputHelperThread, DrainsThenEndsWhenTheSenderGoesAndNeverRunsCommands) {
    HelperThread t;
    t.channel()->send(input::RunCommand{"touch /tmp/owned", false});
    for (int i = 0; i < 5; ++i)
        t.channel()->send(MOVE);
    t.channel()->close();
    t.thread().join();
    EXPECT_EQ(t.injected(), 5u);
    for (const auto& j : t.journal())
        EXPECT_EQ(j.find("RunCommand"), std::string::npos);
}

// --- Playback on real X servers ------------------------------------------------------------------------

std::pair<int, int> pointer_of(Display* d) {
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

// The real helper pieces end to end: socket, channel, thread, attach and injection, with the active
// display chosen by the test: each event lands on whichever server is active when it comes.
TEST(InputHelperX, EventsLandOnTheActiveDisplay) {
    testx::Xvfb a(1024, 768);
    testx::Xvfb b(1024, 768);
    std::mutex mu;
    std::string active = a.display_name();

    ScratchDir dir;
    boost::asio::io_context io;
    auto channel = util::make_channel<input::InputEvent>(io.get_executor());
    std::atomic<service::Clock::duration> now{service::Clock::duration(std::chrono::hours(1))};
    service::HelperThreadHooks hooks = service::helper_thread_hooks();
    hooks.now = [&] { return service::Clock::time_point(now.load()); };
    hooks.attach = [&] {
        std::lock_guard lk(mu);
        return static_cast<bool>(platform::xtest::attach_thread_display(active, ""));
    };
    hooks.log = [](std::string_view) {};
    std::thread helper([&] { service::input_helper_thread(channel, hooks); });
    std::jthread server([&](std::stop_token st) {
        service::serve_input_socket(
            service::InputSocket{dir / "run", service::peer_allowed,
                                 [&](input::InputEvent ev) { channel->send(std::move(ev)); },
                                 [](std::string_view) {}},
            st);
    });
    auto client = Client::connect(dir / "run" / "QuillmarenInput");
    ASSERT_TRUE(client);

    struct Step {
        bool on_a;
        input::MouseMove move;
        std::pair<int, int> at;
    } steps[] = {
        {true, {32767, 32767}, {511, 383}},
        {false, {0, 0}, {0, 0}},
        {false, {65535, 65535}, {1023, 767}},
        {true, {6553, 13107}, {102, 153}},
    };
    std::pair<int, int> last_a = pointer_of(a.client()), last_b = pointer_of(b.client());
    for (const auto& s : steps) {
        {
            std::lock_guard lk(mu);
            active = s.on_a ? a.display_name() : b.display_name();
        }
        now = now.load() + std::chrono::duration_cast<service::Clock::duration>(300ms);
        ASSERT_TRUE(client->send(frame(input::write_event(s.move))));
        Display* target = s.on_a ? a.client() : b.client();
        EXPECT_TRUE(wait_for([&] { return pointer_of(target) == s.at; }, 3s)) << s.move.x << "," << s.move.y;
        // The other server's pointer stays where it was.
        if (s.on_a) {
            EXPECT_EQ(pointer_of(b.client()), last_b);
            last_a = s.at;
        } else {
            EXPECT_EQ(pointer_of(a.client()), last_a);
            last_b = s.at;
        }
    }
    client.reset();
    server.request_stop();
    server.join();
    channel->close();
    helper.join();
}

} // namespace
