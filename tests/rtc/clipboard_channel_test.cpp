// Two clipboard text syncs joined by a real data channel, each with a clipboard in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/clipboard.hpp"
#include "rtc/clipboard_sync.hpp"
#include "support/mem_clipboard.hpp"
#include "support/pair.hpp"

using namespace std::chrono_literals;

namespace {

using qlm_test::MemClipboard;

clipboard::Flag flag(bool v) { return std::make_shared<std::atomic<bool>>(v); }

} // namespace

TEST(ClipboardSync, TwoSyncsOverARealChannelFollowEachOtherAndStop) {
    util::Runtime rt{2, 1};
    qlm_test::Pair p(rt);
    auto host_cb = std::make_shared<MemClipboard>(), ctrl_cb = std::make_shared<MemClipboard>();
    host_cb->copy("host start");
    ctrl_cb->copy("ctrl start");
    auto host_stop = flag(false), ctrl_stop = flag(false);
    auto ch = p.host->create_data_channel("clipboard").value();
    qlm_test::Latest<bool> open;
    ch->on_open([&] { open.set(true); });
    p.ctrl->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> dc) {
        clipboard::spawn_clipboard(rt.executor(), dc, ctrl_stop, flag(true), ctrl_cb);
    });
    clipboard::spawn_clipboard(rt.executor(), ch, host_stop, flag(true), host_cb);
    p.negotiate();
    ASSERT_TRUE(open.wait_for(true));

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
