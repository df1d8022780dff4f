// The clipboard text sync: its pass logic against a clipboard in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "desktop/clipboard.hpp"
#include "support/mem_clipboard.hpp"

using namespace std::chrono_literals;

namespace {

using qlm_test::MemClipboard;

clipboard::Flag flag(bool v) { return std::make_shared<std::atomic<bool>>(v); }

std::vector<std::string> drain(clipboard::Sync& s) {
    std::vector<std::string> out;
    while (auto t = s.outgoing().try_recv()) out.push_back(*t);
    return out;
}

struct Rig {
    boost::asio::io_context io;
    std::shared_ptr<MemClipboard> cb = std::make_shared<MemClipboard>();
    clipboard::Flag stop = flag(false), enabled = flag(true);
    clipboard::Sync sync{io.get_executor(), cb, stop, enabled};
};

} // namespace

TEST(ClipboardSync, SendsOnlyRealLocalChanges) {
    Rig r;
    r.cb->copy("at start");
    r.sync.begin();
    r.sync.pass();
    EXPECT_TRUE(drain(r.sync).empty()) << "the text present at start is not sent";

    r.cb->copy("one");
    r.sync.pass();
    r.sync.pass();
    EXPECT_EQ(drain(r.sync), std::vector<std::string>{"one"}) << "sent once, not again on the next pass";

    for (auto t : {std::optional<std::string>(""), std::optional<std::string>()}) {
        r.cb->copy(t);
        r.sync.pass();
        EXPECT_TRUE(drain(r.sync).empty());
        EXPECT_EQ(r.sync.last(), "one") << "empty or unreadable keeps the shared text";
    }
    r.cb->copy("one");
    r.sync.pass();
    EXPECT_TRUE(drain(r.sync).empty()) << "the shared text again is no change";
}

TEST(ClipboardSync, PeerTextsWinTheirPassAndDoNotEchoBack) {
    Rig r;
    r.sync.begin();
    r.cb->copy("local copy");
    r.sync.on_message("a");
    r.sync.on_message("b");
    int reads = r.cb->reads;
    r.sync.pass();
    EXPECT_EQ(r.cb->writes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.cb->reads, reads) << "the local clipboard is not read in a pass that wrote";
    r.sync.pass();
    EXPECT_TRUE(drain(r.sync).empty()) << "neither the peer's text nor the overwritten local one goes out";

    r.sync.on_message("b");
    r.sync.pass();
    EXPECT_EQ(r.cb->writes.size(), 2u) << "the shared text from the peer is not written again";

    r.sync.on_message("");
    r.sync.pass();
    EXPECT_EQ(r.cb->now(), "") << "an empty text from the peer clears the clipboard";

    r.sync.on_message(std::string("\xff\xfe", 2));
    r.sync.on_message(std::string("\xed\xa0\x80", 3)); // an encoded surrogate
    r.sync.pass();
    EXPECT_EQ(r.cb->writes.size(), 3u) << "messages that are not UTF-8 are dropped";
}

// Texts arrive faster than passes come: only the newest wait, within the queue's bytes.
TEST(ClipboardSync, WaitingTextsAreBoundedAndTheNewestIsKept) {
    Rig r;
    r.sync.begin();
    const std::size_t big = clipboard::Sync::MAX_QUEUED_BYTES / 4 + 1;
    for (char c : std::string("abcdefgh"))
        r.sync.on_message(std::string(big, c));
    r.sync.pass();
    ASSERT_EQ(r.cb->writes.size(), 3u) << "three such texts fit, the older five went";
    EXPECT_EQ(r.cb->writes.front(), std::string(big, 'f'));
    EXPECT_EQ(r.cb->now(), std::string(big, 'h'));

    r.sync.finish();
    r.sync.on_message("after the end");
    r.sync.pass();
    EXPECT_EQ(r.cb->writes.size(), 3u) << "an ended sync takes no more";
}

TEST(ClipboardSync, NothingCrossesWhileDisabled) {
    Rig r;
    r.enabled->store(false);
    r.sync.begin();
    r.sync.on_message("before login");
    r.cb->copy("copied before login");
    r.sync.pass();
    EXPECT_TRUE(drain(r.sync).empty());
    EXPECT_TRUE(r.cb->writes.empty());

    // A text that arrived in the last gated moment must not be applied by the first open pass.
    r.sync.on_message("late, still gated");
    r.enabled->store(true);
    r.sync.pass();
    EXPECT_TRUE(r.cb->writes.empty());
    EXPECT_TRUE(drain(r.sync).empty()) << "the text copied while gated is not sent";

    r.cb->copy("after login");
    r.sync.pass();
    EXPECT_EQ(drain(r.sync), std::vector<std::string>{"after login"});
}

TEST(ClipboardSync, AFailedSendIsOfferedAgainByALaterPass) {
    Rig r;
    r.cb->copy("before");
    r.sync.begin();
    r.cb->copy("lost on the way");
    r.sync.pass();
    ASSERT_EQ(drain(r.sync), std::vector<std::string>{"lost on the way"});
    r.sync.sent(false);
    r.sync.pass();
    EXPECT_EQ(drain(r.sync), std::vector<std::string>{"lost on the way"}) << "retried";
    r.sync.sent(true);
    r.sync.pass();
    EXPECT_TRUE(drain(r.sync).empty()) << "sent once it went through";

    // A failure reported after the clipboard moved on gives nothing back: the newer text is the one to send.
    r.cb->copy("first");
    r.sync.pass();
    r.cb->copy("second");
    r.sync.pass();
    ASSERT_EQ(drain(r.sync), (std::vector<std::string>{"first", "second"}));
    r.sync.sent(false);
    r.sync.sent(true);
    r.sync.pass();
    EXPECT_TRUE(drain(r.sync).empty());
    EXPECT_EQ(r.sync.last(), "second");
}
