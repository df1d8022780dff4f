// The accept prompt: the environment switch and the answers of the box, through the platform seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/prompt.hpp"
#include "platform/message_box.hpp"

namespace {

namespace asio = boost::asio;

struct AnswererReset {
    ~AnswererReset() {
        message_box::set_answerer({});
        ::unsetenv("QLM_AUTO_ACCEPT");
    }
};

bool decide(std::uint64_t from) {
    asio::io_context io;
    asio::thread_pool pool(1);
    auto fut = asio::co_spawn(io, app::accept_connection(pool, from), asio::use_future);
    io.run();
    pool.join();
    return fut.get();
}

TEST(AcceptPrompt, EnvironmentDecidesWhetherTheBoxIsAsked) {
    AnswererReset reset;
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool box_asked;
    };
    const Case cases[] = {
        {"unset", std::nullopt, true},
        {"empty", std::string(), false},
        {"one", std::string("1"), false},
        {"invalid UTF-8 counts as unset", std::string("\xff\xfe"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> asked{0};
        message_box::set_answerer([&](const std::string&, const std::string&) {
            ++asked;
            return message_box::IDNO;
        });
        if (c.value)
            ::setenv("QLM_AUTO_ACCEPT", c.value->c_str(), 1);
        else
            ::unsetenv("QLM_AUTO_ACCEPT");
        EXPECT_EQ(decide(7), !c.box_asked) << "auto-accept gives true, the box said No";
        EXPECT_EQ(asked.load(), c.box_asked ? 1 : 0);
    }
}

TEST(AcceptPrompt, OnlyYesAccepts) {
    AnswererReset reset;
    ::unsetenv("QLM_AUTO_ACCEPT");
    struct Case {
        const char* name;
        int answer; // -1: the job throws
        bool accepted;
    };
    for (const Case& c : {Case{"yes", 6, true}, Case{"no", 7, false}, Case{"box failed", 0, false},
                          Case{"unknown code", 1, false}, Case{"job throws", -1, false}}) {
        SCOPED_TRACE(c.name);
        message_box::set_answerer([&](const std::string&, const std::string&) -> int {
            if (c.answer < 0) throw std::runtime_error("box crashed");
            return c.answer;
        });
        EXPECT_EQ(decide(1), c.accepted);
    }
}

TEST(AcceptPrompt, CaptionAndTextAreExactWithThePlainDecimalId) {
    AnswererReset reset;
    ::unsetenv("QLM_AUTO_ACCEPT");
    std::string caption, text;
    message_box::set_answerer([&](const std::string& cap, const std::string& t) {
        caption = cap;
        text = t;
        return message_box::IDYES;
    });
    EXPECT_TRUE(decide(18446744073709551615ull));
    EXPECT_EQ(caption, "quillmaren \xe2\x80\x94 incoming connection");
    EXPECT_EQ(
        text,
        "Allow 18446744073709551615 to view and control this PC?\n\nOnly accept if you know who this is.");
}

TEST(AcceptPrompt, NoDisplayIsARefusalNotACrash) {
    ::unsetenv("QLM_AUTO_ACCEPT");
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(decide(5));
    if (display) ::setenv("DISPLAY", saved.c_str(), 1);
}

} // namespace
