// The chat, meta and voice senders over real data channels between two peer connections on 127.0.0.1.

#include <gtest/gtest.h>

#include "rtc/messages.hpp"
#include "support/pair.hpp"

using namespace std::chrono_literals;
using qlm_test::Latest;
using qlm_test::Pair;
using webrtc::ConnectionState;
using webrtc::DataChannel;
using webrtc::Message;

namespace {

// Both ends' chat, meta and voice slots, each with its FIFO, and what each end received.
struct Side {
    std::shared_ptr<rtc::ChannelSlot> chat = std::make_shared<rtc::ChannelSlot>();
    std::shared_ptr<rtc::ChannelSlot> meta = std::make_shared<rtc::ChannelSlot>();
    std::shared_ptr<rtc::ChannelSlot> voice = std::make_shared<rtc::ChannelSlot>();
    rtc::SendFifo chat_fifo, meta_fifo, voice_fifo;
    Latest<Message> chat_got, meta_got, voice_got;
    Latest<std::string> opened;
    Latest<std::shared_ptr<DataChannel>> announced;

    explicit Side(util::Runtime& rt)
        : chat_fifo(boost::asio::make_strand(rt.executor())),
          meta_fifo(boost::asio::make_strand(rt.executor())),
          voice_fifo(boost::asio::make_strand(rt.executor())) {}

    void attach(const std::shared_ptr<DataChannel>& dc, bool fill_slot) {
        const auto& l = dc->label();
        auto* got = l == "chat" ? &chat_got : l == "meta" ? &meta_got : &voice_got;
        dc->on_message([got](Message m) { got->set(std::move(m)); });
        dc->on_open([this, l] { opened.set(l); });
        announced.set(dc);
        if (!fill_slot) return;
        (l == "chat" ? chat : l == "meta" ? meta : voice)->set(dc);
    }
};

struct Ends {
    Pair p;
    Side host, ctrl;
    std::shared_ptr<DataChannel> host_chat, host_meta, host_voice;
    bool ctrl_fills_slots = true;

    explicit Ends(util::Runtime& rt, bool fill_ctrl = true)
        : p(rt), host(rt), ctrl(rt), ctrl_fills_slots(fill_ctrl) {
        host_chat = p.host->create_data_channel("chat").value();
        host_meta = p.host->create_data_channel("meta").value();
        host_voice = p.host->create_data_channel("voice", {false, 0}).value();
        for (auto& dc : {host_chat, host_meta, host_voice})
            host.attach(dc, true);
        p.ctrl->on_data_channel(
            [this](std::shared_ptr<DataChannel> dc) { ctrl.attach(dc, ctrl_fills_slots); });
        p.negotiate();
    }
    ~Ends() { p.close_both(); }

    bool up() {
        return p.ctrl_states.wait_for(ConnectionState::Connected) &&
               host.opened.wait([](auto& v) { return v.size() == 3; }) &&
               ctrl.opened.wait([](auto& v) { return v.size() == 3; });
    }
};

std::vector<std::string> chat_lines(const std::vector<Message>& got) {
    std::vector<std::string> out;
    for (const auto& m : got) {
        EXPECT_TRUE(m.binary);
        out.push_back(rtc::decode_chat(m.data).value_or("<refused>"));
    }
    return out;
}

} // namespace

class MessagesChannel : public ::testing::Test {
protected:
    util::Runtime rt{2, 1};
};

// A burst from a caller that never waits: every line arrives, in the order given.
TEST_F(MessagesChannel, TwoHundredChatLinesArriveInOrder) {
    Ends e(rt);
    ASSERT_TRUE(e.up());
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i)
        lines.push_back("line " + std::to_string(i) + " " + std::string(i * 7, 'x'));
    for (const auto& l : lines)
        rtc::send_chat(e.ctrl.chat_fifo, e.ctrl.chat, nullptr, l);
    ASSERT_TRUE(e.host.chat_got.wait([](auto& v) { return v.size() == 200; }));
    EXPECT_EQ(chat_lines(e.host.chat_got.all()), lines);

    auto gate = std::make_shared<std::atomic<bool>>(true);
    for (const auto& l : lines)
        rtc::send_chat(e.host.chat_fifo, e.host.chat, gate, l);
    ASSERT_TRUE(e.ctrl.chat_got.wait([](auto& v) { return v.size() == 200; }));
    EXPECT_EQ(chat_lines(e.ctrl.chat_got.all()), lines);
}

TEST_F(MessagesChannel, ConsecutiveVoicePacketsKeepTheirOrder) {
    Ends e(rt);
    ASSERT_TRUE(e.up());
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
        std::vector<std::uint8_t> pkt(200, static_cast<std::uint8_t>(i));
        pkt[0] = 1;
        sent.emplace_back(pkt.begin(), pkt.end());
        rtc::send_voice(e.ctrl.voice_fifo, e.ctrl.voice, nullptr, std::move(pkt));
    }
    // Without retransmission a loaded machine may lose some; what arrives keeps the order given.
    e.host.voice_got.wait([](auto& v) { return v.size() == 100; }, 3000ms);
    auto got = e.host.voice_got.all();
    ASSERT_FALSE(got.empty());
    std::size_t next = 0;
    for (const auto& m : got) {
        while (next < sent.size() && sent[next] != m.data) ++next;
        ASSERT_LT(next, sent.size()) << "a packet arrived out of order or altered";
        ++next;
    }
}

// The host before admission: chat and voice are dropped, meta goes out; afterwards all three do.
TEST_F(MessagesChannel, HostGatesChatAndVoiceUntilAdmission) {
    Ends e(rt);
    ASSERT_TRUE(e.up());
    auto authenticated = std::make_shared<std::atomic<bool>>(false);
    rtc::send_chat(e.host.chat_fifo, e.host.chat, authenticated, "too early");
    rtc::send_voice(e.host.voice_fifo, e.host.voice, authenticated, {0x02});
    rtc::send_meta(e.host.meta_fifo, e.host.meta, R"({"name":"host-pc"})");
    ASSERT_TRUE(e.ctrl.meta_got.wait_for({true, R"({"name":"host-pc"})"}));

    authenticated->store(true);
    rtc::send_chat(e.host.chat_fifo, e.host.chat, authenticated, "admitted");
    rtc::send_voice(e.host.voice_fifo, e.host.voice, authenticated, {0x03});
    ASSERT_TRUE(e.ctrl.chat_got.wait([](auto& v) { return !v.empty(); }));
    ASSERT_TRUE(e.ctrl.voice_got.wait([](auto& v) { return !v.empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(chat_lines(e.ctrl.chat_got.all()), std::vector<std::string>{"admitted"});
    EXPECT_EQ(e.ctrl.voice_got.all(), (std::vector<Message>{Message{true, "\x03"}}));
}

// Meta bytes go out as given, without a check; an escape-heavy chat line the receiver would refuse
// is not sent at all.
TEST_F(MessagesChannel, MetaIsUncheckedAndOverlongChatStaysHome) {
    Ends e(rt);
    ASSERT_TRUE(e.up());
    std::string big(5000, 'm');
    rtc::send_meta(e.ctrl.meta_fifo, e.ctrl.meta, big);
    std::string multibyte;
    for (int i = 0; i < 2000; ++i)
        multibyte += "é";
    rtc::send_chat(e.ctrl.chat_fifo, e.ctrl.chat, nullptr, std::string(4000, '"'));
    rtc::send_chat(e.ctrl.chat_fifo, e.ctrl.chat, nullptr, multibyte);
    ASSERT_TRUE(e.host.meta_got.wait_for({true, big}));
    ASSERT_TRUE(e.host.chat_got.wait([](auto& v) { return !v.empty(); }));
    EXPECT_EQ(chat_lines(e.host.chat_got.all()), std::vector<std::string>{multibyte});
}

// Sends into an empty slot are dropped, not kept until a channel arrives.
TEST_F(MessagesChannel, EmptySlotDropsAndQueuesNothing) {
    Ends e(rt, false);
    ASSERT_TRUE(e.up());
    EXPECT_FALSE(rtc::voice_ready(*e.ctrl.voice));
    rtc::send_chat(e.ctrl.chat_fifo, e.ctrl.chat, nullptr, "lost");
    rtc::send_meta(e.ctrl.meta_fifo, e.ctrl.meta, R"({"name":"lost"})");
    std::this_thread::sleep_for(100ms);

    // Now the slots get the channels that were announced, as the controller's dispatch would.
    for (const auto& dc : e.ctrl.announced.all())
        (dc->label() == "chat" ? e.ctrl.chat : dc->label() == "meta" ? e.ctrl.meta : e.ctrl.voice)->set(dc);
    EXPECT_TRUE(rtc::voice_ready(*e.ctrl.voice));
    rtc::send_chat(e.ctrl.chat_fifo, e.ctrl.chat, nullptr, "kept");
    rtc::send_meta(e.ctrl.meta_fifo, e.ctrl.meta, R"({"name":"kept"})");
    ASSERT_TRUE(e.host.chat_got.wait([](auto& v) { return !v.empty(); }));
    ASSERT_TRUE(e.host.meta_got.wait([](auto& v) { return !v.empty(); }));
    // Both channels are ordered: a queued early message would have come first.
    EXPECT_EQ(chat_lines(e.host.chat_got.all()), std::vector<std::string>{"kept"});
    EXPECT_EQ(e.host.meta_got.all(), (std::vector<Message>{Message{true, R"({"name":"kept"})"}}));
}
