// The HTTP client's own rules, against a canned local server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "foundation/http.hpp"
#include "support/fake_http.hpp"
#include "util/runtime.hpp"

namespace {

using idtest::FakeHttp;

// The cap holds whether or not the body is kept: a service that talks on and on is cut off.
TEST(HttpClient, BodyCapAppliesToKeptAndDiscardedBodies) {
    FakeHttp server;
    http::Client client;
    struct Case {
        std::size_t size;
        bool read_body;
        bool ok;
    };
    const Case cases[] = {
        {http::MAX_BODY, true, true},
        {http::MAX_BODY + 1, true, false},
        {http::MAX_BODY + 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        server.set_reply(200, std::string(c.size, 'x'));
        auto req = http::Request::get(server.base() + "/big");
        req.read_body = c.read_body;
        auto r = client.call(req);
        ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().chain());
        if (c.ok) {
            EXPECT_EQ(r->body.size(), c.read_body ? c.size : 0u);
        } else {
            EXPECT_NE(r.error().chain().find("larger than"), std::string::npos) << r.error().chain();
        }
    }
}

TEST(HttpClient, AsynchronousCallRunsOnThePoolAndPostsJson) {
    FakeHttp server;
    server.set_reply(201, R"({"ok":true})");
    util::Runtime rt;
    auto client = std::make_shared<http::Client>();
    auto r = boost::asio::co_spawn(rt.executor(),
                                   http::call(client, rt.blocking(),
                                              http::Request::post_json(server.base() + "/p", R"({"a":1})")),
                                   boost::asio::use_future)
                 .get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"ok":true})");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "POST");
    EXPECT_EQ(server.requests()[0].content_type, "application/json");
    EXPECT_EQ(server.requests()[0].body, R"({"a":1})");
}

} // namespace
