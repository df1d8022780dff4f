// The terminal session loop against a scripted signalling server, with the ID service, the prompt and
// the sessions replaced by recording stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/loop.hpp"
#include "support/ws_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using apptest::ScriptServer;

// What the stand-in sessions saw.
struct Record {
    std::mutex mu;
    std::vector<std::string> built;   // peer ids, in order
    std::vector<std::string> signals; // "peer:payload"
    std::vector<std::string> closed;  // peer ids
    std::vector<std::optional<std::string>> passwords;
    bool fail_signals = false;
};

class FakeSession : public app::Session {
public:
    FakeSession(std::shared_ptr<Record> rec, std::string peer)
        : rec_(std::move(rec)), peer_(std::move(peer)) {}
    asio::awaitable<Result<>> handle_signal(signaling::Json payload) override {
        std::lock_guard lk(rec_->mu);
        rec_->signals.push_back(peer_ + ":" + payload.dump());
        if (rec_->fail_signals) co_return util::fail("bad payload");
        co_return Result<>{};
    }
    asio::awaitable<void> close() override {
        std::lock_guard lk(rec_->mu);
        rec_->closed.push_back(peer_);
        co_return;
    }

private:
    std::shared_ptr<Record> rec_;
    std::string peer_;
};

asio::awaitable<Result<std::uint64_t>> registered_as_42() {
    co_return 42;
}
asio::awaitable<Result<std::uint64_t>> registration_fails() {
    co_return util::fail("register request failed");
}
asio::awaitable<Result<>> beat_ok(std::uint64_t) {
    co_return Result<>{};
}
asio::awaitable<bool> answer(bool yes) {
    co_return yes;
}

struct Harness {
    ScriptServer server;
    util::Runtime rt{2, 1};
    std::shared_ptr<Record> rec = std::make_shared<Record>();
    std::string printed;
    std::mutex print_mu;
    bool accept = true;
    std::future<Result<>> done;

    app::LoopServices services(bool register_ok = true) {
        app::LoopServices s;
        s.register_device = register_ok ? registered_as_42 : registration_fails;
        s.heartbeat = beat_ok;
        s.lookup_pubkey = [](std::uint64_t) -> asio::awaitable<Result<std::optional<std::string>>> {
            co_return std::optional<std::string>("a2V5");
        };
        auto rec_ = rec;
        s.new_host = [rec_](app::HostStart st) -> asio::awaitable<Result<app::SessionPtr>> {
            {
                std::lock_guard lk(rec_->mu);
                rec_->built.push_back(st.peer);
                rec_->passwords.push_back(st.password);
            }
            co_return std::make_unique<FakeSession>(rec_, st.peer);
        };
        s.new_controller = [rec_](app::ControllerStart st) -> asio::awaitable<Result<app::SessionPtr>> {
            {
                std::lock_guard lk(rec_->mu);
                rec_->built.push_back(st.peer);
            }
            co_return std::make_unique<FakeSession>(rec_, st.peer);
        };
        s.accept = [this](std::uint64_t) { return answer(accept); };
        s.print = [this](std::string_view t) {
            std::lock_guard lk(print_mu);
            printed += t;
        };
        return s;
    }

    void start(app::Mode mode, bool register_ok = true, std::string ws_url = {}) {
        config::Config cfg{"http://127.0.0.1:1", ws_url.empty() ? server.url() : ws_url, "uuid-test", "pk"};
        done = asio::co_spawn(rt.executor(), app::run_loop(cfg, std::move(mode), services(register_ok)),
                              asio::use_future);
    }

    static app::Mode controller(std::uint64_t target = 777) {
        app::Mode::Controller c;
        c.target = target;
        return app::Mode{std::move(c)};
    }

    // The loop's result, or a failure when it does not end in time.
    Result<> result(std::chrono::seconds timeout = 10s) {
        if (done.wait_for(timeout) != std::future_status::ready) return util::fail("the loop did not end");
        return done.get();
    }
    bool running() { return done.wait_for(200ms) == std::future_status::timeout; }

    void hello_seen(const std::string& role) {
        ASSERT_TRUE(server.wait_contains("\"type\":\"hello\",\"device_uuid\":\"uuid-test\",\"role\":\"" +
                                         role + "\""));
    }

    template <class F> auto with_record(F f) {
        std::lock_guard lk(rec->mu);
        return f(*rec);
    }
};

TEST(TerminalLoop, EndingsTable) {
    struct Case {
        const char* name;
        bool host;
        std::vector<std::string> frames; // sent after hello
        bool ends;                       // ends by itself with success
    };
    const Case cases[] = {
        {"declined ends a host", true, {R"({"type":"declined","session":"s"})"}, true},
        {"declined ends a controller", false, {R"({"type":"declined","session":"s"})"}, true},
        {"error ends a controller", false, {R"({"type":"error","code":"offline","message":"gone"})"}, true},
        {"error leaves a host running",
         true,
         {R"({"type":"error","code":"offline","message":"gone"})"},
         false},
        {"peer-gone without session ends a controller",
         false,
         {R"({"type":"peer-gone","session":"s"})"},
         true},
        {"peer-gone without session leaves a host running",
         true,
         {R"({"type":"peer-gone","session":"s"})"},
         false},
        {"bad frames are skipped", true, {"not json", R"({"type":"nope"})", R"({"type":"welcome"})"}, false},
        {"signal before any session is dropped",
         false,
         {R"({"type":"signal","session":"s","data":{}})"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start(c.host ? app::Mode{app::Mode::Host{}} : Harness::controller());
        h.hello_seen(c.host ? "host" : "controller");
        for (const auto& f : c.frames)
            h.server.send_text(f);
        h.server.send_binary("ignored");
        if (c.ends) {
            auto r = h.result();
            EXPECT_TRUE(r.has_value()) << r.error().chain();
        } else {
            EXPECT_TRUE(h.running());
            h.server.close_with_frame();
            auto r = h.result();
            EXPECT_TRUE(r.has_value()) << "a close frame is a clean end: " << (r ? "" : r.error().chain());
        }
        // The loop never says goodbye itself.
        EXPECT_FALSE(h.server.wait_contains("\"bye\"", 50ms));
    }
}

TEST(TerminalLoop, RegistrationFailureStartsNothing) {
    Harness h;
    h.start(app::Mode{app::Mode::Host{}}, false);
    auto r = h.result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "register request failed");
    EXPECT_TRUE(h.printed.empty());
    EXPECT_EQ(h.server.connections(), 0);
}

TEST(TerminalLoop, RefusedConnectionComesAfterTheBanner) {
    Harness h;
    h.start(Harness::controller(123), true, "ws://127.0.0.1:1/ws");
    auto r = h.result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(h.printed, "\n  quillmaren \xe2\x80\x94 you are 42, connecting to 123...\n\n");
    // The WebSocket layer's error as it is, without a line of the loop's own around it.
    EXPECT_EQ(r.error().chain(), "connect to 127.0.0.1:1: Connection refused");
}

TEST(TerminalLoop, ControllerConnectsAtEveryWelcome) {
    Harness h;
    h.start(Harness::controller(555));
    h.hello_seen("controller");
    h.server.send_text(R"({"type":"welcome","id":42,"iceServers":[]})");
    h.server.send_text(R"({"type":"welcome","id":42,"iceServers":[]})");
    ASSERT_TRUE(h.server.wait_for([](const auto& ev) {
        return std::count(ev.begin(), ev.end(), std::string(R"(text:{"type":"connect","to":555})")) == 2;
    }));
    h.server.close_with_frame();
    EXPECT_TRUE(h.result().has_value());
}

TEST(TerminalLoop, HostAnswersRequestsAndBuildsSessionsWithThePassword) {
    Harness h;
    ::setenv("QLM_PASSWORD", "", 1);
    h.start(app::Mode{app::Mode::Host{}});
    h.hello_seen("host");
    EXPECT_EQ(
        h.printed,
        "\n  quillmaren \xe2\x80\x94 your ID: 42\n  Waiting for incoming connections (Ctrl+C to quit)\n\n");
    h.server.send_text(R"({"type":"incoming","session":"s1","from":9})");
    ASSERT_TRUE(h.server.wait_contains(R"(text:{"type":"accept","session":"s1"})"));
    h.accept = false;
    h.server.send_text(R"({"type":"incoming","session":"s2","from":9})");
    ASSERT_TRUE(h.server.wait_contains(R"(text:{"type":"decline","session":"s2"})"));
    h.server.send_text(R"({"type":"accepted","session":"s1","iceServers":[]})");
    h.server.send_text(R"({"type":"signal","session":"s1","data":{"kind":"candidate"}})");
    h.server.close_with_frame();
    ASSERT_TRUE(h.result().has_value());
    ::unsetenv("QLM_PASSWORD");
    h.with_record([](Record& r) {
        ASSERT_EQ(r.built, std::vector<std::string>{"s1"});
        ASSERT_EQ(r.passwords.size(), 1u);
        EXPECT_EQ(r.passwords[0], std::optional<std::string>(""))
            << "an empty password is passed on as it is";
        EXPECT_EQ(r.signals, std::vector<std::string>{R"(s1:{"kind":"candidate"})"});
        EXPECT_TRUE(r.closed.empty()) << "ending with success lets the session go without a close";
    });
}

TEST(TerminalLoop, StaleMessagesLeaveTheLiveSessionAloneAndAReplacedSessionIsClosed) {
    Harness h;
    h.start(app::Mode{app::Mode::Host{}});
    h.hello_seen("host");
    h.server.send_text(R"({"type":"accepted","session":"old","iceServers":[]})");
    h.server.send_text(R"({"type":"accepted","session":"new","iceServers":[]})");
    h.server.send_text(R"({"type":"signal","session":"old","data":1})");
    h.server.send_text(R"({"type":"peer-gone","session":"old"})");
    h.server.send_text(R"({"type":"signal","session":"new","data":2})");
    h.server.send_text(R"({"type":"peer-gone","session":"new"})");
    h.server.send_text(R"({"type":"signal","session":"new","data":3})");
    EXPECT_TRUE(h.running());
    h.server.close_with_frame();
    ASSERT_TRUE(h.result().has_value());
    h.with_record([](Record& r) {
        EXPECT_EQ(r.built, (std::vector<std::string>{"old", "new"}));
        EXPECT_EQ(r.signals, std::vector<std::string>{"new:2"}) << "only the live session's payloads";
        EXPECT_EQ(r.closed, (std::vector<std::string>{"old", "new"}))
            << "the replaced session is closed once the new one exists; the new one at its own peer-gone";
    });
}

TEST(TerminalLoop, ControllerKeepsItsFirstSessionAndEndsOnAFailedSignal) {
    Harness h;
    h.start(Harness::controller());
    h.hello_seen("controller");
    h.server.send_text(R"({"type":"accepted","session":"a","iceServers":[]})");
    h.server.send_text(R"({"type":"accepted","session":"b","iceServers":[]})");
    ASSERT_TRUE(h.running());
    h.with_record([](Record& r) { r.fail_signals = true; });
    h.server.send_text(R"({"type":"signal","session":"a","data":null})");
    auto r = h.result();
    EXPECT_TRUE(r.has_value());
    h.with_record([](Record& rec) {
        EXPECT_EQ(rec.built, std::vector<std::string>{"a"}) << "a second accepted is ignored";
        EXPECT_TRUE(rec.closed.empty());
    });
}

TEST(TerminalLoop, AStreamErrorIsReturned) {
    Harness h;
    h.start(app::Mode{app::Mode::Host{}});
    h.hello_seen("host");
    h.server.drop();
    EXPECT_FALSE(h.result().has_value());
}

} // namespace
