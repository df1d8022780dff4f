#pragma once
// The GUI backend against a scripted signalling server, with the ID service, the sessions, the audio
// engines, the windows and the wallpaper replaced by recording stand-ins. The test plays the GUI: it
// sends commands and reads the shared record.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/backend.hpp"
#include "support/ws_server.hpp"
#include "util/runtime.hpp"

namespace backendtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What every stand-in saw, under one lock.
struct Record {
    mutable std::mutex mu;
    std::vector<std::string> built; // "host:<session>" / "ctrl:<session>"
    std::vector<backend::HostBuild> hosts;
    std::vector<std::string> closed;                                     // session ids
    std::vector<std::string> signals;                                    // "<session>:<payload>"
    std::map<std::string, std::vector<std::string>> chats;               // by session
    std::map<std::string, std::vector<std::string>> metas;               // by session
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> voice; // by session
    std::vector<std::string> passwords;
    std::vector<std::string> files;
    std::vector<bool> consents;
    std::vector<std::uint64_t> beats;
    std::vector<bool> wallpaper;
    int wakes = 0, restores = 0;
    int voice_started = 0, playback_started = 0, loopback_started = 0;
    std::vector<std::size_t> voice_fed, playback_fed; // samples per feed
    int alive_voice = 0, alive_playback = 0, alive_loopback = 0;
    std::vector<std::uint64_t> lookups;
    // Knobs.
    bool fail_signals = false;
    bool fail_builds = false;
    bool voice_ready = true;
    bool authenticated = true;
};

class FakeSession final : public backend::Session {
public:
    FakeSession(std::shared_ptr<Record> rec, std::string id, bool host)
        : rec_(std::move(rec)), id_(std::move(id)) {
        std::lock_guard lk(rec_->mu);
        authenticated_ = !host || rec_->authenticated;
        proved_ = !host;
    }
    const std::string& id() const { return id_; }

    asio::awaitable<Result<>> handle_signal(signaling::Json payload) override {
        std::lock_guard lk(rec_->mu);
        rec_->signals.push_back(id_ + ":" + payload.dump());
        if (rec_->fail_signals) co_return util::fail("bad payload");
        co_return Result<>{};
    }
    asio::awaitable<void> close() override {
        std::lock_guard lk(rec_->mu);
        rec_->closed.push_back(id_);
        co_return;
    }
    bool send_chat(std::string text) override {
        std::lock_guard lk(rec_->mu);
        if (text.empty() || text.size() > 4000 || !authenticated_) return false;
        rec_->chats[id_].push_back(std::move(text));
        return true;
    }
    void send_meta(std::string text) override {
        std::lock_guard lk(rec_->mu);
        rec_->metas[id_].push_back(std::move(text));
    }
    void send_voice(std::vector<std::uint8_t> bytes) override {
        std::lock_guard lk(rec_->mu);
        rec_->voice[id_].push_back(std::move(bytes));
    }
    bool voice_ready() const override {
        std::lock_guard lk(rec_->mu);
        return rec_->voice_ready && authenticated_;
    }
    void submit_password(std::string password) override {
        std::lock_guard lk(rec_->mu);
        rec_->passwords.push_back(id_ + ":" + password);
    }
    void send_files(std::vector<std::string> paths, bool clip) override {
        std::lock_guard lk(rec_->mu);
        for (auto& p : paths)
            rec_->files.push_back(id_ + ":" + p + (clip ? ":clip" : ""));
    }
    void send_file(std::string path) override {
        std::lock_guard lk(rec_->mu);
        rec_->files.push_back(id_ + ":" + path);
    }
    void respond_file_consent(bool accept) override {
        std::lock_guard lk(rec_->mu);
        rec_->consents.push_back(accept);
    }
    backend::SharedFlag need_password() const override { return need_password_; }
    bool authenticated() const override { return authenticated_; }
    // A host session's certificate is checked only once the connection is up, never at its build.
    bool admitted() const override { return proved_ && authenticated_; }
    bool connected() const override { return proved_; }
    bool ended() const override { return ended_; }
    void admit() { authenticated_ = true; }
    void prove() { proved_ = true; }
    void end() { ended_ = true; }

private:
    std::shared_ptr<Record> rec_;
    std::string id_;
    std::atomic<bool> authenticated_{true}, proved_{false}, ended_{false};
    backend::SharedFlag need_password_ = std::make_shared<std::atomic<bool>>(false);
};

class FakeSound final : public backend::Sound {
public:
    FakeSound(std::shared_ptr<Record> rec, int Record::*alive, std::vector<std::size_t> Record::*fed)
        : rec_(std::move(rec)), alive_(alive), fed_(fed) {
        std::lock_guard lk(rec_->mu);
        ++(rec_.get()->*alive_);
    }
    ~FakeSound() override {
        std::lock_guard lk(rec_->mu);
        --(rec_.get()->*alive_);
    }
    void feed(std::span<const std::int16_t> samples) override {
        if (!fed_) return;
        std::lock_guard lk(rec_->mu);
        (rec_.get()->*fed_).push_back(samples.size());
    }

private:
    std::shared_ptr<Record> rec_;
    int Record::*alive_;
    std::vector<std::size_t> Record::*fed_;
};

inline std::string server_text(signaling::ServerMsg m) {
    return signaling::write(m);
}

// What a message this PC sent about session `s` contains, for count_sent and wait_sent.
inline std::string about(const char* type, const std::string& s) {
    return std::string(R"("type":")") + type + R"(","session":")" + s + "\"";
}
// The partners of the controller entries the GUI sees, in its order.
inline std::vector<std::uint64_t> session_ids(const backend::UiShared& u) {
    std::vector<std::uint64_t> out;
    for (auto& v : u.sessions)
        out.push_back(v.id);
    return out;
}
inline std::string connect_to(std::uint64_t id) {
    return R"({"type":"connect","to":)" + std::to_string(id) + "}";
}

struct Harness {
    apptest::ScriptServer server;
    util::Runtime rt{2, 1};
    std::shared_ptr<Record> rec = std::make_shared<Record>();
    backend::SharedUi ui = std::make_shared<backend::Guarded<backend::UiShared>>();
    backend::SharedSettings settings = std::make_shared<backend::Guarded<settings::Settings>>();
    std::atomic<int> repaints{0};
    backend::CommandTx commands;
    std::future<void> done;
    // The sessions the backend holds, by session id (the test may admit a host's controller).
    std::map<std::string, std::shared_ptr<FakeSession>> sessions;
    std::mutex sessions_mu;
    std::map<std::string, std::function<void(std::vector<std::uint8_t>)>> voice_sinks;
    // What each built session was given to report itself with, and the password it answers with.
    struct SessionHooks {
        std::function<void(rtc::AuthVerdict)> verdict;
        std::function<void()> ended;
        std::string password;
    };
    std::map<std::string, SessionHooks> hooks;
    audio::FrameSink mic, loopback_chunks; // the sinks the backend gave its last engine and capture

    backend::Services services(bool register_ok = true) {
        backend::Services s;
        s.register_device = [this, register_ok]() -> asio::awaitable<Result<std::uint64_t>> {
            if (++register_calls <= register_failures || !register_ok)
                co_return std::unexpected(util::Error("HTTP status 403").context("register request failed"));
            co_return 42;
        };
        s.new_id = [this]() -> asio::awaitable<Result<std::uint64_t>> {
            if (new_id_fails) co_return util::fail("new-id request failed");
            co_return 4242;
        };
        s.heartbeat = [r = rec](std::uint64_t id) -> asio::awaitable<Result<>> {
            std::lock_guard lk(r->mu);
            r->beats.push_back(id);
            co_return Result<>{};
        };
        s.lookup_pubkey = [r = rec](std::uint64_t id) -> asio::awaitable<Result<std::optional<std::string>>> {
            {
                std::lock_guard lk(r->mu);
                r->lookups.push_back(id);
            }
            co_return std::optional<std::string>("a2V5");
        };
        s.new_host = [this](backend::HostBuild b) -> asio::awaitable<Result<backend::SessionPtr>> {
            keep_voice_sink(b.session, b.sinks.voice);
            keep_hooks(b.session, {}, b.sinks.ended, {});
            co_return make_session("host", b.session, true, [&] { rec->hosts.push_back(b); });
        };
        s.new_controller =
            [this](backend::ControllerBuild b) -> asio::awaitable<Result<backend::SessionPtr>> {
            ctrl_builds.push_back(b);
            keep_voice_sink(b.session, b.sinks.voice);
            keep_hooks(b.session, b.auth_verdict, b.ended, b.password);
            co_return make_session("ctrl", b.session, false, [] {});
        };
        s.window.wake = [r = rec] {
            std::lock_guard lk(r->mu);
            ++r->wakes;
        };
        s.window.restore = [r = rec] {
            std::lock_guard lk(r->mu);
            ++r->restores;
        };
        s.wallpaper = [r = rec](bool on) { // called under the UI lock
            std::lock_guard lk(r->mu);
            r->wallpaper.push_back(on);
        };
        s.audio.voice = [this](std::string, std::string, audio::FrameSink m) -> backend::SoundPtr {
            mic = std::move(m);
            bump(&Record::voice_started);
            return std::make_unique<FakeSound>(rec, &Record::alive_voice, &Record::voice_fed);
        };
        s.audio.playback = [this](std::string) -> backend::SoundPtr {
            bump(&Record::playback_started);
            return std::make_unique<FakeSound>(rec, &Record::alive_playback, &Record::playback_fed);
        };
        s.audio.loopback = [this](audio::FrameSink chunks) -> backend::SoundPtr {
            loopback_chunks = std::move(chunks);
            bump(&Record::loopback_started);
            return std::make_unique<FakeSound>(rec, &Record::alive_loopback, nullptr);
        };
        s.blocking = [](std::function<void()> job) { job(); };
        s.on_idle = [this] {
            if (!marker_pending) return;
            std::lock_guard lk(ui->mu);
            if (ui->value.file_offer != SETTLE_MARK) {
                marker_pending = false;
                served = true;
            }
        };
        s.ping_period = 60s;
        s.heartbeat_period = heartbeat_period;
        s.retry_pause = retry_pause;
        s.reconnect_pause = reconnect_pause;
        s.newcomer_limit = newcomer_limit;
        s.newcomer_handshake_limit = newcomer_handshake_limit;
        s.newcomer_poll = 20ms;
        s.request_limit = request_limit;
        s.offer_limit = offer_limit;
        s.request_poll = 20ms;
        return s;
    }

    void start(bool register_ok = true, std::string ws_url = {}) {
        config::Config cfg{"http://127.0.0.1:1", ws_url.empty() ? server.url() : ws_url, "uuid-test", "pk"};
        auto [tx, rx] = backend::command_channel(rt.executor());
        commands = tx;
        done = asio::co_spawn(rt.executor(),
                              backend::run(
                                  cfg, ui, settings, [this] { ++repaints; }, rx, services(register_ok)),
                              asio::use_future);
    }

    ~Harness() {
        commands = backend::CommandTx{};
        if (done.valid()) done.wait_for(10s);
        rt.shutdown();
        // The builds' sinks hold the window stand-ins, which hold the record: a cycle.
        std::lock_guard lk(rec->mu);
        rec->hosts.clear();
    }

    // ---- the GUI's side ----

    void send(backend::UiCommand c) { ASSERT_TRUE(commands.send(std::move(c))); }

    template <class F> auto read(F f) {
        std::lock_guard lk(ui->mu);
        return f(ui->value);
    }

    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }
    bool wait_ui(const std::function<bool(const backend::UiShared&)>& pred,
                 std::chrono::milliseconds t = 10s) {
        return wait([&] { return read([&](const backend::UiShared& s) { return pred(s); }); }, t);
    }
    template <class F> auto with_record(F f) {
        std::lock_guard lk(rec->mu);
        return f(*rec);
    }

    // Returns once everything queued so far, on every source, has been served: a file-consent
    // command clears a marked file_offer, and the backend is idle after that.
    static constexpr std::uint64_t SETTLE_MARK = 0x5e771e;
    void settle() {
        {
            std::lock_guard lk(ui->mu);
            ui->value.file_offer = SETTLE_MARK;
        }
        served = false;
        marker_pending = true;
        send(backend::cmd::FileConsent{false});
        ASSERT_TRUE(wait([&] { return served.load(); }));
    }
    std::atomic<bool> marker_pending{false}, served{false};

    // ---- the service's side ----

    void hello_seen(int connection = 1) {
        ASSERT_TRUE(wait([&] { return server.connections() >= connection; }));
        ASSERT_TRUE(server.wait_contains(R"("type":"hello","device_uuid":"uuid-test","role":"host")"));
    }
    void say(signaling::ServerMsg m) { server.send_text(server_text(std::move(m))); }
    std::vector<std::string> sent_texts() const {
        std::vector<std::string> out;
        for (auto& e : server.events())
            if (e.starts_with("text:")) out.push_back(e.substr(5));
        return out;
    }
    int count_sent(const std::string& needle) const {
        int n = 0;
        for (auto& t : sent_texts())
            if (t.find(needle) != std::string::npos) ++n;
        return n;
    }
    bool wait_sent(const std::string& needle, int n = 1) {
        return wait([&] { return count_sent(needle) >= n; });
    }

    // Drives a controller connection to `id` up to a live session "s-<id>".
    void live_ctrl(std::uint64_t id) {
        const std::string s = "c" + std::to_string(id);
        send(backend::cmd::Connect{id});
        ASSERT_TRUE(wait_sent(R"("type":"connect","to":)" + std::to_string(id)));
        say(signaling::ServerMsg::ConnectOk{s, id});
        say(signaling::ServerMsg::Accepted{s, {}});
        ASSERT_TRUE(wait_ui([&](const auto& u) {
            for (auto& v : u.sessions)
                if (v.id == id && v.live) return true;
            return false;
        }));
    }
    // Drives a host session for controller `from` up to live, as session `s`.
    void live_host(std::uint64_t from, const std::string& s) {
        settings_value([](settings::Settings& st) {
            st.require_approval = false;
            st.unattended_password = "pw";
        });
        say(signaling::ServerMsg::Incoming{s, from});
        ASSERT_TRUE(wait_sent(R"("type":"accept","session":")" + s + "\""));
        say(signaling::ServerMsg::Accepted{s, {}});
        ASSERT_TRUE(wait_ui([&](const auto& u) { return u.controlled_by == from; }));
    }
    void settings_value(const std::function<void(settings::Settings&)>& f) {
        std::lock_guard lk(settings->mu);
        f(settings->value);
    }
    // A message on the "voice" channel of session `id`, as the session hands it to the backend.
    void voice_from(const std::string& id, std::vector<std::uint8_t> bytes) {
        std::function<void(std::vector<std::uint8_t>)> sink;
        {
            std::lock_guard lk(sessions_mu);
            sink = voice_sinks.at(id);
        }
        sink(std::move(bytes));
    }
    std::vector<std::vector<std::uint8_t>> voice_to(const std::string& id) {
        return with_record([&](auto& r) { return r.voice[id]; });
    }
    // A round trip through the signalling stream: an `incoming` for a session nobody else uses is
    // handled after everything said before. It is shown or accepted by the policy, so a test that
    // looks at `incoming` or at the pending requests uses settle() instead.
    void ws_settle() {
        const std::string s = "sync-" + std::to_string(++syncs_);
        say(signaling::ServerMsg::Incoming{s, 0});
        ASSERT_TRUE(wait([&] {
            return read([&](const backend::UiShared& u) { return u.incoming && u.incoming->first == s; }) ||
                   count_sent(R"("type":"accept","session":")" + s + "\"") > 0;
        }));
    }
    // Once a `decline` for a session nobody uses has reached the server, every message the commands
    // before it sent has too. A request shown stays: the decline is not about it.
    void flush() {
        const std::string s = "flush-" + std::to_string(++syncs_);
        send(backend::cmd::Decline{s});
        ASSERT_TRUE(wait_sent(R"("type":"decline","session":")" + s + "\""));
    }
    // The controller of host session `s` sending `text` on "meta", through the sink the backend built.
    void host_meta(const std::string& s, std::string text) {
        std::function<void(std::string)> sink;
        with_record([&](Record& r) {
            for (auto& b : r.hosts)
                if (b.session == s) sink = b.sinks.meta;
        });
        ASSERT_TRUE(sink) << "no host session " << s;
        sink(std::move(text));
    }
    SessionHooks hooks_of(const std::string& id) {
        std::lock_guard lk(sessions_mu);
        auto it = hooks.find(id);
        return it == hooks.end() ? SessionHooks{} : it->second;
    }
    std::shared_ptr<FakeSession> session(const std::string& id) {
        std::lock_guard lk(sessions_mu);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }

    bool new_id_fails = false;
    std::atomic<int> register_failures{0}; // the first calls that fail
    std::atomic<int> register_calls{0};
    std::chrono::milliseconds heartbeat_period = 60s;
    std::chrono::milliseconds retry_pause = 300ms;
    std::chrono::milliseconds reconnect_pause = 300ms;
    std::chrono::milliseconds newcomer_limit = 60s;
    std::chrono::milliseconds newcomer_handshake_limit = 60s;
    std::chrono::milliseconds request_limit = 60s;
    std::chrono::milliseconds offer_limit = 60s;
    std::vector<backend::ControllerBuild> ctrl_builds; // touched on the backend's task only

private:
    int syncs_ = 0;
    Result<backend::SessionPtr> make_session(const char* role, const std::string& id, bool host,
                                             const std::function<void()>& also) {
        {
            std::lock_guard lk(rec->mu);
            if (rec->fail_builds)
                return std::unexpected(
                    util::Error("peer connection refused").context("cannot build the session"));
            rec->built.push_back(std::string(role) + ":" + id);
            also();
        }
        auto s = std::make_shared<FakeSession>(rec, id, host);
        std::lock_guard lk(sessions_mu);
        sessions[id] = s;
        return s;
    }
    void keep_voice_sink(const std::string& id, std::function<void(std::vector<std::uint8_t>)> sink) {
        std::lock_guard lk(sessions_mu);
        voice_sinks[id] = std::move(sink);
    }
    void keep_hooks(const std::string& id, std::function<void(rtc::AuthVerdict)> verdict,
                    std::function<void()> ended, std::string password) {
        std::lock_guard lk(sessions_mu);
        hooks[id] = SessionHooks{std::move(verdict), std::move(ended), std::move(password)};
    }
    void bump(int Record::*field) {
        std::lock_guard lk(rec->mu);
        ++(rec.get()->*field);
    }
};

} // namespace backendtest
