// Feedback and diagnostics: the reply table against a scripted loopback server, the request bodies,
// the log tail, the form rules on a headless ImGui context, and both submissions against our real
// rendezvous server with its database.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "card_app.hpp"
#include "foundation/crypto.hpp"
#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/feedback_form.hpp"
#include "headless.hpp"
#include "support/db_query.hpp"
#include "support/fake_http.hpp"
#include "support/rendezvous.hpp"
#include "support/scratch.hpp"
#include "support/settings_fixture.hpp"
#include "support/ws_client.hpp"

namespace {

using settings::Settings;

std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port(); // closed when `a` goes
}

class Submit : public qlm_test::ScratchPc {
protected:
    void SetUp() override {
        ScratchPc::SetUp();
        shared_settings = std::make_shared<backend::Guarded<Settings>>();
    }
    // Runs the feedback thread body here; returns the stored status.
    std::string feedback(const std::string& api, std::uint64_t day = 20000, std::string message = "Message") {
        feedback::FeedbackRequest fb{"feedback", "Subject", std::move(message), feedback::system_info(0)};
        busy->store(true);
        gui::submit_feedback(api, fb, device_id, day, shared_settings, result, busy);
        EXPECT_FALSE(busy->load());
        std::lock_guard lk(result->mu);
        return result->value.value_or("(none)");
    }
    std::uint64_t day_in_memory() {
        std::lock_guard lk(shared_settings->mu);
        return shared_settings->value.last_feedback_day;
    }

    std::uint64_t device_id = 77;
    backend::SharedSettings shared_settings;
    gui::SharedText result = std::make_shared<backend::Guarded<std::optional<std::string>>>();
    backend::SharedFlag busy = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Submit, FeedbackReplyTable) {
    idtest::FakeHttp server;
    struct Case {
        const char* what;
        unsigned status;
        std::string body;
        std::string text;
        bool sent;
    };
    const std::string sent(gui::SENT);
    const Case cases[] = {
        {"429", 429, R"({"ok":false})", std::string(gui::TOO_MANY), false},
        {"ok true", 200, R"({"ok":true})", sent, true},
        {"ok false with error", 200, R"({"ok":false,"error":"Subject too long"})", "Subject too long", false},
        {"ok false without error", 200, R"({"ok":false})", std::string(gui::NOT_SENT), false},
        {"ok false, error not a text", 200, R"({"ok":false,"error":5})", std::string(gui::NOT_SENT), false},
        {"ok false, empty error", 201, R"({"ok":false,"error":""})", std::string(gui::NOT_SENT), false},
        {"empty body", 200, "", sent, true},
        {"not JSON", 200, "<html>thanks</html>", sent, true},
        {"no ok", 204, "", sent, true},
        {"ok not a bool", 200, R"({"ok":"no"})", sent, true},
        {"503", 503, R"({"ok":true})", "Server error (503). Please try again later.", false},
        {"a repeat: stored before", 409,
         R"({"ok":false,"error":"this request was received before","reason":"repeat"})",
         std::string(gui::ALREADY_SENT), true},
        {"409 of another reason", 409, R"({"ok":false,"error":"x","reason":"other"})",
         "Server error (409). Please try again later.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(settings_file());
        {
            std::lock_guard lk(shared_settings->mu);
            shared_settings->value.last_feedback_day = 0;
        }
        server.set_reply(c.status, c.body);
        const std::string text = feedback(server.base(), 20001);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(gui::is_success_text(text), c.sent);
        EXPECT_EQ(day_in_memory(), c.sent ? 20001u : 0u);
        EXPECT_EQ(std::filesystem::exists(settings_file()), c.sent);
        if (c.sent) {
            EXPECT_EQ(Settings::load().last_feedback_day, 20001u);
        }
    }
    const auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/system/feedback_submit.php");
    EXPECT_EQ(reqs[0].content_type, "application/json");

    // Nobody listening.
    const std::string refused = feedback("http://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_TRUE(refused.starts_with("Network error \u2014 check your connection (")) << refused;
    EXPECT_EQ(day_in_memory(), 0u);
}

// A loopback server that answers each request with a status line and headers that promise more body
// than it sends, then hangs up: the reply's body cannot be read.
class CutReplyServer {
public:
    explicit CutReplyServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
                std::string got;
                char buf[4096];
                // The whole request: its head, then the body its Content-Length names.
                for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
                    got.append(buf, static_cast<std::size_t>(n));
                    const auto head = got.find("\r\n\r\n");
                    const auto cl = got.find("Content-Length: ");
                    if (head != std::string::npos && cl != std::string::npos &&
                        got.size() >= head + 4 + std::stoul(got.substr(cl + 16)))
                        break;
                }
                (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~CutReplyServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(Submit, AStatusWhoseBodyCannotBeReadStillCounts) {
    const std::string cut_ok = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"ok\":fal";
    {
        CutReplyServer server(cut_ok);
        EXPECT_EQ(feedback(server.base(), 20002), gui::SENT);
        EXPECT_EQ(day_in_memory(), 20002u);
    }
    {
        std::lock_guard lk(shared_settings->mu);
        shared_settings->value.last_feedback_day = 0;
    }
    {
        CutReplyServer server("HTTP/1.1 429 Too Many Requests\r\nContent-Length: 50\r\n\r\n{");
        EXPECT_EQ(feedback(server.base(), 20003), gui::TOO_MANY);
        EXPECT_EQ(day_in_memory(), 0u);
    }
    {
        CutReplyServer server(cut_ok);
        write(data_dir() / "quillmaren.log", "banner\nline\n");
        busy->store(true);
        gui::submit_diagnostics(server.base(), 9, result, busy);
        EXPECT_FALSE(busy->load());
        EXPECT_EQ(*result->value, gui::DIAG_SENT);
    }
}

TEST_F(Submit, RequestBodiesKeepTheirKeyOrder) {
    const nlohmann::json info{{"app_version", "1.0.78"}, {"os", "Linux"}};
    feedback::FeedbackRequest fb{"error", "A \"quoted\" subject", "line 1\nline 2", info};
    EXPECT_EQ(
        gui::feedback_body(0, fb),
        R"({"device_id":0,"category":"error","subject":"A \"quoted\" subject","message":"line 1\nline 2",)"
        R"("system_info":{"app_version":"1.0.78","os":"Linux"}})");
    EXPECT_EQ(gui::diagnostics_body(5, "log", info),
              R"({"device_id":5,"log":"log","note":"sent from Maintenance",)"
              R"("system_info":{"app_version":"1.0.78","os":"Linux"}})");
}

TEST_F(Submit, LogTailTable) {
    const auto file = root_ / "quillmaren.log";
    struct Case {
        const char* what;
        std::string bytes;
        std::string want;
    };
    std::string big = "first line\n" + std::string(400'000, 'a');
    // The window starts 300,000 bytes from the end; its first line feed sits 10 bytes in.
    big.replace(big.size() - 300'000 + 10, 1, "\n");
    const Case cases[] = {
        {"one line", "Quillmaren v1.0.78 starting\n", ""},
        {"two lines", "banner\nsecond\n", "second\n"},
        {"no line feed", "just text", "just text"},
        {"long file", big, std::string(300'000 - 11, 'a')},
        {"invalid UTF-8", "x\n\xff ok \xe2\x82 \xf0\x9f\x98\x80",
         "\xef\xbf\xbd ok \xef\xbf\xbd \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        qlm_test::write_text(file, c.bytes);
        EXPECT_EQ(gui::log_tail(file), c.want) << c.what;
    }
    const auto missing = root_ / "none.log";
    EXPECT_EQ(gui::log_tail(missing), "(could not read " + missing.string() + ": No such file or directory)");
}

TEST(LossyUtf8, OneReplacementPerMaximalSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\x80", "\xef\xbf\xbd"},
        {"\xe2\x82", "\xef\xbf\xbd"}, // a truncated sequence is one
        {"\xe2\x82x", "\xef\xbf\xbdx"},
        {"\xf0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // F0 80: 80 is no valid second byte
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // a surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(gui::lossy_utf8(in), want);
}

TEST_F(Submit, DiagnosticsStatuses) {
    write(data_dir() / "quillmaren.log", "banner\nline\n");
    idtest::FakeHttp server;
    server.set_reply(503, "");
    busy->store(true);
    gui::submit_diagnostics(server.base(), 9, result, busy);
    EXPECT_FALSE(busy->load());
    EXPECT_EQ(*result->value, "Server error (503). Please try again later.");
    server.set_reply(200, "");
    gui::submit_diagnostics(server.base(), 9, result, busy);
    EXPECT_EQ(*result->value, gui::DIAG_SENT);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/system/diag_submit.php");
    const auto body = nlohmann::json::parse(reqs[1].body);
    EXPECT_EQ(body.at("log"), "line\n");
    EXPECT_EQ(body.at("device_id"), 9);
}

// The submissions against our own server: signed by this PC's device key, stored in its database, a
// second feedback on one day is 429, the same one again is told it arrived; in another device's name
// nothing is stored.
TEST_F(Submit, RealServerStoresAndRefusesASecondFeedback) {
    const auto db = root_ / "rv.db";
    testsupport::RendezvousOptions opts;
    opts.db = db.string();
    testsupport::Rendezvous server(opts);
    const auto key = crypto::DeviceKey::load_or_create();
    ASSERT_TRUE(key);
    const std::uint64_t other = rvtest::register_device(server.port(), "someone-else");
    device_id = other;
    EXPECT_EQ(feedback(server.api_base()), "Server error (401). Please try again later.");
    device_id = rvtest::register_device(server.port(), "this-pc", key->pubkey_b64());
    EXPECT_EQ(feedback(server.api_base()), gui::SENT);
    // The very same message again (its answer lost, or sent twice) is the one the service holds.
    EXPECT_EQ(feedback(server.api_base()), gui::ALREADY_SENT);
    EXPECT_EQ(feedback(server.api_base(), 20000, "Another message"), gui::TOO_MANY);
    write(data_dir() / "quillmaren.log", "banner\n" + std::string(290'000, 'x') + "\n");
    gui::submit_diagnostics(server.api_base(), device_id, result, busy);
    EXPECT_EQ(*result->value, gui::DIAG_SENT);
    gui::submit_diagnostics(server.api_base(), device_id, result, busy);
    EXPECT_EQ(*result->value, gui::DIAG_ALREADY_SENT) << "the same log again";

    auto count = [&](const std::string& sql) { return qlm_test::db_number(db, sql); };
    const std::string id = std::to_string(device_id);
    EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE device_id = " + id + " AND subject = 'Subject'"), 1);
    EXPECT_EQ(count("SELECT length(log) FROM diagnostics WHERE device_id = " + id), 290'001);
    EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE device_id = " + std::to_string(other)), 0);
}

// The form on tab 5 with the thread start faked.
class Form : public qlm_test::ScratchPc, protected testgui::AppHarness {
protected:
    void SetUp() override {
        ScratchPc::SetUp();
        i18n::set_lang("en");
        app->settings_open = true;
        app->settings_tab = 5;
        app->settings_state.spawn = [this](std::function<void()> body) {
            if (!spawn_ok) return false;
            spawned.push_back(std::move(body));
            return true;
        };
        app->settings_state.today = [this] { return today; };
    }
    void frame(ImVec2 mouse = ImVec2(-FLT_MAX, -FLT_MAX), bool down = false) {
        ctx.begin(mouse, down);
        app->settings_view(0, 0, 760, 600);
        ctx.end();
    }
    void click(ImVec2 at) {
        frame(at);
        frame(at, true);
        frame(at);
    }
    // Types into a field, then clicks a blank place so the field lets go of its text.
    void type_into(ImVec2 field, const std::string& text) {
        click(field);
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        frame(field);
        click(ImVec2(700, 470));
    }
    std::optional<std::string> status() {
        std::lock_guard lk(app->fb_result->mu);
        return app->fb_result->value;
    }
    // Layout from y 76: heading 30, intro 26, category 50, label 20 -> subject box at 202.
    static inline const ImVec2 SUBJECT{300, 202 + 16}, MESSAGE{300, 260 + 40}, SEND{238 + 65, 360 + 19};

    testgui::Context ctx;
    std::vector<std::function<void()>> spawned;
    bool spawn_ok = true;
    std::uint64_t today = 20000;
};

TEST_F(Form, LimitsBlankTextsAndTheDayLock) {
    // The 121st character is refused, whether typed one by one or arriving at once.
    type_into(SUBJECT, std::string(125, 's'));
    EXPECT_EQ(app->fb_subject, std::string(120, 's'));
    type_into(MESSAGE, std::string(4010, 'm'));
    EXPECT_EQ(app->fb_message.size(), 4000u);
    // Characters, not bytes: 120 two-byte letters fit.
    app->fb_subject.clear();
    std::string e_acute;
    for (int i = 0; i < 121; ++i)
        e_acute += "\xc3\xa9";
    type_into(SUBJECT, e_acute);
    EXPECT_EQ(app->fb_subject.size(), 240u);

    // Blank-only subject: not sendable.
    app->fb_subject = "   ";
    click(SEND);
    EXPECT_TRUE(spawned.empty());
    EXPECT_EQ(status(), std::nullopt);

    // Sent today: locked; a new day unlocks.
    app->fb_subject = "Hello";
    {
        std::lock_guard lk(app->settings->mu);
        app->settings->value.last_feedback_day = today;
    }
    click(SEND);
    EXPECT_TRUE(spawned.empty());
    today += 1;
    click(SEND);
    EXPECT_EQ(spawned.size(), 1u);
    EXPECT_TRUE(app->fb_busy->load());
    EXPECT_EQ(status(), std::string(gui::SENDING));
    click(SEND); // busy: no second thread
    EXPECT_EQ(spawned.size(), 1u);
}

TEST_F(Form, SendsTrimmedTextsAndTheDeviceId) {
    idtest::FakeHttp server;
    server.set_reply(200, R"({"ok":true})");
    qlm_test::EnvGuard env;
    env.set("QLM_API_BASE", server.base());
    app->fb_subject = "  Broken mouse \u3000";
    app->fb_message = "\n It stops.  ";
    app->fb_category = "error";
    {
        std::lock_guard lk(app->shared->mu);
        app->shared->value.my_id = 123456789;
    }
    click(SEND);
    ASSERT_EQ(spawned.size(), 1u);
    spawned[0]();
    EXPECT_FALSE(app->fb_busy->load());
    EXPECT_EQ(status(), std::string(gui::SENT));
    {
        std::lock_guard lk(app->settings->mu);
        EXPECT_EQ(app->settings->value.last_feedback_day, today);
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& b = reqs[0].body;
    EXPECT_TRUE(b.starts_with(R"({"device_id":123456789,"category":"error","subject":"Broken mouse",)"
                              R"("message":"It stops.","system_info":{"app_version":)"))
        << b;
}

TEST_F(Form, AThreadThatCannotStartClearsBusyAndSaysSo) {
    spawn_ok = false;
    app->fb_subject = "s";
    app->fb_message = "m";
    click(SEND);
    EXPECT_FALSE(app->fb_busy->load());
    EXPECT_EQ(status(), std::string(gui::NOT_SENT));

    app->settings_tab = 6;
    click(ImVec2(726 - 70, 106 + 46 * 2 + 23)); // Send diagnostics
    EXPECT_FALSE(app->diag_busy->load());
    std::lock_guard lk(app->diag_result->mu);
    EXPECT_EQ(app->diag_result->value, std::string(gui::DIAG_NOT_SENT));
}

} // namespace
