// A real `quillmaren host` against peers that do not play by the rules: the test itself speaks the
// signalling protocol through our rendezvous server as a registered device that knows the host's ID.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rtc/auth.hpp"
#include "rtc/builder.hpp"
#include "support/db_query.hpp"
#include "support/e2e.hpp"
#include "support/host_driver.hpp"
#include "support/picture_flood.hpp"
#include "support/rendezvous.hpp"
#include "support/sdp_text.hpp"
#include "support/session_driver.hpp"
#include "support/stun_responder.hpp"
#include "support/ws_client.hpp"
#include "support/x11.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/peer_connection.hpp"

#include <X11/Xlib.h> // last: its macros would meet the names above

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// An answer a careless or hostile peer could write for `offer`: every line answered, but the m-sections
// in the other order (data channels first, video second).
std::string reordered_answer(const std::string& offer) {
    std::vector<std::vector<std::string>> secs(1);
    for (auto l : qlm_test::sdp_lines(offer)) {
        if (l == "a=sendonly") l = "a=recvonly";
        if (l == "a=setup:actpass") l = "a=setup:active";
        if (l == "a=bundle-only") continue;
        if (l.starts_with("m=application 0 ")) l = "m=application 9 " + l.substr(16);
        if (l.starts_with("m=")) secs.emplace_back();
        secs.back().push_back(l);
    }
    std::string out;
    std::vector<std::size_t> order{0};
    for (std::size_t i = secs.size(); i-- > 1;)
        order.push_back(i);
    for (auto i : order)
        for (const auto& l : secs[i])
            out += l + "\r\n";
    return out;
}

// An answer that fits `offer` line for line, from a peer that will never be there for its handshake:
// it gives no candidate, so the host's checks and its DTLS never get anywhere.
std::string unreachable_answer(const std::string& offer) {
    std::string out;
    for (auto l : qlm_test::sdp_lines(offer)) {
        if (l == "a=sendonly") l = "a=recvonly";
        if (l == "a=setup:actpass") l = "a=setup:active";
        if (l.starts_with("a=candidate:") || l == "a=end-of-candidates") continue;
        out += l + "\r\n";
    }
    return out;
}

// `n` channels of the test's own on `pc`, every other one of a label the peer knows; `closed` counts
// those the peer closed.
std::vector<std::shared_ptr<webrtc::DataChannel>> open_channels(webrtc::PeerConnection& pc, int n,
                                                                std::shared_ptr<std::atomic<int>> closed) {
    std::vector<std::shared_ptr<webrtc::DataChannel>> opened;
    for (int i = 0; i < n; ++i) {
        auto ch = pc.create_data_channel(i % 2 ? "chat" : "extra-" + std::to_string(i));
        EXPECT_TRUE(ch) << i;
        if (!ch) break;
        (*ch)->on_close([closed] { ++*closed; });
        opened.push_back(std::move(*ch));
    }
    return opened;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qlm-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure())
            fs::remove_all(root_, ec);
        else
            std::cerr << "scratch kept at " << root_ << "\n";
    }
    std::string logs() const {
        std::string all;
        for (const auto& e : fs::directory_iterator(root_))
            if (e.path().extension() == ".log")
                all += "\n--- " + e.path().filename().string() + ":\n" + e2e::read_all(e.path());
        return all;
    }

    // A registered device of the test's own, online on the server.
    struct Device {
        std::uint64_t id = 0;
        std::unique_ptr<rvtest::WsClient> ws;
    };
    Device online(const testsupport::Rendezvous& server, const std::string& uuid) {
        Device d{rvtest::register_device(server.port(), uuid),
                 std::make_unique<rvtest::WsClient>(server.port())};
        json w = d.ws->hello(uuid, "controller");
        EXPECT_EQ(w.value("type", ""), "welcome") << w;
        return d;
    }
    // The next message of `type`, skipping others; null after `limit`.
    static json next_of(rvtest::WsClient& ws, const std::string& type, std::chrono::seconds limit = 30s) {
        for (auto end = Clock::now() + limit; Clock::now() < end;) {
            json m = ws.recv_json(1s);
            if (m.is_object() && m.value("type", "") == type) return m;
        }
        return nullptr;
    }
    // Asks the host for a session and returns it with the host's offer.
    static std::pair<std::string, json> session_with_offer(Device& d, const std::string& host_id) {
        d.ws->send(json{{"type", "connect"}, {"to", std::stoull(host_id)}}.dump());
        json acc = next_of(*d.ws, "accepted");
        if (acc.is_null()) return {};
        for (auto end = Clock::now() + 30s; Clock::now() < end;) {
            json s = next_of(*d.ws, "signal", 5s);
            if (s.is_object() && s["data"].value("kind", "") == "sdp")
                return {acc.value("session", ""), s["data"]};
        }
        return {};
    }

    // What a terminal host on `display` runs with: its PC below host-pc, every request accepted.
    std::map<std::string, std::string> host_env(const testsupport::Rendezvous& server,
                                                const std::string& display) const {
        auto env = e2e::pc_env(root_ / "host-pc", server, display);
        env["QLM_AUTO_ACCEPT"] = "1";
        return env;
    }
    // `quillmaren host` with `env`, its log in host.log; `id` is the ID it came online with, empty when it
    // did not within a minute.
    std::unique_ptr<e2e::Process> start_host(const std::map<std::string, std::string>& env, std::string& id) {
        auto host = std::make_unique<e2e::Process>(
            std::vector<std::string>{std::string(QLM_BINARY_DIR) + "/quillmaren", "host"}, env, host_log());
        id = e2e::wait_for_id(host_log(), *host, 60s);
        return host;
    }
    fs::path host_log() const { return root_ / "host.log"; }

    // A `connect` viewer of `host` on `display`, its log in <name>.log.
    std::unique_ptr<e2e::Process> viewer_of(std::uint64_t host, const testsupport::Rendezvous& server,
                                            const std::string& display,
                                            std::map<std::string, std::string> extra = {}) {
        auto env = e2e::pc_env(root_ / "viewer-pc", server, display);
        for (auto& [k, v] : extra)
            env[k] = v;
        return std::make_unique<e2e::Process>(
            std::vector<std::string>{std::string(QLM_BINARY_DIR) + "/quillmaren", "connect",
                                     std::to_string(host)},
            env, root_ / "viewer.log");
    }

    // Such a host on a screen of its own, online on a server of its own, and a screen for its controllers.
    struct Siege {
        Siege(const Hostile& t, bool gui_host, std::string name)
            : tag(std::move(name)), log(t.root_ / (tag + "-host.log")) {
            if (!host_screen.client() || !viewer_screen.client()) return;
            host = t.unattended_host(gui_host, tag, server, host_screen.display_name());
            id = e2e::wait_for_online(log, host.get(), 60s);
        }
        testsupport::Rendezvous server;
        testx::Xvfb host_screen{320, 240};
        testx::Xvfb viewer_screen{1600, 1000};
        std::string tag;
        fs::path log;
        std::unique_ptr<e2e::Process> host;
        std::string id; // empty: the host did not come on line
    };

    // A host every stranger can reach: the terminal host, which asks for a password, or the desktop GUI,
    // each accepting every request; its log in <tag>-host.log.
    std::unique_ptr<e2e::Process> unattended_host(bool gui_host, const std::string& tag,
                                                  const testsupport::Rendezvous& server,
                                                  const std::string& display) const {
        auto env = e2e::pc_env(root_ / (tag + "-host-pc"), server, display);
        env["QLM_AUTO_ACCEPT"] = "1";
        env["QLM_GUI_AUTOACCEPT"] = "1";
        env["QLM_NO_UPDATE_CHECK"] = "1";
        if (!gui_host) env["QLM_PASSWORD"] = "open sesame";
        const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
        return std::make_unique<e2e::Process>(gui_host ? std::vector<std::string>{bin}
                                                       : std::vector<std::string>{bin, "host"},
                                              env, root_ / (tag + "-host.log"));
    }
    // Three genuine controllers of `id`, one after another, each giving the password: how many got a
    // picture. Each is stopped once the next has had its chance; the last is left in `last`.
    int genuine_pictures(const std::string& tag, const std::string& id, const testsupport::Rendezvous& server,
                         const std::string& display, std::unique_ptr<e2e::Process>& last) {
        int pictures = 0;
        for (int i = 0; i < 3; ++i) {
            const std::string name = tag + "-genuine-" + std::to_string(i);
            auto env = e2e::pc_env(root_ / name, server, display);
            env["QLM_PASSWORD"] = "open sesame";
            env["QLM_FRAME_OUT"] = (root_ / (name + ".png")).string();
            auto genuine = std::make_unique<e2e::Process>(
                std::vector<std::string>{std::string(QLM_BINARY_DIR) + "/quillmaren", "connect", id}, env,
                root_ / (name + ".log"));
            if (e2e::wait_for_text(root_ / (name + ".log"), "first frame", 90s, genuine.get())) ++pictures;
            if (last) last->stop();
            last = std::move(genuine);
        }
        return pictures;
    }

    fs::path root_;
};

// The channel of one label that a host announces to a session driver, kept for the test to speak on.
class ChannelOf {
public:
    explicit ChannelOf(std::string label) : label_(std::move(label)) {}
    e2e::SessionDriver::ChannelSeen watcher() {
        return [this](const std::shared_ptr<webrtc::DataChannel>& ch) {
            std::lock_guard lk(mu_);
            if (ch->label() == label_) ch_ = ch;
        };
    }
    std::shared_ptr<webrtc::DataChannel> get() {
        std::lock_guard lk(mu_);
        return ch_;
    }

private:
    std::string label_;
    std::mutex mu_;
    std::shared_ptr<webrtc::DataChannel> ch_;
};

// Sends `message` once the channel's queue has room: the stack would hold all of it otherwise.
bool send_paced(webrtc::DataChannel& ch, const std::string& message) {
    for (auto end = Clock::now() + 60s; ch.buffered_amount() > (4u << 20);) {
        if (Clock::now() >= end || !ch.is_open()) return false;
        std::this_thread::sleep_for(1ms);
    }
    return static_cast<bool>(ch.send_binary(message));
}

TEST_F(Hostile, AnAnswerWithItsMLinesReorderedIsRefusedAndTheHostServesTheNextRequest) {
    testsupport::Rendezvous server;
    testx::Xvfb screen(320, 240);
    ASSERT_NE(screen.client(), nullptr);
    std::string id;
    const auto host = start_host(host_env(server, screen.display_name()), id);
    ASSERT_FALSE(id.empty()) << logs();

    Device peer = online(server, "hostile-peer");
    auto [sid, offer] = session_with_offer(peer, id);
    ASSERT_FALSE(sid.empty()) << "no offer from the host" << logs();
    const std::string answer = reordered_answer(offer["desc"].value("sdp", ""));
    peer.ws->send(json{{"type", "signal"},
                       {"session", sid},
                       {"data", {{"kind", "sdp"}, {"desc", {{"type", "answer"}, {"sdp", answer}}}}}}
                      .dump());
    EXPECT_TRUE(e2e::wait_for_text(host_log(), "refused: the peer's answer does not fit", 30s, host.get()))
        << logs();
    ASSERT_TRUE(host->running()) << "one answer ended the host" << logs();
    // The peer is told at once, not left to wait for a session that will never come.
    const json gone = next_of(*peer.ws, "peer-gone", 15s);
    EXPECT_EQ(gone.is_object() ? gone.value("session", "") : "", sid) << logs();

    // Still a host: the next request is accepted and offered a session of its own.
    auto [sid2, offer2] = session_with_offer(peer, id);
    EXPECT_FALSE(sid2.empty()) << logs();
    EXPECT_NE(sid2, sid);
    EXPECT_TRUE(host->running()) << logs();
    host->stop();
}

// A session the host ends by itself is ended for its controller too: an answer that names no certificate
// is refused at once, and a controller that pairs and never begins its DTLS is let go soon after, also as
// the host's only session. Each hears of it from the service (peer-gone) well before any bound of its own.
TEST_F(Hostile, AHostThatRefusesAnAnswerOrLetsAStalledHandshakeGoTellsItsController) {
    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    for (const bool gui_host : {false, true}) {
        SCOPED_TRACE(gui_host ? "the desktop GUI as host" : "the terminal host");
        testsupport::Rendezvous server;
        testx::Xvfb screen(320, 240);
        ASSERT_NE(screen.client(), nullptr);
        auto env = host_env(server, screen.display_name());
        env["QLM_GUI_AUTOACCEPT"] = "1";
        env["QLM_NO_UPDATE_CHECK"] = "1";
        const fs::path log = root_ / (gui_host ? "gui-host.log" : "terminal-host.log");
        e2e::Process host(gui_host ? std::vector<std::string>{bin} : std::vector<std::string>{bin, "host"},
                          env, log);
        const std::string id = e2e::wait_for_online(log, &host, 60s);
        ASSERT_FALSE(id.empty()) << logs();
        Device peer = online(server, "refused-peer");

        // An answer without a fingerprint line.
        auto [sid, offer] = session_with_offer(peer, id);
        ASSERT_FALSE(sid.empty()) << logs();
        std::string answer;
        for (const auto& l : qlm_test::sdp_lines(unreachable_answer(offer["desc"].value("sdp", ""))))
            if (!l.starts_with("a=fingerprint:")) answer += l + "\r\n";
        peer.ws->send(json{{"type", "signal"},
                           {"session", sid},
                           {"data", {{"kind", "sdp"}, {"desc", {{"type", "answer"}, {"sdp", answer}}}}}}
                          .dump());
        json gone = next_of(*peer.ws, "peer-gone", 15s);
        EXPECT_EQ(gone.is_object() ? gone.value("session", "") : "", sid)
            << "not told of the refusal" << logs();
        EXPECT_NE(e2e::read_all(log).find("carries no DTLS fingerprint"), std::string::npos) << logs();

        // A controller whose ICE pairs with the host and which then never begins its DTLS.
        e2e::StunResponder responder("127.0.0.7", "the-stalled-one's-password");
        ASSERT_TRUE(responder.ok());
        auto [sid2, offer2] = session_with_offer(peer, id);
        ASSERT_FALSE(sid2.empty()) << logs();
        std::string paired_answer;
        for (auto l : qlm_test::sdp_lines(unreachable_answer(offer2["desc"].value("sdp", "")))) {
            if (l.starts_with("a=ice-ufrag:")) l = "a=ice-ufrag:stal";
            if (l.starts_with("a=ice-pwd:")) l = "a=ice-pwd:the-stalled-one's-password";
            paired_answer += l + "\r\n";
        }
        peer.ws->send(
            json{{"type", "signal"},
                 {"session", sid2},
                 {"data", {{"kind", "sdp"}, {"desc", {{"type", "answer"}, {"sdp", paired_answer}}}}}}
                .dump());
        peer.ws->send(json{
            {"type", "signal"},
            {"session", sid2},
            {"data",
             {{"kind", "candidate"},
              {"candidate", {{"candidate", responder.candidate()}, {"sdpMLineIndex", 0}, {"sdpMid", ""}}}}}}
                          .dump());
        gone = next_of(*peer.ws, "peer-gone", 15s);
        EXPECT_EQ(gone.is_object() ? gone.value("session", "") : "", sid2)
            << "a stalled session stayed the host's" << logs();
        EXPECT_GE(responder.checkers(), 1u) << "the host never paired with it" << logs();
        EXPECT_NE(e2e::read_all(log).find("session " + sid2 + " did not finish its handshake in time"),
                  std::string::npos)
            << logs();
        EXPECT_TRUE(host.running()) << logs();
        host.stop();
    }
}

TEST_F(Hostile, ANewcomerWaitsBesideTheLiveSessionUntilItHasGivenThePasswordAndThenReplacesIt) {
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(320, 240);
    testx::Xvfb viewer_screen(1600, 1000);
    ASSERT_NE(host_screen.client(), nullptr);
    ASSERT_NE(viewer_screen.client(), nullptr);
    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    auto env = host_env(server, host_screen.display_name());
    env["QLM_PASSWORD"] = "open sesame";
    env["QLM_LOG"] = "warn,quillmaren=info,quillmaren::rtc=debug";
    std::string id;
    const auto host = start_host(env, id);
    ASSERT_FALSE(id.empty()) << logs();

    auto controller = [&](const char* name) {
        auto env = e2e::pc_env(root_ / name, server, viewer_screen.display_name());
        env["QLM_PASSWORD"] = "open sesame";
        env["QLM_FRAME_OUT"] = (root_ / (std::string(name) + ".png")).string();
        return std::make_unique<e2e::Process>(std::vector<std::string>{bin, "connect", id}, env,
                                              root_ / (std::string(name) + ".log"));
    };
    auto first = controller("first");
    ASSERT_TRUE(e2e::wait_for_text(root_ / "first.log", "first frame", 60s, first.get())) << logs();

    // A stranger who knows the ID asks, gets its offer, and proves nothing: the live session stays.
    Device stranger = online(server, "stranger");
    auto [sid, offer] = session_with_offer(stranger, id);
    ASSERT_FALSE(sid.empty()) << logs();
    stranger.ws->send(json{{"type", "bye"}, {"session", sid}}.dump());
    ASSERT_TRUE(e2e::wait_for_text(
        host_log(), "the newcomer of session " + sid + " left before it was admitted", 30s, host.get()))
        << logs();
    const std::string text = e2e::read_all(host_log());
    EXPECT_EQ(text.substr(0, text.find("the newcomer of")).find("peer connection state: Closed"),
              std::string::npos)
        << "the live session was closed for a newcomer" << logs();
    EXPECT_TRUE(first->running()) << logs();

    // A controller that gives the password takes over; the first one is told, and its session ends with a
    // message (its window stays, showing the last picture, until its user closes it).
    auto second = controller("second");
    EXPECT_TRUE(e2e::wait_for_text(root_ / "second.log", "first frame", 60s, second.get())) << logs();
    EXPECT_TRUE(e2e::wait_for_text(root_ / "first.log", "remote peer disconnected", 30s, first.get()))
        << logs();
    EXPECT_NE(e2e::read_all(host_log()).find("replaced by session"), std::string::npos) << logs();
    second->stop();
    host->stop();
}

TEST_F(Hostile, AHostRemovesItsStalePartialFilesAtStartAndEndsThroughItsCloseOnSigterm) {
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(320, 240);
    testx::Xvfb viewer_screen(1600, 1000);
    ASSERT_NE(host_screen.client(), nullptr);
    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    auto env = host_env(server, host_screen.display_name());
    // What a host killed in the middle of a receive leaves, one that a live transfer elsewhere still holds,
    // and a file of the user's.
    const fs::path received = fs::path(env["HOME"]) / "Downloads" / "Quillmaren";
    fs::create_directories(received);
    for (const char* name : {".qlm-partial-00000000000000aa", ".qlm-partial-00000000000000bb", "mine.txt"})
        std::ofstream(received / name) << "part";
    const int held = ::open((received / ".qlm-partial-00000000000000bb").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    std::string id;
    const auto host = start_host(env, id);
    ASSERT_FALSE(id.empty()) << logs();
    EXPECT_FALSE(fs::exists(received / ".qlm-partial-00000000000000aa"));
    EXPECT_TRUE(fs::exists(received / ".qlm-partial-00000000000000bb")) << "a held partial file is not stale";
    EXPECT_TRUE(fs::exists(received / "mine.txt"));
    ::close(held);

    auto ctl_env = e2e::pc_env(root_ / "ctl-pc", server, viewer_screen.display_name());
    ctl_env["QLM_FRAME_OUT"] = (root_ / "frame.png").string();
    e2e::Process controller({bin, "connect", id}, ctl_env, root_ / "controller.log");
    ASSERT_TRUE(e2e::wait_for_text(root_ / "controller.log", "first frame", 60s, &controller)) << logs();

    ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
    EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << logs();
    EXPECT_NE(e2e::read_all(host_log()).find("terminated: closing"), std::string::npos) << logs();
    EXPECT_TRUE(e2e::wait_for_text(root_ / "controller.log", "remote peer disconnected", 30s, &controller))
        << "the controller was told" << logs();
    controller.stop();
}

// A controller that sends clipboard pieces and never the last one: past the cap the host lets the partial
// text go with one warning, holds no more memory than before, and the session goes on.
TEST_F(Hostile, ClipboardPiecesWithoutEndCostTheHostNoMemoryAndTheSessionGoesOn) {
    testsupport::Rendezvous server;
    testx::Xvfb screen(320, 240);
    ASSERT_NE(screen.client(), nullptr);
    auto env = host_env(server, screen.display_name());
    // Freed memory is given back at once, so the resident size shows what the host still holds.
    env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=1";
    std::string id;
    const auto host = start_host(env, id);
    ASSERT_FALSE(id.empty()) << logs();

    e2e::SessionDriver driver(server, (root_ / "controller").string());
    ChannelOf clip("clipboard");
    ASSERT_EQ(driver.open(std::stoull(id), clip.watcher()), "") << logs();
    ASSERT_TRUE(e2e::wait_for_text(host_log(), "clipboard sync active", 30s, host.get())) << logs();
    const std::shared_ptr<webrtc::DataChannel> ch = clip.get();
    ASSERT_TRUE(ch && ch->is_open());

    const long before = e2e::process_counts(host->pid()).value_or(e2e::ProcessCounts{}).rss_kb;
    // Twice the cap in pieces of the largest message, every one "more to come".
    const std::string piece = std::string("\xff\x00", 2) + std::string(webrtc::MAX_MESSAGE_SIZE - 2, 'p');
    const std::size_t pieces = 2 * (64u << 20) / (piece.size() - 2) + 1;
    for (std::size_t i = 0; i < pieces; ++i)
        ASSERT_TRUE(send_paced(*ch, piece)) << "piece " << i << logs();
    // The channel is ordered: once this text is on the host's clipboard, every piece has been handled.
    const std::string marker = "after the pieces " + id;
    ASSERT_TRUE(send_paced(*ch, marker));
    bool arrived = false;
    for (auto end = Clock::now() + 60s; !arrived && Clock::now() < end && host->running();) {
        arrived = e2e::read_clipboard(screen.display_name(), root_ / "pasted.txt") == marker;
        if (!arrived) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(arrived) << "the session stopped working" << logs();
    const long after = e2e::process_counts(host->pid()).value_or(e2e::ProcessCounts{}).rss_kb;
    std::cout << "host resident before the pieces " << before / 1024 << " MiB, after " << after / 1024
              << " MiB\n";
    EXPECT_LT(after - before, 48 * 1024) << "the host holds what it was sent";
    const std::string text = e2e::read_all(host_log());
    const auto warned = text.find("clipboard text over 64 MiB dropped");
    EXPECT_NE(warned, std::string::npos) << logs();
    EXPECT_EQ(text.find("clipboard text over 64 MiB dropped", warned + 1), std::string::npos)
        << "one warning";
    EXPECT_TRUE(host->running()) << logs();
    driver.end();
    host->stop();
}

// A controller past its handshake opens 500 channels of its own: the host, which takes none from its
// peer, closes each at once. (The stack keeps a thread for each channel it ever opened: the threads
// are shown, not held to a bound.)
TEST_F(Hostile, ChannelsTheControllerOpensAreClosedByTheHostAtOnce) {
    testsupport::Rendezvous server;
    testx::Xvfb screen(320, 240);
    ASSERT_NE(screen.client(), nullptr);
    std::string id;
    const auto host = start_host(host_env(server, screen.display_name()), id);
    ASSERT_FALSE(id.empty()) << logs();

    e2e::SessionDriver driver(server, (root_ / "controller").string());
    ASSERT_EQ(driver.open(std::stoull(id)), "") << logs();
    auto pc = driver.connection();
    ASSERT_TRUE(pc);
    const auto threads = [&] {
        return e2e::process_counts(host->pid()).value_or(e2e::ProcessCounts{}).threads;
    };
    const int before = threads();
    constexpr int CHANNELS = 500;
    auto closed = std::make_shared<std::atomic<int>>(0);
    const auto opened = open_channels(*pc, CHANNELS, closed);
    int most = before;
    for (auto end = Clock::now() + 120s;
         closed->load() < CHANNELS && Clock::now() < end && host->running();) {
        most = std::max(most, threads());
        std::this_thread::sleep_for(50ms);
    }
    const int after = threads();
    std::cout << "host threads before " << CHANNELS << " channels of the controller " << before << ", most "
              << most << ", after " << after << "; " << closed->load() << " closed by the host\n";
    EXPECT_EQ(closed->load(), CHANNELS) << "the host kept channels it has no use for" << logs();
    EXPECT_TRUE(host->running()) << logs();
    driver.end();
    host->stop();
}

// A real desktop GUI as host and an admitted controller that chats as fast as its channel goes: every
// line wakes the main window, and that costs the GUI no thread and the host's display no connection.
TEST_F(Hostile, AChatFloodCostsTheGuiHostNoThreadsAndTheDisplayNoConnections) {
    testsupport::Rendezvous server;
    testx::Xvfb screen(1024, 768);
    ASSERT_NE(screen.client(), nullptr);
    auto env = e2e::pc_env(root_ / "host-pc", server, screen.display_name());
    env["QLM_GUI_AUTOACCEPT"] = "1";
    env["QLM_NO_UPDATE_CHECK"] = "1";
    const fs::path chat_out = root_ / "chat.txt";
    env["QLM_CHAT_RECV_OUT"] = chat_out.string();
    const fs::path gui_log = root_ / "gui.log";
    e2e::Process gui({std::string(QLM_BINARY_DIR) + "/quillmaren"}, env, gui_log);
    const std::string id = e2e::wait_for_online(gui_log, &gui, 60s);
    ASSERT_FALSE(id.empty()) << "the GUI did not come on line" << logs();

    e2e::SessionDriver driver(server, (root_ / "controller").string());
    ChannelOf chat("chat");
    ASSERT_EQ(driver.open(std::stoull(id), chat.watcher()), "") << logs();
    const std::shared_ptr<webrtc::DataChannel> ch = chat.get();
    ASSERT_TRUE(ch && ch->is_open());
    const auto line = [](const std::string& text) { return json{{"text", text}}.dump(); };
    // Lines before the host has admitted the session are dropped; the first one it keeps opens the flood.
    bool admitted = false;
    for (auto end = Clock::now() + 30s; !admitted && Clock::now() < end && gui.running();) {
        ASSERT_TRUE(send_paced(*ch, line("hello")));
        admitted = e2e::wait_for_text(chat_out, "hello", 500ms);
    }
    ASSERT_TRUE(admitted) << logs();

    const int before = e2e::process_counts(gui.pid()).value_or(e2e::ProcessCounts{}).threads;
    constexpr int LINES = 5000;
    for (int i = 0; i < LINES; ++i)
        ASSERT_TRUE(send_paced(*ch, line("w"))) << "line " << i << logs();
    const std::string marker = "last line " + id;
    ASSERT_TRUE(send_paced(*ch, line(marker)));
    // Watched while the GUI works through the lines: the threads, and whether the display takes one
    // more client.
    int most = before, refused = 0, tries = 0;
    for (auto end = Clock::now() + 120s; Clock::now() < end && gui.running();) {
        most = std::max(most, e2e::process_counts(gui.pid()).value_or(e2e::ProcessCounts{}).threads);
        Display* d = XOpenDisplay(screen.display_name().c_str());
        ++tries;
        if (d)
            XCloseDisplay(d);
        else
            ++refused;
        if (e2e::read_all(chat_out).find(marker) != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(e2e::read_all(chat_out).find(marker), std::string::npos)
        << "the lines did not all arrive" << logs();
    std::cout << "GUI threads before the chat " << before << ", most during it " << most << "; " << refused
              << " of " << tries << " new X clients refused\n";
    EXPECT_LE(most, before + 8) << "a chat line cost a thread";
    EXPECT_EQ(refused, 0) << "the display ran out of connections";
    Display* after = XOpenDisplay(screen.display_name().c_str());
    EXPECT_NE(after, nullptr);
    if (after) XCloseDisplay(after);
    EXPECT_TRUE(gui.running()) << logs();
    driver.end();
    gui.stop();
}

// Answers the window manager's pings to one window from a connection of its own, as a manager sees a
// program: the slowest answer, and whether one never came within `limit`.
class Pinger {
public:
    Pinger(const std::string& display, unsigned long window, std::chrono::seconds limit)
        : d_(XOpenDisplay(display.c_str())), window_(window), limit_(limit) {
        if (d_) {
            XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
            thread_ = std::thread([this] { run(); });
        }
    }
    ~Pinger() {
        stop();
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::chrono::milliseconds slowest() const { return std::chrono::milliseconds(slowest_ms_.load()); }
    int answered() const { return answered_.load(); }
    bool unanswered() const { return unanswered_.load(); }

private:
    void run() {
        const Atom protocols = XInternAtom(d_, "WM_PROTOCOLS", False);
        const Atom ping = XInternAtom(d_, "_NET_WM_PING", False);
        for (long stamp = 1; !done_ && !unanswered_; ++stamp) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = window_;
            ev.xclient.message_type = protocols;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(ping);
            ev.xclient.data.l[1] = stamp;
            ev.xclient.data.l[2] = static_cast<long>(window_);
            XSendEvent(d_, window_, False, NoEventMask, &ev);
            XFlush(d_);
            const auto sent = Clock::now();
            bool back = false;
            while (!back && Clock::now() - sent < limit_) {
                while (!back && XPending(d_) > 0) {
                    XEvent in;
                    XNextEvent(d_, &in);
                    back = in.type == ClientMessage && in.xclient.message_type == protocols &&
                           in.xclient.data.l[0] == static_cast<long>(ping) && in.xclient.data.l[1] == stamp;
                }
                if (!back) std::this_thread::sleep_for(2ms);
            }
            if (!back) {
                unanswered_ = true;
                break;
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
            slowest_ms_ = std::max<long long>(slowest_ms_.load(), took.count());
            ++answered_;
            std::this_thread::sleep_for(200ms); // a manager pings now and then, not in a loop
        }
    }

    Display* d_;
    unsigned long window_;
    std::chrono::seconds limit_;
    std::atomic<bool> done_{false}, unanswered_{false};
    std::atomic<long long> slowest_ms_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// A controller that floods the chat of a desktop GUI host with the largest lines for 20 s: the GUI keeps
// answering its window manager's pings, during the flood and after, and holds no more than a bounded
// history of them.
TEST_F(Hostile, AChatFloodLeavesTheGuiHostAnsweringAndItsMemoryBounded) {
    testsupport::RendezvousOptions opts;
    opts.db = (root_ / "rendezvous.db").string();
    testsupport::Rendezvous server(opts);
    testx::Xvfb screen(1600, 1000);
    ASSERT_NE(screen.client(), nullptr);
    auto env = e2e::pc_env(root_ / "host-pc", server, screen.display_name());
    env["QLM_GUI_AUTOACCEPT"] = "1";
    env["QLM_NO_UPDATE_CHECK"] = "1";
    // What the GUI still holds is its heap in use; its resident size also counts what the allocator
    // keeps after the frees, which grows with the lines that went by.
    const fs::path heap = root_ / "heap";
    e2e::add_heap_probe(env, heap);
    e2e::Process gui({std::string(QLM_BINARY_DIR) + "/quillmaren"}, env, root_ / "gui.log");
    std::uint64_t id = 0;
    for (auto end = Clock::now() + 60s; id == 0 && Clock::now() < end && gui.running();
         std::this_thread::sleep_for(100ms)) {
        const auto n = qlm_test::db_number(root_ / "rendezvous.db", "SELECT id FROM devices LIMIT 1");
        if (n > 0) id = static_cast<std::uint64_t>(n);
    }
    ASSERT_NE(id, 0u) << "the GUI did not register" << logs();
    unsigned long window = 0;
    for (auto end = Clock::now() + 60s; window == 0 && Clock::now() < end; std::this_thread::sleep_for(100ms))
        window = e2e::find_window(screen.client(), "Quillmaren  1.0.78");
    ASSERT_NE(window, 0u) << logs();

    // A session as a controller has it, with the chat channel in the test's hand. The GUI may register
    // before its signalling connection is up: a refused request is asked again.
    e2e::SessionDriver driver(server, (root_ / "controller").string());
    std::mutex mu;
    std::shared_ptr<webrtc::DataChannel> chat;
    std::string failure = "not tried";
    for (auto end = Clock::now() + 60s; !failure.empty() && Clock::now() < end && gui.running();)
        failure = driver.open(id, [&](const std::shared_ptr<webrtc::DataChannel>& ch) {
            std::lock_guard lk(mu);
            if (ch->label() == "chat") chat = ch;
        });
    ASSERT_EQ(failure, "") << logs();
    std::shared_ptr<webrtc::DataChannel> ch;
    for (auto end = Clock::now() + 30s; !(ch && ch->is_open()) && Clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
        std::lock_guard lk(mu);
        ch = chat;
    }
    ASSERT_TRUE(ch && ch->is_open()) << logs();
    // One line first: the chat opens on it and its panel is drawn from then on.
    ASSERT_TRUE(send_paced(*ch, json{{"text", "hello"}}.dump()));
    Pinger pinger(screen.display_name(), window, 20s);
    ASSERT_TRUE(pinger.ok());
    for (auto end = Clock::now() + 30s; pinger.answered() < 3 && !pinger.unanswered() && Clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(pinger.answered(), 3) << "no answer before the flood" << logs();
    const auto rss = [&] { return e2e::process_counts(gui.pid()).value_or(e2e::ProcessCounts{}).rss_kb; };
    const long rss_before = rss();
    const std::optional<long> before = e2e::heap_kb(heap);
    ASSERT_TRUE(before) << "the heap probe reported nothing" << logs();

    long most = *before, rss_most = rss_before;
    const auto sample = [&] {
        most = std::max(most, e2e::heap_kb(heap).value_or(0));
        rss_most = std::max(rss_most, rss());
    };
    std::size_t lines = 0;
    const std::string filler(3990, 'w');
    for (auto end = Clock::now() + 20s; Clock::now() < end && !pinger.unanswered(); ++lines) {
        ASSERT_TRUE(send_paced(*ch, json{{"text", std::to_string(lines) + " " + filler}}.dump()))
            << "line " << lines << logs();
        if (lines % 200 == 0) sample();
    }
    // After the flood: a few more pings, each answered.
    const int during = pinger.answered();
    const auto slowest_during = pinger.slowest();
    for (auto end = Clock::now() + 60s;
         pinger.answered() < during + 10 && !pinger.unanswered() && Clock::now() < end && gui.running();) {
        std::this_thread::sleep_for(100ms);
        sample();
    }
    pinger.stop();
    sample();
    const long after = e2e::heap_kb(heap).value_or(0);
    std::cout << lines << " lines of 4,000 bytes in 20 s; GUI heap in use before " << *before / 1024
              << " MiB, most " << most / 1024 << " MiB, after " << after / 1024 << " MiB (resident "
              << rss_before / 1024 << " -> most " << rss_most / 1024 << " MiB); slowest ping answer "
              << slowest_during.count() << " ms during, " << pinger.slowest().count() << " ms in all\n";
    EXPECT_FALSE(pinger.unanswered()) << "a ping went unanswered for 20 s" << logs();
    EXPECT_GE(pinger.answered(), during + 10) << logs();
    EXPECT_LT(most - *before, 64 * 1024) << "the GUI holds what it was sent";
    EXPECT_TRUE(gui.running()) << logs();
    driver.end();
    gui.stop();
}

// Strangers who know the host's ID ask one after another (every 0.5 to 2 s), answer its offer and then
// never turn up for the handshake. Each genuine controller that asks meanwhile still gets its picture,
// from the terminal host and from the desktop GUI as host, and a stranger whose place is taken back is
// told.
class Stallers {
public:
    Stallers(const testsupport::Rendezvous& server, std::string host_id) : host_id_(std::move(host_id)) {
        for (int i = 0; i < 6; ++i) {
            const std::string uuid = "staller-" + std::to_string(i);
            rvtest::register_device(server.port(), uuid, 10 + i);
            auto ws = std::make_unique<rvtest::WsClient>(server.port());
            ws->hello(uuid, "controller");
            devices_.push_back(std::move(ws));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Stallers() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int answered() const { return answered_.load(); }
    int told() const { return told_.load(); }

private:
    void run() {
        std::mt19937 rng(46);
        std::uniform_int_distribution<int> pause_ms(500, 2000);
        for (std::size_t round = 0; !done_; ++round) {
            auto& ws = *devices_[round % devices_.size()];
            ws.send(json{{"type", "connect"}, {"to", std::stoull(host_id_)}}.dump());
            std::string sid;
            bool answered = false;
            const auto pause = std::chrono::milliseconds(pause_ms(rng));
            for (auto end = Clock::now() + pause; !done_ && Clock::now() < end;) {
                for (auto& d : devices_)
                    for (json m = d->recv_json(1ms); m.is_object(); m = d->recv_json(1ms)) {
                        const std::string type = m.value("type", "");
                        if (type == "peer-gone") ++told_;
                        if (d.get() != &ws) continue;
                        if (type == "accepted") sid = m.value("session", "");
                        if (type == "signal" && !answered && m.value("session", "") == sid &&
                            m["data"].value("kind", "") == "sdp") {
                            const std::string answer = unreachable_answer(m["data"]["desc"].value("sdp", ""));
                            ws.send(json{
                                {"type", "signal"},
                                {"session", sid},
                                {"data", {{"kind", "sdp"}, {"desc", {{"type", "answer"}, {"sdp", answer}}}}}}
                                        .dump());
                            answered = true;
                            ++answered_;
                        }
                    }
                std::this_thread::sleep_for(10ms);
            }
        }
    }

    std::string host_id_;
    std::vector<std::unique_ptr<rvtest::WsClient>> devices_;
    std::atomic<bool> done_{false};
    std::atomic<int> answered_{0}, told_{0};
    std::thread thread_;
};

TEST_F(Hostile, StrangersThatNeverFinishTheirHandshakeLockNoGenuineControllerOut) {
    for (const bool gui_host : {false, true}) {
        SCOPED_TRACE(gui_host ? "the desktop GUI as host" : "the terminal host");
        Siege siege(*this, gui_host, gui_host ? "gui" : "terminal");
        ASSERT_FALSE(siege.id.empty()) << logs();
        const auto& server = siege.server;
        const auto& viewer_screen = siege.viewer_screen;
        const auto& host = siege.host;
        const auto& host_log = siege.log;
        const std::string &tag = siege.tag, &id = siege.id;

        Stallers stallers(server, id);
        for (auto end = Clock::now() + 60s; stallers.answered() < 3 && Clock::now() < end;)
            std::this_thread::sleep_for(50ms);
        ASSERT_GE(stallers.answered(), 3) << "the strangers got no offer" << logs();

        std::unique_ptr<e2e::Process> previous;
        const int pictures = genuine_pictures(tag, id, server, viewer_screen.display_name(), previous);
        std::cout << tag << " host: " << pictures << " of 3 genuine controllers got a picture beside "
                  << stallers.answered() << " strangers that never finished; " << stallers.told()
                  << " strangers told they were dropped\n";
        EXPECT_EQ(pictures, 3) << logs();
        for (auto end = Clock::now() + 60s; stallers.told() == 0 && Clock::now() < end;)
            std::this_thread::sleep_for(100ms);
        EXPECT_GT(stallers.told(), 0) << "a dropped stranger was never told" << logs();
        // A stranger goes at its handshake's limit, or earlier when a newer request takes its place.
        const auto let_go = [&] {
            const std::string text = e2e::read_all(host_log);
            return text.find("did not finish its handshake in time") != std::string::npos ||
                   text.find("its handshake has not finished") != std::string::npos;
        };
        for (auto end = Clock::now() + 60s; !let_go() && Clock::now() < end;)
            std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(let_go()) << logs();
        stallers.stop();
        if (previous) previous->stop();
        EXPECT_TRUE(host->running()) << logs();
        host->stop();
    }
}

// Strangers who ask for sessions without end, as many at once as they can hold, from a loopback address of
// their own. Silent ones answer with a candidate where nobody listens, the round-three staller; paired ones
// answer with the candidate of a responder that answers the host's ICE checks, so the host pairs with them,
// and then never begin their DTLS.
class Swarm {
public:
    enum class Kind { Silent, Paired };
    struct Group {
        Kind kind;
        int at_once;
        std::string address; // 127.x.y.z: their signalling and their candidates come from there
    };
    // Each device keeps one request unanswered at most: the service has a few places for a called
    // device's unanswered requests, and what the host does with the sessions is what is under test.
    static constexpr int DEVICES_PER_GROUP = 3;

    Swarm(const testsupport::Rendezvous& server, std::string host_id, std::vector<Group> groups)
        : host_id_(std::stoull(host_id)), groups_(std::move(groups)) {
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            if (groups_[g].kind == Kind::Paired)
                responder_ = std::make_unique<e2e::StunResponder>(groups_[g].address, PASSWORD);
            for (int i = 0; i < DEVICES_PER_GROUP; ++i) {
                const std::string uuid = "swarm-" + std::to_string(g) + "-" + std::to_string(i);
                rvtest::register_device(server.port(), uuid, rvtest::key_of(uuid), {groups_[g].address, {}});
                auto ws = std::make_unique<rvtest::WsClient>(server.port(), "/ws", groups_[g].address);
                ws->hello(uuid, "controller");
                devices_.push_back({std::move(ws), g});
            }
        }
        held_.assign(groups_.size(), 0);
        answered_.assign(groups_.size(), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~Swarm() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return !responder_ || responder_->ok(); }
    // Sessions of a group that answered their offer.
    int answered(std::size_t group) const {
        std::lock_guard lk(mu_);
        return answered_[group];
    }
    // Host sessions whose ICE checks the responder answered: each paired with a staller.
    std::size_t paired() const { return responder_ ? responder_->checkers() : 0; }
    int told() const { return told_.load(); }

private:
    static constexpr const char* UFRAG = "swrm";
    static constexpr const char* PASSWORD = "swarm-password-of-the-test";

    struct Device {
        std::unique_ptr<rvtest::WsClient> ws;
        std::size_t group;
        int outstanding = 0; // requests the host has not accepted yet
        Clock::time_point asked{};
    };
    struct Held {
        std::size_t group;
        Clock::time_point since;
        bool answered = false;
        bool accepted = false;
    };

    std::string answer_to(const std::string& offer) const {
        std::string out;
        for (auto l : qlm_test::sdp_lines(offer)) {
            if (l == "a=sendonly") l = "a=recvonly";
            if (l == "a=setup:actpass") l = "a=setup:active";
            if (l.starts_with("a=ice-ufrag:")) l = std::string("a=ice-ufrag:") + UFRAG;
            if (l.starts_with("a=ice-pwd:")) l = std::string("a=ice-pwd:") + PASSWORD;
            if (l.starts_with("a=candidate:") || l == "a=end-of-candidates") continue;
            out += l + "\r\n";
        }
        return out;
    }
    std::string candidate_of(std::size_t group) const {
        if (groups_[group].kind == Kind::Paired) return responder_->candidate();
        return "candidate:1 1 UDP 2130706431 " + groups_[group].address + " 9 typ host";
    }

    void handle(Device& d, const json& m) {
        const std::string type = m.value("type", "");
        const std::string sid = m.value("session", "");
        if (type == "error") d.outstanding = std::max(0, d.outstanding - 1);
        if (type == "connect-ok") {
            sessions_[sid] = Held{d.group, Clock::now()};
            std::lock_guard lk(mu_);
            ++held_[d.group];
        }
        auto it = sessions_.find(sid);
        if (it == sessions_.end()) return;
        const bool answered_by_host = type == "accepted" || type == "peer-gone" || type == "declined";
        if (answered_by_host && !std::exchange(it->second.accepted, true))
            d.outstanding = std::max(0, d.outstanding - 1);
        if (type == "signal" && !it->second.answered && m["data"].value("kind", "") == "sdp") {
            const std::string answer = answer_to(m["data"]["desc"].value("sdp", ""));
            d.ws->send(json{{"type", "signal"},
                            {"session", sid},
                            {"data", {{"kind", "sdp"}, {"desc", {{"type", "answer"}, {"sdp", answer}}}}}}
                           .dump());
            json cand = {{"candidate", candidate_of(d.group)}, {"sdpMLineIndex", 0}, {"sdpMid", ""}};
            d.ws->send(json{
                {"type", "signal"}, {"session", sid}, {"data", {{"kind", "candidate"}, {"candidate", cand}}}}
                           .dump());
            it->second.answered = true;
            std::lock_guard lk(mu_);
            ++answered_[d.group];
        }
        if (type == "peer-gone" || type == "declined") {
            if (type == "peer-gone") ++told_;
            forget(it);
        }
    }
    void forget(std::map<std::string, Held>::iterator it) {
        {
            std::lock_guard lk(mu_);
            --held_[it->second.group];
        }
        sessions_.erase(it);
    }

    void run() {
        std::vector<std::size_t> next(groups_.size(), 0);
        std::vector<Clock::time_point> next_ask(groups_.size(), Clock::now());
        while (!done_) {
            const auto now = Clock::now();
            for (std::size_t g = 0; g < groups_.size(); ++g) {
                int held = 0;
                {
                    std::lock_guard lk(mu_);
                    held = held_[g];
                }
                if (now < next_ask[g] || held >= groups_[g].at_once) continue;
                // The next device of the group that the service still takes a request from.
                for (int tries = 0; tries < DEVICES_PER_GROUP; ++tries) {
                    auto& d = devices_[g * DEVICES_PER_GROUP + next[g]++ % DEVICES_PER_GROUP];
                    if (d.outstanding > 0 && now - d.asked > 10s) d.outstanding = 0;
                    if (d.outstanding >= 1) continue;
                    d.ws->send(json{{"type", "connect"}, {"to", host_id_}}.dump());
                    ++d.outstanding;
                    d.asked = now;
                    break;
                }
                next_ask[g] = now + 20ms;
            }
            for (auto& d : devices_)
                for (json m = d.ws->recv_json(1ms); m.is_object(); m = d.ws->recv_json(1ms))
                    handle(d, m);
            // A session the host never let go of in a way the service reported is not held for ever.
            for (auto it = sessions_.begin(); it != sessions_.end();)
                if (now - it->second.since > 90s)
                    forget(it++);
                else
                    ++it;
        }
    }

    std::uint64_t host_id_;
    std::vector<Group> groups_;
    std::unique_ptr<e2e::StunResponder> responder_;
    std::vector<Device> devices_;
    std::map<std::string, Held> sessions_; // thread only
    mutable std::mutex mu_;
    std::vector<int> held_, answered_;
    std::atomic<int> told_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The owner of an unattended host gets in, three times of three, while 17 strangers pair with the host and
// then stall their DTLS and 50 more answer with candidates that never answer: the paired ones are held to
// a share of places per address and a bound on their DTLS, the silent ones give their places up, and a
// place stays for a controller from elsewhere. The terminal host asks for a password, the GUI host none.
TEST_F(Hostile, StrangersThatPairAndStallOrNeverAnswerTheirChecksLockNoOwnerOut) {
    for (const bool gui_host : {false, true}) {
        SCOPED_TRACE(gui_host ? "the desktop GUI as host" : "the terminal host");
        Siege siege(*this, gui_host, gui_host ? "gui-swarm" : "terminal-swarm");
        ASSERT_FALSE(siege.id.empty()) << logs();
        const auto& server = siege.server;
        const auto& viewer_screen = siege.viewer_screen;
        const auto& host = siege.host;
        const auto& host_log = siege.log;
        const std::string &tag = siege.tag, &id = siege.id;

        Swarm swarm(server, id,
                    {{Swarm::Kind::Paired, 17, "127.0.0.5"}, {Swarm::Kind::Silent, 50, "127.0.0.6"}});
        ASSERT_TRUE(swarm.ok());
        for (auto end = Clock::now() + 90s;
             (swarm.paired() < 3 || swarm.answered(1) < 16) && Clock::now() < end && host->running();)
            std::this_thread::sleep_for(50ms);
        ASSERT_GE(swarm.paired(), 3u) << "no stranger paired with the host" << logs();
        ASSERT_GE(swarm.answered(1), 16) << "the silent strangers got no offers" << logs();

        std::unique_ptr<e2e::Process> previous;
        const int pictures = genuine_pictures(tag, id, server, viewer_screen.display_name(), previous);
        const std::string text = e2e::read_all(host_log);
        const auto count = [&](const std::string& what) {
            int n = 0;
            for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
                ++n;
            return n;
        };
        std::cout << tag << ": " << pictures << " of 3 owners got a picture beside " << swarm.paired()
                  << " host sessions paired with a staller, " << swarm.answered(0) << " paired and "
                  << swarm.answered(1) << " silent strangers' answers; " << count("wait already")
                  << " let go for their address's share, " << count("did not finish its handshake in time")
                  << " at a handshake bound, " << count("its handshake has not finished") << " pushed out; "
                  << swarm.told() << " told\n";
        EXPECT_EQ(pictures, 3) << logs();
        EXPECT_GT(
            count("newcomers from 127.0.0.5 wait already") + count("did not finish its handshake in time"), 0)
            << logs();
        swarm.stop();
        if (previous) previous->stop();
        EXPECT_TRUE(host->running()) << logs();
        host->stop();
    }
}

// ---- a host that breaks the rules against the controller ---------------------------------------------

// One small picture now and then, for a host whose video is not what a test is about.
e2e::HostDriver::Feed now_and_then(unsigned seed) {
    return [picture = e2e::noise_pictures(320, 240, 1, seed)](util::ChannelPtr<CapturedUnit> units,
                                                              rtc::Flag closed, rtc::Flag) {
        while (!picture.empty() && e2e::feed_one(*units, closed, picture[0]))
            std::this_thread::sleep_for(100ms);
    };
}

// A host that sends 3840x2160 pictures (the largest our encoder makes) as fast as its connection takes
// them, for 20 s: the viewer's memory stays within a small constant of what one such picture costs it,
// the picture sent after the flood is shown, and SIGTERM ends the viewer with success. How soon that
// picture shows (the goal is a second) is bench_viewer_flood's figure; here it is only reported.
TEST_F(Hostile, AHostThatFloodsTheViewerWithLargePicturesCostsItNoMemoryAndTheNextPictureShows) {
    testsupport::Rendezvous server;
    testx::Xvfb viewer_screen(1600, 1000);
    ASSERT_NE(viewer_screen.client(), nullptr);
    e2e::PictureFlood flood;
    ASSERT_TRUE(flood.ok());
    e2e::HostDriver host(server, (root_ / "host").string(), flood.feed());
    ASSERT_NE(host.id(), 0u);

    auto env = e2e::pc_env(root_ / "viewer-pc", server, viewer_screen.display_name());
    env["QLM_LOG"] = "info,quillmaren::codec=debug";
    const fs::path heap = root_ / "heap";
    e2e::add_heap_probe(env, heap);
    const fs::path viewer_log = root_ / "viewer.log";
    e2e::Process viewer({std::string(QLM_BINARY_DIR) + "/quillmaren", "connect", std::to_string(host.id())},
                        env, viewer_log);
    ASSERT_TRUE(e2e::wait_for_text(viewer_log, "first frame 3840x2160", 120s, &viewer)) << logs();
    // A few pictures more, so what showing one costs is in place before the flood.
    const auto decoded = [&] {
        long most = 0;
        const std::string text = e2e::read_all(viewer_log);
        for (auto at = text.find("video rx: "); at != std::string::npos;
             at = text.find("video rx: ", at + 1)) {
            const auto end = text.find(" AUs decoded", at);
            const auto start = text.rfind(", ", end);
            if (end != std::string::npos && start != std::string::npos && start > at)
                most = std::max(most, std::atol(text.c_str() + start + 2));
        }
        return most;
    };
    for (auto end = Clock::now() + 60s; decoded() < 5 && Clock::now() < end && viewer.running();)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(decoded(), 5) << logs();
    const std::optional<long> before = e2e::heap_kb(heap);
    ASSERT_TRUE(before) << "the heap probe reported nothing" << logs();

    flood.flood();
    long most = *before;
    for (auto end = Clock::now() + 20s; Clock::now() < end && viewer.running();) {
        most = std::max(most, e2e::heap_kb(heap).value_or(0));
        std::this_thread::sleep_for(100ms);
    }
    flood.after();
    const auto sent_small = std::chrono::system_clock::now();
    const std::string shown_line = "picture size now 640x360";
    const bool shown = e2e::wait_for_text(viewer_log, shown_line, 60s, &viewer);
    const auto at = e2e::logged_at(viewer_log, shown_line);
    most = std::max(most, e2e::heap_kb(heap).value_or(0));
    std::cout << flood.flooded() << " pictures of 3840x2160 in 20 s; viewer heap in use before "
              << *before / 1024 << " MiB, most " << most / 1024 << " MiB; the next picture shown after "
              << (at ? std::chrono::duration_cast<std::chrono::milliseconds>(*at - sent_small).count() : -1)
              << " ms\n";
    EXPECT_TRUE(shown) << "the picture after the flood was not shown" << logs();
    EXPECT_LT(most - *before, 64 * 1024) << "the viewer holds what it was sent";
    ASSERT_EQ(::kill(viewer.pid(), SIGTERM), 0);
    EXPECT_EQ(viewer.wait_exit(30s), std::optional<int>(0)) << logs();
}

// A host that asks for the password again and again: QLM_PASSWORD goes out once, and a demand after the
// host refused it ends the session.
TEST_F(Hostile, AHostThatKeepsAskingForThePasswordGetsItOnceAndADemandAfterARefusalEndsTheSession) {
    testsupport::Rendezvous server;
    testx::Xvfb viewer_screen(1600, 1000);
    ASSERT_NE(viewer_screen.client(), nullptr);
    e2e::HostDriver host(server, (root_ / "host").string(), now_and_then(3));
    auto viewer =
        viewer_of(host.id(), server, viewer_screen.display_name(), {{"QLM_PASSWORD", "open sesame"}});
    const fs::path viewer_log = root_ / "viewer.log";
    ASSERT_TRUE(e2e::wait_for_text(viewer_log, "first frame", 120s, viewer.get())) << logs();
    auto pc = host.connection();
    ASSERT_TRUE(pc);
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto auth = pc->create_data_channel("auth");
    ASSERT_TRUE(auth);
    std::shared_ptr<webrtc::DataChannel> ch = *auth;
    ch->on_message([answers](webrtc::Message) { ++*answers; });
    for (auto end = Clock::now() + 30s; !ch->is_open() && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ch->is_open()) << logs();
    constexpr int DEMANDS = 5000;
    for (int i = 0; i < DEMANDS; ++i)
        ASSERT_TRUE(send_paced(*ch, std::string(rtc::AUTH_NEED))) << i;
    ASSERT_TRUE(send_paced(*ch, std::string(rtc::AUTH_REJECTED)));
    ASSERT_TRUE(send_paced(*ch, std::string(rtc::AUTH_NEED)));
    const auto gone = [&] {
        const auto st = pc->state();
        return st == webrtc::ConnectionState::Closed || st == webrtc::ConnectionState::Failed;
    };
    for (auto end = Clock::now() + 60s; !gone() && Clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    std::cout << DEMANDS << " demands, " << answers->load() << " answers\n";
    EXPECT_TRUE(gone()) << "the session goes on" << logs();
    EXPECT_NE(e2e::read_all(viewer_log).find("asked for the password again after refusing it"),
              std::string::npos)
        << logs();
    EXPECT_EQ(answers->load(), 1);
    viewer->stop();
}

// A host that opens 500 channels the viewer has no use for (and more of one it knows): the viewer closes
// each at once, past the few of a session.
TEST_F(Hostile, ChannelsTheHostOpensAreClosedByTheViewerPastTheFewOfASession) {
    testsupport::Rendezvous server;
    testx::Xvfb viewer_screen(1600, 1000);
    ASSERT_NE(viewer_screen.client(), nullptr);
    e2e::HostDriver host(server, (root_ / "host").string(), now_and_then(4));
    auto viewer = viewer_of(host.id(), server, viewer_screen.display_name());
    ASSERT_TRUE(e2e::wait_for_text(root_ / "viewer.log", "first frame", 120s, viewer.get())) << logs();
    auto pc = host.connection();
    ASSERT_TRUE(pc);
    const auto threads = [&] {
        return e2e::process_counts(viewer->pid()).value_or(e2e::ProcessCounts{}).threads;
    };
    const int before = threads();
    constexpr int CHANNELS = 500;
    auto closed = std::make_shared<std::atomic<int>>(0);
    const auto opened = open_channels(*pc, CHANNELS, closed);
    // All but the few of a session that it takes.
    const int refused = CHANNELS - static_cast<int>(rtc::MAX_PEER_CHANNELS);
    int most = before;
    for (auto end = Clock::now() + 120s;
         closed->load() < refused && Clock::now() < end && viewer->running();) {
        most = std::max(most, threads());
        std::this_thread::sleep_for(50ms);
    }
    const int after = threads();
    std::cout << "viewer threads before " << CHANNELS << " channels of the host " << before << ", most "
              << most << ", after " << after << "; " << closed->load() << " closed by the viewer\n";
    EXPECT_GE(closed->load(), refused) << "the viewer kept channels it has no use for" << logs();
    EXPECT_TRUE(viewer->running()) << logs();
    viewer->stop();
}

} // namespace
