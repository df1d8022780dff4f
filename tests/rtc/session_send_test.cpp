// The session record's own senders on both ends of a real connection on 127.0.0.1: each goes through
// its slot's FIFO, with the record's gate and the record's slot as they stand at the call.

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/auth.hpp"
#include "rtc/files.hpp"
#include "rtc/messages.hpp"
#include "support/harness.hpp"

using namespace std::chrono_literals;
using qlm_test::Latest;
using webrtc::ConnectionState;
using webrtc::DataChannel;
using webrtc::Message;

namespace {

const std::vector<std::string> kLabels = {"chat", "meta", "voice", "auth", "files"};

std::shared_ptr<rtc::ChannelSlot>& slot_of(rtc::PeerSession& s, const std::string& label) {
    return label == "chat"    ? s.chat
           : label == "meta"  ? s.meta
           : label == "voice" ? s.voice
           : label == "auth"  ? s.auth
                              : s.files;
}

// The host's channel set with its slots filled at creation; the controller fills its slots when the
// channels are announced, as the sessions do. Every message is recorded per label.
struct Wired {
    util::Runtime& rt;
    qlm_test::Ends e;
    std::map<std::string, Latest<Message>> at_host, at_ctrl;
    Latest<std::string> host_open, ctrl_open;

    explicit Wired(util::Runtime& r) : rt(r), e(r, std::nullopt) {
        for (const auto& l : kLabels) {
            at_host[l];
            at_ctrl[l];
        }
        for (const auto& l : kLabels) {
            webrtc::DataChannelOptions opts;
            if (l == "voice") opts = {false, 0};
            auto dc = e.host->pc->create_data_channel(l, opts).value();
            dc->on_message([this, l](Message m) { at_host.at(l).set(std::move(m)); });
            dc->on_open([this, l] { host_open.set(l); });
            if (l != "auth") slot_of(*e.host, l)->set(dc);
        }
        e.ctrl->pc->on_data_channel([this](std::shared_ptr<DataChannel> dc) {
            const std::string l = dc->label();
            dc->on_message([this, l](Message m) {
                if (l == "files") rtc::handle_file_reply(m.data, *e.ctrl->file_consent);
                at_ctrl.at(l).set(std::move(m));
            });
            dc->on_open([this, l] { ctrl_open.set(l); });
            slot_of(*e.ctrl, l)->set(dc);
            if (dc->is_open()) ctrl_open.set(l);
        });
    }

    bool up() {
        auto all = [](const std::vector<std::string>& v) {
            return std::set<std::string>(v.begin(), v.end()).size() == kLabels.size();
        };
        return qlm_test::run(rt, e.host->send_offer()).has_value() &&
               e.ctrl_states.wait_for(ConnectionState::Connected, 20s) && host_open.wait(all) &&
               ctrl_open.wait(all);
    }
};

std::vector<std::string> data_of(const std::vector<Message>& got) {
    std::vector<std::string> out;
    for (const auto& m : got) {
        EXPECT_TRUE(m.binary);
        out.push_back(m.data);
    }
    return out;
}

std::vector<std::string> chat_lines(const std::vector<Message>& got) {
    std::vector<std::string> out;
    for (const auto& d : data_of(got))
        out.push_back(rtc::decode_chat(d).value_or("<refused>"));
    return out;
}

std::string kinds(const std::vector<Message>& got) {
    std::string out;
    for (const auto& m : got)
        out += m.data.empty() ? '?' : char('0' + m.data[0]);
    return out;
}

} // namespace

class SessionSend : public ::testing::Test {
protected:
    qlm_test::IsolatedEnv env;
    util::Runtime rt{2, 1};
};

// Callers that never wait: a burst of chat lines either way and a run of password attempts arrive
// whole and in the order given.
TEST_F(SessionSend, EachSlotKeepsTheOrderOfItsSends) {
    Wired w(rt);
    ASSERT_TRUE(w.up());
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i)
        lines.push_back("line " + std::to_string(i) + " " + std::string(i * 7, 'x'));
    std::vector<std::string> attempts;
    for (int i = 0; i < 30; ++i)
        attempts.push_back(rtc::password_message("pw" + std::to_string(i)));

    for (const auto& l : lines)
        w.e.ctrl->send_chat(l);
    for (int i = 0; i < 30; ++i)
        w.e.ctrl->submit_password("pw" + std::to_string(i));
    w.e.host->chat_gate = std::make_shared<std::atomic<bool>>(true);
    for (const auto& l : lines)
        w.e.host->send_chat(l);

    ASSERT_TRUE(w.at_host.at("chat").wait([](auto& v) { return v.size() == 200; }));
    EXPECT_EQ(chat_lines(w.at_host.at("chat").all()), lines);
    ASSERT_TRUE(w.at_host.at("auth").wait([](auto& v) { return v.size() == 30; }));
    EXPECT_EQ(data_of(w.at_host.at("auth").all()), attempts);
    ASSERT_TRUE(w.at_ctrl.at("chat").wait([](auto& v) { return v.size() == 200; }));
    EXPECT_EQ(chat_lines(w.at_ctrl.at("chat").all()), lines);
}

// Before the channels are announced the controller's slots are empty: sends are dropped, not kept,
// and a password attempt only clears the flag. The host's gate holds chat and voice, not meta.
TEST_F(SessionSend, SendersHonourTheRecordsSlotsAndGates) {
    Wired w(rt);
    auto& ctrl = *w.e.ctrl;
    auto& host = *w.e.host;
    EXPECT_FALSE(ctrl.voice_ready());
    EXPECT_FALSE(ctrl.send_chat("lost")) << "no channel yet: not taken";
    ctrl.send_meta(R"({"name":"lost"})");
    ctrl.send_voice({0x01});
    ctrl.need_password->store(true);
    ctrl.submit_password("lost");
    EXPECT_FALSE(ctrl.need_password->load());
    std::this_thread::sleep_for(100ms);

    ASSERT_TRUE(w.up());
    EXPECT_TRUE(ctrl.voice_ready());
    auto authenticated = std::make_shared<std::atomic<bool>>(false);
    host.chat_gate = host.voice_gate = authenticated;
    EXPECT_FALSE(host.voice_ready()) << "a ring before admission would be dropped";
    EXPECT_FALSE(host.send_chat("too early"));
    EXPECT_FALSE(ctrl.send_chat(std::string(4001, 'x'))) << "over 4,000 bytes";
    EXPECT_FALSE(ctrl.send_chat(""));
    host.send_voice({0x02});
    host.send_meta(R"({"name":"host-pc"})");
    ASSERT_TRUE(w.at_ctrl.at("meta").wait_for({true, R"({"name":"host-pc"})"}));

    authenticated->store(true);
    EXPECT_TRUE(host.voice_ready());
    EXPECT_TRUE(host.send_chat("admitted"));
    host.send_voice({0x03});
    EXPECT_TRUE(ctrl.send_chat("kept"));
    ctrl.send_meta(R"({"name":"kept"})");
    ctrl.submit_password("kept");
    ASSERT_TRUE(w.at_ctrl.at("chat").wait([](auto& v) { return !v.empty(); }));
    ASSERT_TRUE(w.at_ctrl.at("voice").wait([](auto& v) { return !v.empty(); }));
    ASSERT_TRUE(w.at_host.at("chat").wait([](auto& v) { return !v.empty(); }));
    ASSERT_TRUE(w.at_host.at("meta").wait([](auto& v) { return !v.empty(); }));
    ASSERT_TRUE(w.at_host.at("auth").wait([](auto& v) { return !v.empty(); }));
    std::this_thread::sleep_for(200ms);
    // Chat, meta and auth are ordered: a kept early message would have come first.
    EXPECT_EQ(chat_lines(w.at_ctrl.at("chat").all()), std::vector<std::string>{"admitted"});
    EXPECT_EQ(data_of(w.at_ctrl.at("voice").all()), std::vector<std::string>{"\x03"});
    EXPECT_EQ(chat_lines(w.at_host.at("chat").all()), std::vector<std::string>{"kept"});
    EXPECT_EQ(data_of(w.at_host.at("meta").all()), std::vector<std::string>{R"({"name":"kept"})"});
    EXPECT_EQ(data_of(w.at_host.at("auth").all()), std::vector<std::string>{rtc::password_message("kept")});
    EXPECT_TRUE(w.at_host.at("voice").all().empty());
}

// The push asks once, goes on when the host's user allows it, and a later batch needs no asking.
TEST_F(SessionSend, FilePushAndConsentGoThroughTheRecord) {
    Wired w(rt);
    ASSERT_TRUE(w.up());
    auto write = [&](const std::string& name, std::size_t n) {
        auto p = env.dir / name;
        std::ofstream(p, std::ios::binary) << std::string(n, 'f');
        return p.string();
    };
    auto a = write("a.bin", rtc::kFileChunk + 1);
    auto b = write("b.bin", 0);
    auto& files = w.at_host.at("files");

    w.e.ctrl->send_file(a);
    ASSERT_TRUE(files.wait([](auto& v) { return !v.empty(); }));
    EXPECT_EQ(kinds(files.all()), "4");
    w.e.host->respond_file_consent(true);
    EXPECT_EQ(w.e.host->file_consent->load(), rtc::kConsentGranted);
    ASSERT_TRUE(files.wait([](auto& v) { return v.size() == 4; }));
    EXPECT_EQ(kinds(files.all()), "4011");
    EXPECT_EQ(w.e.ctrl->file_consent->load(), rtc::kConsentGranted);
    auto header = rtc::read_file_header(std::string_view(files.all()[1].data).substr(1));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->name, "a.bin");
    EXPECT_EQ(header->size, rtc::kFileChunk + 1);

    w.e.ctrl->send_files({a, b}, true);
    ASSERT_TRUE(files.wait([](auto& v) { return v.size() == 10; }));
    EXPECT_EQ(kinds(files.all()), "4011301102");
}
