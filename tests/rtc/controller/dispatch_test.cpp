// The controller's channel dispatch on a real connection: a bare peer announces channels with chosen
// labels, the dispatch sorts them.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/controller/controller.hpp"
#include "support/log_capture.hpp"
#include "util/runtime.hpp"
#include "support/pair.hpp"

namespace {

using namespace std::chrono_literals;
using qlm_test::Latest;

struct Dispatch {
    util::Runtime rt{3, 1};
    qlm_test::Pair pair{rt};
    rtc::InputReady ready = util::make_channel<rtc::InputLink>(rt.executor());
    std::shared_ptr<rtc::ChannelSlot> files = std::make_shared<rtc::ChannelSlot>(),
                                      auth = std::make_shared<rtc::ChannelSlot>(),
                                      chat = std::make_shared<rtc::ChannelSlot>(),
                                      voice = std::make_shared<rtc::ChannelSlot>(),
                                      meta = std::make_shared<rtc::ChannelSlot>();
    rtc::SharedConsent consent = std::make_shared<std::atomic<rtc::FileConsent>>(rtc::FileConsent::Undecided);
    rtc::Flag need = std::make_shared<std::atomic<bool>>(false);
    rtc::Flag closed = std::make_shared<std::atomic<bool>>(false);
    Latest<std::vector<std::uint8_t>> voices;
    Latest<std::string> chats;
    Latest<std::string> seen; // labels as the dispatch got them
    std::map<std::string, std::vector<std::shared_ptr<webrtc::DataChannel>>> host_side;
    Latest<std::string> at_host; // "label:bytes" received by the host side

    Dispatch() {
        rtc::ControllerChannelDispatch d{
            rt.executor(),
            [] {},
            std::make_shared<rtc::InputSenderSlot>(ready),
            files,
            auth,
            chat,
            voice,
            meta,
            consent,
            need,
            closed,
            rtc::ControllerSinks{[this](std::string t) { chats.set(std::move(t)); },
                                 [this](std::vector<std::uint8_t> v) { voices.set(v); }, [](std::string) {}},
            [] { return std::string(R"({"name":"ctrl"})"); }};
        pair.ctrl->on_data_channel([this, d](std::shared_ptr<webrtc::DataChannel> ch) {
            std::string label = ch->label();
            d(std::move(ch));
            seen.set(label);
        });
    }
    ~Dispatch() {
        closed->store(true);
        // Handlers refer to this fixture: no event may arrive once its members go.
        pair.close_both();
    }

    std::shared_ptr<webrtc::DataChannel> create(const std::string& label) {
        auto ch = pair.host->create_data_channel(label).value();
        ch->on_message([this, label](webrtc::Message m) { at_host.set(label + ":" + m.data); });
        host_side[label].push_back(ch);
        return ch;
    }
};

TEST(ControllerDispatch, SortsChannelsByExactLabel) {
    qlm_test::LogCapture log("quillmaren::rtc");
    Dispatch d;
    for (const char* label : {"Files", "filesx", "", "frames", "files", "files", "meta", "meta", "voice",
                              "chat", "input", "input"})
        d.create(label);
    d.pair.negotiate();
    ASSERT_TRUE(d.seen.wait([](const auto& v) { return v.size() >= 12; }, 20s));

    for (const char* line :
         {"debug unexpected data channel: Files", "debug unexpected data channel: filesx",
          "debug unexpected data channel: ", "info frames signal channel open",
          "info files channel ready (controller can push files)", "info meta channel ready",
          "info voice channel ready", "info chat channel ready", "info input channel ready"})
        EXPECT_TRUE(log.has(line)) << line;
    EXPECT_FALSE(d.auth->get());
    ASSERT_TRUE(d.files->get());
    ASSERT_TRUE(d.chat->get());
    ASSERT_TRUE(d.voice->get());

    // A repeated label replaces the slot's channel: the later "files" holds it.
    EXPECT_EQ(d.files->get()->label(), "files");
    // Only the first "input" reaches the pump.
    EXPECT_EQ(d.ready->size(), 1u);
    EXPECT_TRUE(d.ready->is_closed());

    // Every announced "meta" channel gets this PC's description once.
    ASSERT_TRUE(d.at_host.wait(
        [](const auto& v) {
            return std::count(v.begin(), v.end(), std::string(R"(meta:{"name":"ctrl"})")) >= 2;
        },
        5s));
    std::this_thread::sleep_for(200ms);
    auto got = d.at_host.all();
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string(R"(meta:{"name":"ctrl"})")), 2);

    // Voice bytes reach the sink unchanged (the stack cannot send an empty message); an oversized chat
    // message reaches no sink.
    ASSERT_TRUE(d.host_side["voice"][0]->send_binary(std::string_view("\x10\x00\xff", 3)));
    ASSERT_TRUE(d.voices.wait([](const auto& v) { return !v.empty(); }, 5s));
    EXPECT_EQ(d.voices.all()[0], (std::vector<std::uint8_t>{0x10, 0x00, 0xff}));
    std::string big = R"({"text":")" + std::string(5000, 'a') + R"("})";
    ASSERT_TRUE(d.host_side["chat"][0]->send_binary(big));
    ASSERT_TRUE(d.host_side["chat"][0]->send_binary(std::string_view(R"({"text":"hi"})")));
    ASSERT_TRUE(d.chats.wait([](const auto& v) { return !v.empty(); }, 5s));
    EXPECT_EQ(d.chats.all(), std::vector<std::string>{"hi"});

    // The host's consent reply on "files" (the newer channel is the one in use).
    ASSERT_TRUE(d.host_side["files"][1]->send_binary(std::string_view("\x05", 1)));
    for (int i = 0; i < 200 && d.consent->load() != rtc::FileConsent::Granted; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(d.consent->load(), rtc::FileConsent::Granted);
}

} // namespace
