// Two clipboard text syncs joined by a real data channel, each with a clipboard in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/clipboard.hpp"
#include "rtc/clipboard_sync.hpp"
#include "support/log_capture.hpp"
#include "support/mem_clipboard.hpp"
#include "support/pair.hpp"

using namespace std::chrono_literals;

namespace {

using qlm_test::MemClipboard;

clipboard::Flag flag(bool v) { return std::make_shared<std::atomic<bool>>(v); }

// A text of `n` bytes of valid UTF-8 with multi-byte characters all through it.
std::string big_text(std::size_t n) {
    std::string s;
    for (int line = 0; s.size() < n; ++line) s += "line " + std::to_string(line) + " \u00fc\u4e16\u754c\n";
    s.resize(n);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
    return s;
}

// A sync on each side of a "clipboard" channel that the host creates; true once the channel is open.
bool join_syncs(util::Runtime& rt, qlm_test::Pair& p, std::shared_ptr<MemClipboard> host_cb,
                std::shared_ptr<MemClipboard> ctrl_cb, clipboard::Flag host_stop, clipboard::Flag ctrl_stop) {
    auto ch = p.host->create_data_channel("clipboard").value();
    auto open = std::make_shared<qlm_test::Latest<bool>>();
    ch->on_open([open] { open->set(true); });
    p.ctrl->on_data_channel([&rt, ctrl_cb, ctrl_stop](std::shared_ptr<webrtc::DataChannel> dc) {
        clipboard::spawn_clipboard(rt.executor(), dc, ctrl_stop, flag(true), ctrl_cb);
    });
    clipboard::spawn_clipboard(rt.executor(), ch, host_stop, flag(true), host_cb);
    p.negotiate();
    return open->wait_for(true);
}

} // namespace

TEST(ClipboardWire, TextsWithinTheLimitArePlainLargerOnesGoInPieces) {
    constexpr std::size_t limit = 16;
    struct Case {
        std::size_t size;
        std::size_t messages;
    } cases[] = {{0, 1}, {1, 1}, {limit, 1}, {limit + 1, 2}, {3 * (limit - 2), 3}, {3 * (limit - 2) + 1, 4}};
    for (const auto& c : cases) {
        std::string text(c.size, 'x');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        auto msgs = clipboard::text_messages(text, limit);
        ASSERT_EQ(msgs.size(), c.messages) << c.size;
        if (c.messages == 1) {
            EXPECT_EQ(msgs[0], text) << "one plain message, as always";
        }
        clipboard::TextJoiner j;
        std::optional<std::string> out;
        for (std::size_t i = 0; i < msgs.size(); ++i) {
            EXPECT_LE(msgs[i].size(), limit);
            out = j.push(msgs[i]);
            EXPECT_EQ(out.has_value(), i + 1 == msgs.size()) << c.size << " piece " << i;
        }
        EXPECT_EQ(out, text) << c.size;
    }

    clipboard::TextJoiner j;
    auto pieces = clipboard::text_messages(std::string(40, 'p'), limit);
    EXPECT_FALSE(j.push(pieces[0]));
    EXPECT_EQ(j.push("plain"), "plain") << "a plain text ends an unfinished one";
    EXPECT_FALSE(j.push(pieces.back())) << "its rest is nothing but a stray last piece";
    EXPECT_FALSE(j.push(std::string("\xff\x07", 2) + "abc")) << "an unknown flag is dropped";
    EXPECT_FALSE(j.push(std::string("\xff", 1)));
    EXPECT_EQ(j.push(""), "") << "the empty text is a plain message";
}

// Pieces past the limit: the partial text is let go with one warning, the rest of that text up to its
// last piece is dropped as it comes, and the next text joins as usual.
TEST(ClipboardWire, ATextGrowingPastTheLimitIsDroppedWithOneWarning) {
    qlm_test::LogCapture log("quillmaren::clipboard");
    constexpr std::size_t limit = 1u << 20;
    clipboard::TextJoiner j(limit);
    const std::string more = std::string("\xff\x00", 2) + std::string(1000, 'm');
    const std::string last = std::string("\xff\x01", 2) + "end";
    for (std::size_t i = 0; i < 3 * limit / 1000; ++i)
        ASSERT_FALSE(j.push(more)) << i;
    EXPECT_FALSE(j.push(last)) << "the tail of a dropped text is no text";
    EXPECT_EQ(j.push(more), std::nullopt);
    EXPECT_EQ(j.push(last), std::string(1000, 'm') + "end") << "the next text joins";
    int warnings = 0;
    for (const auto& l : log.lines())
        warnings += l.find("clipboard text over 1 MiB dropped") != std::string::npos;
    EXPECT_EQ(warnings, 1);

    // A plain text, too, ends the dropping.
    for (std::size_t i = 0; i < 2 * limit / 1000; ++i)
        ASSERT_FALSE(j.push(more));
    EXPECT_EQ(j.push("plain"), "plain");
    EXPECT_FALSE(j.push(last)) << "a stray last piece after it";
}

TEST(ClipboardSync, AFiveMebibyteTextCrossesARealChannelIntact) {
    util::Runtime rt{2, 1};
    qlm_test::Pair p(rt);
    auto host_cb = std::make_shared<MemClipboard>(), ctrl_cb = std::make_shared<MemClipboard>();
    auto stop = flag(false);
    ASSERT_TRUE(join_syncs(rt, p, host_cb, ctrl_cb, stop, stop));
    std::this_thread::sleep_for(400ms);

    const std::string text = big_text(5 * 1024 * 1024);
    host_cb->copy(text);
    bool arrived = false;
    for (int i = 0; i < 300 && !arrived; ++i) {
        std::this_thread::sleep_for(100ms);
        arrived = ctrl_cb->now() == text;
    }
    EXPECT_TRUE(arrived) << "the text did not arrive whole";
    // Within the limit the wire form is unchanged: a small text still crosses as one plain message.
    ctrl_cb->copy("small again");
    for (int i = 0; i < 100 && host_cb->now() != "small again"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host_cb->now(), "small again");
    stop->store(true);
    std::this_thread::sleep_for(500ms);
}

TEST(ClipboardSync, TwoSyncsOverARealChannelFollowEachOtherAndStop) {
    util::Runtime rt{2, 1};
    qlm_test::Pair p(rt);
    auto host_cb = std::make_shared<MemClipboard>(), ctrl_cb = std::make_shared<MemClipboard>();
    host_cb->copy("host start");
    ctrl_cb->copy("ctrl start");
    auto host_stop = flag(false), ctrl_stop = flag(false);
    ASSERT_TRUE(join_syncs(rt, p, host_cb, ctrl_cb, host_stop, ctrl_stop));

    auto eventually = [](auto pred) {
        for (int i = 0; i < 100 && !pred(); ++i) std::this_thread::sleep_for(50ms);
        return pred();
    };
    std::this_thread::sleep_for(400ms);
    host_cb->copy("from the host, ü");
    EXPECT_TRUE(eventually([&] { return ctrl_cb->now() == "from the host, ü"; }));
    ctrl_cb->copy("from the controller");
    EXPECT_TRUE(eventually([&] { return host_cb->now() == "from the controller"; }));
    std::this_thread::sleep_for(1500ms);
    {
        std::lock_guard lk(host_cb->mu);
        EXPECT_EQ(host_cb->writes, std::vector<std::string>{"from the controller"}) << "no echo";
    }
    {
        std::lock_guard lk(ctrl_cb->mu);
        EXPECT_EQ(ctrl_cb->writes, std::vector<std::string>{"from the host, ü"}) << "no echo";
    }

    host_stop->store(true);
    ctrl_stop->store(true);
    std::this_thread::sleep_for(800ms);
    auto count = [](MemClipboard& m) { std::lock_guard lk(m.mu); return m.reads; };
    int h = count(*host_cb), c = count(*ctrl_cb);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(count(*host_cb), h) << "the poll thread ended";
    EXPECT_EQ(count(*ctrl_cb), c);
}
