#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "rtc/auth.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
using rtc::AuthGuard;
using rtc::AuthVerdict;

namespace {

const std::string RIGHT = R"({"password":"RIGHT"})";
const std::string WRONG = R"({"password":"wrong"})";

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    AuthGuard::Clock fn() {
        return [this] { return now; };
    }
};

// Records what the host's check sends and whether it closed the connection.
struct FakeLink {
    std::vector<std::string> sent;
    int closes = 0;
    rtc::AuthLink link() {
        return {[this](std::string_view b) { sent.emplace_back(b); }, [this] { ++closes; }};
    }
};

struct HostSide {
    FakeLink link;
    std::shared_ptr<std::atomic<bool>> authenticated = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    rtc::HostAuthCheck check;
    explicit HostSide(AuthGuard& g) : check("RIGHT", link.link(), authenticated, closed, g) {}
};

} // namespace

TEST(AuthLockout, LengthsDoubleFromThirtySecondsUpToFiveMinutes) {
    std::vector<std::pair<std::uint32_t, long>> table = {{1, 30},  {2, 60},  {3, 120},
                                                         {4, 240}, {5, 300}, {6, 300}};
    for (auto [level, secs] : table)
        EXPECT_EQ(rtc::auth_lock_length(level).count(), secs) << "level " << level;
}

// The whole sequence of one process: wrong attempts lock after every fifth, a lock-out refuses even
// the right password without counting it, expiry does not lower the level, and a success resets.
TEST(AuthLockout, SequenceFollowsTheFailureCountAndLevel) {
    FakeClock clock;
    AuthGuard g(clock.fn());
    auto wrong_times = [&](int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(g.judge("RIGHT", WRONG), AuthVerdict::Rejected) << "attempt " << i;
    };

    wrong_times(4);
    EXPECT_FALSE(g.locked());
    wrong_times(1);
    ASSERT_TRUE(g.locked());
    EXPECT_EQ(g.state().level, 1u);
    EXPECT_EQ(*g.state().locked_until, clock.now + 30s);

    clock.now += 29s;
    EXPECT_EQ(g.judge("RIGHT", RIGHT), AuthVerdict::Locked)
        << "the right password is not examined while locked";
    EXPECT_EQ(g.judge("RIGHT", WRONG), AuthVerdict::Locked);
    EXPECT_EQ(g.state().failures, 0u) << "refused attempts are not counted";

    clock.now += 1s; // exactly the end: no longer locked
    EXPECT_FALSE(g.locked());
    EXPECT_TRUE(g.state().locked_until) << "an expired lock-out is left in place";

    // Levels 2..6 and one more at the cap; every lock-out runs out before the next five.
    for (long expect : {60L, 120L, 240L, 300L, 300L, 300L}) {
        wrong_times(5);
        ASSERT_TRUE(g.locked());
        EXPECT_EQ(*g.state().locked_until - clock.now, std::chrono::seconds(expect));
        clock.now += std::chrono::seconds(expect) - 1s;
        EXPECT_TRUE(g.locked());
        clock.now += 1s;
        EXPECT_FALSE(g.locked());
    }
    EXPECT_EQ(g.state().level, 6u);

    EXPECT_EQ(g.judge("RIGHT", RIGHT), AuthVerdict::Accepted);
    EXPECT_EQ(g.state().level, 0u);
    EXPECT_FALSE(g.state().locked_until);
    wrong_times(5);
    EXPECT_EQ(*g.state().locked_until - clock.now, 30s) << "a success starts the levels again";
}

TEST(AuthLockout, SuccessClearsTheFailureCount) {
    FakeClock clock;
    AuthGuard g(clock.fn());
    for (int i = 0; i < 4; ++i)
        g.record(false);
    g.record(true);
    for (int i = 0; i < 4; ++i)
        g.record(false);
    EXPECT_FALSE(g.locked());
    g.record(false);
    EXPECT_TRUE(g.locked());
}

// Sessions racing wrong attempts into one record: exactly five are judged before the lock-out. With
// the lock test and the record as two lockings, an attempt that passed the test while another
// session's fifth failure was being recorded would still be judged, counted and answered.
TEST(AuthLockout, ParallelAttemptsCannotSlipPastALockOut) {
    FakeClock clock;
    for (int round = 0; round < 300; ++round) {
        AuthGuard g(clock.fn());
        std::atomic<int> rejected{0}, ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                ready++;
                while (ready.load() < 4)
                    std::this_thread::yield();
                for (int i = 0; i < 3; ++i)
                    if (g.judge("RIGHT", WRONG) == AuthVerdict::Rejected) rejected++;
            });
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(rejected.load(), 5) << "round " << round;
        ASSERT_EQ(g.state().level, 1u);
    }
}

TEST(AuthMessages, HostRepliesAreByteExact) {
    EXPECT_EQ(rtc::AUTH_NEED, R"({"need":"password"})");
    EXPECT_EQ(rtc::AUTH_NEED.size(), 19u);
    EXPECT_EQ(rtc::AUTH_OK.size(), 11u);
    EXPECT_EQ(rtc::AUTH_REJECTED.size(), 12u);
    EXPECT_EQ(rtc::AUTH_LOCKED, R"({"ok":false,"locked":true})");
    EXPECT_EQ(rtc::AUTH_LOCKED.size(), 26u);
    EXPECT_EQ(rtc::password_message("RIGHT"), RIGHT);
    EXPECT_EQ(rtc::password_message("a\"b\\c\n\x01 é"), "{\"password\":\"a\\\"b\\\\c\\n\\u0001 é\"}");
    EXPECT_EQ(rtc::password_message(""), R"({"password":""})");
}

TEST(AuthMessages, AttemptReadingTable) {
    struct Case {
        std::string msg;
        bool accepted;
    };
    std::vector<Case> cases = {
        {RIGHT, true},
        {R"({"password":"RIGHT","user":"x"})", true},      // further members are ignored
        {"\n {\"password\":\"RIGHT\"} \t", true},          // white space around the value
        {R"({"password":"\u0052IGHT"})", true},            // escapes are JSON's, not the password's
        {R"({"password":"x","password":"RIGHT"})", false}, // a key given twice is malformed
        {R"({"password":"RIGHT","password":"RIGHT"})", false},
        {R"({"password":"RIGHT "})", false}, // no trimming
        {R"({"password":"right"})", false},  // no case folding
        {R"({"password":"RIGH"})", false},
        {R"({"password":"RIGHTT"})", false},
        {R"({"password":5})", false},
        {R"({"password":null})", false},
        {R"({"pass":"RIGHT"})", false},
        {R"(["RIGHT"])", false},
        {R"("RIGHT")", false},
        {"RIGHT", false},
        {R"({"password":"RIGHT"}x)", false},
        {"", false},
        {std::string("{\"password\":\"RIGHT\xff\"}"), false},
    };
    for (const auto& c : cases) {
        AuthGuard g;
        EXPECT_EQ(g.judge("RIGHT", c.msg), c.accepted ? AuthVerdict::Accepted : AuthVerdict::Rejected)
            << c.msg;
        EXPECT_EQ(g.state().failures, c.accepted ? 0u : 1u) << "every unreadable attempt counts: " << c.msg;
    }
}

TEST(AuthMessages, ComparisonNeedsEqualLengthAndBytes) {
    EXPECT_TRUE(rtc::password_matches("pässwörd", "pässwörd"));
    EXPECT_FALSE(rtc::password_matches("pässwörd", "passwörd"));
    EXPECT_FALSE(rtc::password_matches("abc", std::string("abc\0", 4)));
    EXPECT_FALSE(rtc::password_matches("abcdef", "abcdeg"));
    EXPECT_FALSE(rtc::password_matches("abcdef", "Xbcdef"));
}

TEST(AuthMessages, SessionPasswordEmptyMeansNone) {
    EXPECT_FALSE(rtc::session_password(std::nullopt));
    EXPECT_FALSE(rtc::session_password(std::string()));
    EXPECT_EQ(rtc::session_password(std::string(" ")), " ") << "a blank is a password like any other";
    EXPECT_EQ(rtc::session_password(std::string("pw")), "pw");
}

TEST(HostAuthCheck, RightPasswordAdmitsAndMayBeRepeated) {
    FakeClock clock;
    AuthGuard g(clock.fn());
    HostSide h(g);
    qlm_test::LogCapture logs("quillmaren::rtc");
    h.check(RIGHT);
    EXPECT_TRUE(h.authenticated->load());
    h.check(RIGHT);
    EXPECT_EQ(h.link.sent, (std::vector<std::string>{std::string(rtc::AUTH_OK), std::string(rtc::AUTH_OK)}));
    EXPECT_EQ(h.link.closes, 0);
    EXPECT_FALSE(h.closed->load());
    EXPECT_TRUE(logs.has("info controller authenticated"));
}

TEST(HostAuthCheck, WrongPasswordAfterSuccessClosesButLeavesTheFlag) {
    FakeClock clock;
    AuthGuard g(clock.fn());
    HostSide h(g);
    qlm_test::LogCapture logs("quillmaren::rtc");
    h.check(RIGHT);
    h.check(R"({"password":"guess-123"})");
    EXPECT_EQ(h.link.sent.back(), rtc::AUTH_REJECTED);
    EXPECT_TRUE(h.closed->load());
    EXPECT_EQ(h.link.closes, 1);
    EXPECT_TRUE(h.authenticated->load());
    EXPECT_TRUE(logs.has("warning controller failed password auth — closing"));
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.find("guess-123"), std::string::npos) << l;
        EXPECT_EQ(l.find("RIGHT"), std::string::npos) << l;
    }
}

// A message that arrives while a refused session is still closing is no further attempt.
TEST(HostAuthCheck, NothingIsJudgedOnceTheSessionIsClosing) {
    FakeClock clock;
    AuthGuard g(clock.fn());
    HostSide h(g);
    h.check(WRONG);
    h.check(WRONG);
    h.check(RIGHT);
    EXPECT_EQ(h.link.sent, std::vector<std::string>{std::string(rtc::AUTH_REJECTED)});
    EXPECT_EQ(g.state().failures, 1u);
    EXPECT_FALSE(h.authenticated->load());
}

// One session's lock-out refuses the attempts of every other session of the process.
TEST(HostAuthCheck, LockOutIsSharedBySessions) {
    FakeClock clock;
    AuthGuard g(clock.fn());
    for (int i = 0; i < 5; ++i) {
        HostSide h(g);
        h.check(WRONG);
        EXPECT_EQ(h.link.sent, std::vector<std::string>{std::string(rtc::AUTH_REJECTED)}) << "session " << i;
        EXPECT_TRUE(h.closed->load());
    }
    qlm_test::LogCapture logs("quillmaren::rtc");
    HostSide other(g);
    other.check(RIGHT);
    EXPECT_EQ(other.link.sent, std::vector<std::string>{std::string(rtc::AUTH_LOCKED)});
    EXPECT_TRUE(other.closed->load());
    EXPECT_EQ(other.link.closes, 1);
    EXPECT_FALSE(other.authenticated->load());
    EXPECT_TRUE(logs.has("warning unattended auth locked out (too many failed attempts) — closing"));

    clock.now += 30s;
    HostSide later(g);
    later.check(RIGHT);
    EXPECT_TRUE(later.authenticated->load());
}

TEST(HostAuthCheck, PromptSendsTheDemand) {
    std::vector<std::string> sent;
    rtc::HostAuthPrompt p{[&](std::string_view b) { sent.emplace_back(b); }};
    p();
    EXPECT_EQ(sent, std::vector<std::string>{std::string(rtc::AUTH_NEED)});
}

TEST(AuthReplyHandler, ControllerTable) {
    using V = rtc::AuthVerdict;
    struct Case {
        std::string msg;
        std::string env;
        std::vector<std::string> sent;
        bool need_after; // need_password starts false
        int repaints;
        std::vector<V> told; // what the owner hears of the host's verdict
    };
    const std::string demand(rtc::AUTH_NEED);
    std::vector<Case> cases = {
        {demand, "pw\"1", {R"({"password":"pw\"1"})"}, false, 0, {}},
        {demand, "", {}, true, 1, {}},
        {R"({"need":null})", "", {}, true, 1, {}},                 // the value of "need" is not examined
        {R"({"need":"password","ok":true})", "", {}, true, 1, {}}, // a demand only
        {std::string(rtc::AUTH_OK), "", {}, false, 1, {V::Accepted}},
        {std::string(rtc::AUTH_REJECTED), "", {}, true, 1, {V::Rejected}},
        // The lock-out's refusal is told apart, so the user learns to wait rather than to retype.
        {std::string(rtc::AUTH_LOCKED), "pw", {}, true, 1, {V::Locked}},
        {R"({"ok":false,"locked":false})", "", {}, true, 1, {V::Rejected}},
        {R"({"ok":false,"locked":"yes"})", "", {}, true, 1, {V::Rejected}},
        {R"({"ok":"true"})", "pw", {}, false, 0, {}},
        {R"({"ok":true,"ok":true})", "pw", {}, false, 0, {}},
        {"{}", "pw", {}, false, 0, {}},
        {"not json", "pw", {}, false, 0, {}},
        {"[1]", "pw", {}, false, 0, {}},
    };
    for (const auto& c : cases) {
        qlm_test::LogCapture log("quillmaren::rtc");
        std::vector<std::string> sent;
        std::vector<V> told;
        int repaints = 0;
        auto need = std::make_shared<std::atomic<bool>>(false);
        rtc::AuthReplyHandler h([&](std::string_view b) { sent.emplace_back(b); }, need, [&] { ++repaints; },
                                [&] { return c.env; },
                                [&](V v) {
                                    EXPECT_EQ(repaints, 0) << "the owner hears of it before the repaint";
                                    told.push_back(v);
                                });
        h(c.msg);
        EXPECT_EQ(sent, c.sent) << c.msg;
        EXPECT_EQ(need->load(), c.need_after) << c.msg;
        EXPECT_EQ(repaints, c.repaints) << c.msg;
        EXPECT_EQ(told, c.told) << c.msg;
        const bool refused = !c.told.empty() && c.told[0] != V::Accepted;
        EXPECT_EQ(log.has("warning password rejected by host"), refused) << c.msg;
    }
}

TEST(AuthReplyHandler, EnvironmentPasswordMustBeUtf8) {
    const char* old = std::getenv("QLM_PASSWORD");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("QLM_PASSWORD");
    EXPECT_EQ(rtc::env_password(), "");
    ::setenv("QLM_PASSWORD", "pässwort", 1);
    EXPECT_EQ(rtc::env_password(), "pässwort");
    for (const char* bad : {"\xff", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        ::setenv("QLM_PASSWORD", bad, 1);
        EXPECT_EQ(rtc::env_password(), "") << "invalid UTF-8 counts as empty";
    }
    if (saved)
        ::setenv("QLM_PASSWORD", saved->c_str(), 1);
    else
        ::unsetenv("QLM_PASSWORD");
}

// A host that keeps asking: the password goes out once per session, and a demand after a refusal ends it.
TEST(AuthReplyHandler, AnswersOneDemandAndEndsTheSessionOnADemandAfterARefusal) {
    const std::string demand(rtc::AUTH_NEED), refused(rtc::AUTH_REJECTED), locked(rtc::AUTH_LOCKED);
    struct Case {
        std::vector<std::string> from_host;
        std::size_t answers;
        int ends;
    };
    const std::vector<Case> cases = {
        {std::vector<std::string>(5000, demand), 1, 0},
        {{demand, refused, demand}, 1, 1},
        {{demand, locked, demand, demand, demand}, 1, 1},
        {{demand, std::string(rtc::AUTH_OK)}, 1, 0},
        {{refused, demand}, 0, 1},
    };
    for (const auto& c : cases) {
        std::size_t answers = 0;
        int ends = 0;
        auto need = std::make_shared<std::atomic<bool>>(false);
        rtc::AuthReplyHandler h([&](std::string_view) { ++answers; }, need, {},
                                [] { return std::string("pw"); }, {}, [&] { ++ends; });
        for (const auto& m : c.from_host)
            h(m);
        EXPECT_EQ(answers, c.answers) << c.from_host.size() << " messages, the second " << c.from_host.at(1);
        EXPECT_EQ(ends, c.ends) << c.from_host.size() << " messages, the second " << c.from_host.at(1);
    }
}
