// The ID-service client's requests and reply rules against a canned local server.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/idclient.hpp"
#include "support/fake_http.hpp"

namespace {

using idtest::FakeHttp;
using nlohmann::json;

const pcinfo::PcInfo PC{"Linux",    "Testix 7 \"q\"", "x86_64",  "host-1",
                        "Fake CPU", "1.0.78",         "desktop", 16384};
const std::string KEY = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Every asynchronous call in turn; the result says where the coroutine was resumed last.
boost::asio::awaitable<std::string> all_calls(const idclient::IdClient& c, util::Runtime& rt) {
    auto id = co_await c.register_device();
    auto fresh = co_await c.new_id();
    auto hb = co_await c.heartbeat(77);
    auto key = co_await c.lookup_pubkey(77);
    bool on_io = rt.io().get_executor().running_in_this_thread();
    co_return std::to_string(id.value_or(0)) + " " + std::to_string(fresh.value_or(0)) + " " +
        (hb ? "ok" : "fail") + " " + key.value_or(std::nullopt).value_or("-") +
        (on_io ? " io" : " elsewhere");
}

class IdClientTest : public ::testing::Test {
protected:
    idclient::IdClient client(const std::string& base) {
        return idclient::IdClient(config::Config{base, "ws://unused", "uuid-1", KEY}, pool_, PC);
    }
    idclient::IdClient client() { return client(http_.base()); }
    FakeHttp http_;
    boost::asio::thread_pool pool_{2};
};

// A port on which nothing listens.
std::string dead_base() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto port = a.local_endpoint().port();
    a.close();
    return "http://127.0.0.1:" + std::to_string(port);
}

TEST_F(IdClientTest, RegisterSendsTheTenSortedKeys) {
    http_.set_reply(200, R"({"id":42,"note":"x"})");
    auto id = client().register_device_blocking();
    ASSERT_TRUE(id) << id.error().chain();
    EXPECT_EQ(*id, 42u);
    auto reqs = http_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/register");
    EXPECT_EQ(reqs[0].content_type, "application/json");
    EXPECT_EQ(reqs[0].body,
              R"({"app_version":"1.0.78","arch":"x86_64","cpu":"Fake CPU","device_type":"desktop",)"
              R"("device_uuid":"uuid-1","hostname":"host-1","mem_mb":16384,"os":"Linux",)"
              R"("os_version":"Testix 7 \"q\"","pubkey":")" +
                  KEY + R"("})");
}

TEST_F(IdClientTest, IdRepliesAreReadStrictly) {
    const std::vector<std::string> bad = {
        R"({"id":"42"})",     R"({"id":-1})",  R"({"id":12.5})", R"({"id":1e3})",
        R"({"id":1,"id":2})", R"({"note":1})", R"([42])",        "",
        R"({"id":1} x)",      R"({"id":null})"};
    for (const auto& body : bad) {
        SCOPED_TRACE(body);
        http_.set_reply(200, body);
        auto c = client();
        for (auto r : {c.register_device_blocking(), c.new_id_blocking()}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "error decoding response body");
        }
    }
    http_.set_reply(200, "{\"id\":18446744073709551615}\n");
    EXPECT_EQ(client().new_id_blocking().value_or(0), 18446744073709551615u);
    EXPECT_EQ(http_.requests().back().body, R"({"device_uuid":"uuid-1"})");
    EXPECT_EQ(http_.requests().back().target, "/api/new-id");
}

TEST_F(IdClientTest, ErrorStatusesFailWithoutReadingTheBody) {
    for (unsigned status : {400u, 404u, 500u, 503u}) {
        SCOPED_TRACE(status);
        http_.set_reply(status, R"({"id":42,"found":true,"pubkey":"k"})");
        auto c = client();
        auto reg = c.register_device_blocking();
        ASSERT_FALSE(reg);
        EXPECT_NE(reg.error().chain().find(std::to_string(status)), std::string::npos) << reg.error().chain();
        EXPECT_TRUE(reg.error().causes().empty()); // a status is not a failed exchange
        EXPECT_FALSE(c.new_id_blocking());
        EXPECT_FALSE(c.heartbeat_blocking(1));
        EXPECT_FALSE(c.lookup_pubkey_blocking(1));
    }
}

// A refusal says what happened in the service's words when it gives some, made fit to be shown; a body
// that is no such object adds nothing.
TEST_F(IdClientTest, AnErrorStatusCarriesTheServicesWords) {
    const std::string head = "HTTP status 409 for url (" + http_.base() + "/api/register)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"error":"this public key belongs to another device"})",
         head + ": this public key belongs to another device"},
        {R"({"error":"two\nlines \u001b[31mred"})", head + ": two_lines _[31mred"},
        {R"({"error":""})", head},
        {R"({"error":42})", head},
        {"<html>conflict</html>", head},
        {R"({"error":")" + std::string(400, 'x') + R"("})", head},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body.substr(0, 60));
        http_.set_reply(409, body);
        auto reg = client().register_device_blocking();
        ASSERT_FALSE(reg);
        EXPECT_EQ(reg.error().message(), message);
    }
}

TEST_F(IdClientTest, OnlyRegisterSaysRegisterRequestFailed) {
    auto c = client(dead_base());
    auto reg = c.register_device_blocking();
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().message(), "register request failed");
    ASSERT_EQ(reg.error().causes().size(), 1u);
    EXPECT_NE(reg.error().causes()[0].find("/api/register"), std::string::npos);
    std::vector<util::Error> others = {c.new_id_blocking().error(), c.heartbeat_blocking(7).error(),
                                       c.lookup_pubkey_blocking(7).error()};
    for (const auto& e : others)
        EXPECT_EQ(e.chain().find("register request failed"), std::string::npos) << e.chain();
}

TEST_F(IdClientTest, LookupDecisionTable) {
    struct Case {
        std::string body;
        bool ok;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {R"({"found":true,"pubkey":"K1"})", true, "K1"},
        {R"({"found":true,"pubkey":""})", true, std::nullopt},
        {R"({"found":true})", true, std::nullopt},
        {R"({"found":false,"pubkey":"K1"})", true, std::nullopt},
        {R"({"found":false})", true, std::nullopt},
        {R"({"found":true,"pubkey":null})", false, std::nullopt},
        {R"({"pubkey":"K1"})", false, std::nullopt},
        {R"({"found":"true","pubkey":"K1"})", false, std::nullopt},
        {R"({"found":true,"pubkey":7})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        http_.set_reply(200, c.body);
        auto r = client().lookup_pubkey_blocking(123456789);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.key);
        }
    }
    EXPECT_EQ(http_.requests().back().method, "GET");
    EXPECT_EQ(http_.requests().back().target, "/api/lookup?id=123456789");
}

TEST_F(IdClientTest, HeartbeatIgnoresTheReplyBody) {
    for (auto [status, body] : {std::pair{200u, "junk <html>"}, std::pair{204u, ""}}) {
        http_.set_reply(status, body);
        auto r = client().heartbeat_blocking(987654321);
        EXPECT_TRUE(r) << r.error().chain();
    }
    EXPECT_EQ(http_.requests().back().body, R"({"device_uuid":"uuid-1","id":987654321})");
    EXPECT_EQ(http_.requests().back().target, "/api/heartbeat");
}

TEST_F(IdClientTest, UrlIsPlainConcatenationAndRedirectsStayOnHttps) {
    http_.set_reply(200, R"({"id":1})");
    EXPECT_TRUE(client(http_.base() + "/").register_device_blocking());
    EXPECT_EQ(http_.requests().back().target, "//api/register");

    http_.set_reply(302, "", http_.base() + "/elsewhere");
    auto r = client().register_device_blocking();
    ASSERT_FALSE(r);
    EXPECT_EQ(http_.requests().size(), 2u); // the plain-http redirect was not followed
}

TEST_F(IdClientTest, AsyncCallsRunOnThePoolAndResumeOnTheCaller) {
    http_.set_reply(200, R"({"id":77,"found":true,"pubkey":"K"})");
    util::Runtime rt(2, 2);
    idclient::IdClient c(config::Config{http_.base(), "", "uuid-1", KEY}, rt.blocking(), PC);
    EXPECT_EQ(boost::asio::co_spawn(rt.executor(), all_calls(c, rt), boost::asio::use_future).get(),
              "77 77 ok K io");
}

TEST_F(IdClientTest, IdCommandPrintsOnlyTheNumber) {
    util::Runtime rt(2, 2);
    for (bool reset : {false, true}) {
        http_.set_reply(200, R"({"id":42})");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        auto r = idclient::run_id_command(config::Config{http_.base(), "", "uuid-1", KEY}, reset, rt, fds[1]);
        close(fds[1]);
        char buf[64] = {};
        ssize_t n = read(fds[0], buf, sizeof buf);
        close(fds[0]);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "42\n");
        EXPECT_EQ(http_.requests().back().target, reset ? "/api/new-id" : "/api/register");
    }
    EXPECT_EQ(http_.requests().size(), 2u);
}

} // namespace
