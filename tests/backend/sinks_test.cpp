// The callbacks the backend hands to its sessions and audio engines: what each stores, forwards, wakes
// and repaints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "backend/backend.hpp"
#include "backend/sinks.hpp"
#include "support/settings_fixture.hpp"

namespace {

using backend::DeviceInfo;

constexpr std::uint64_t PEER = 7;

DeviceInfo named(std::string name, std::int64_t monitors = 1) {
    DeviceInfo d;
    d.name = std::move(name);
    d.monitors = monitors;
    return d;
}

class Sinks : public qlm_test::ScratchPc {
protected:
    void SetUp() override {
        ScratchPc::SetUp();
        ctx.ui = std::make_shared<backend::Guarded<backend::UiShared>>();
        ctx.settings = std::make_shared<backend::Guarded<settings::Settings>>();
        ctx.repaint = [this] { events.push_back("repaint"); };
        ctx.window.wake = [this] { events.push_back("wake"); };
        ctx.window.restore = [this] { events.push_back("restore"); };
    }

    template <class T> util::ChannelPtr<T> channel() { return util::make_channel<T>(io.get_executor()); }

    template <class T> static std::vector<T> drain(const util::ChannelPtr<T>& ch) {
        std::vector<T> out;
        while (auto v = ch->try_recv())
            out.push_back(std::move(*v));
        return out;
    }

    backend::UiShared& ui() { return ctx.ui->value; }
    std::optional<std::string> stored_name() { return ctx.settings->value.device_name(PEER); }

    boost::asio::io_context io;
    backend::SinkContext ctx;
    std::vector<std::string> events;
};

// A chat line of either side wakes the window, never restores it (that would take the keyboard), and
// only the first line of a burst does.
TEST_F(Sinks, ChatOfEitherSideWakesTheWindowOncePerBurst) {
    auto from_host = backend::ctrl_chat_sink(ctx, PEER);
    from_host("from the host");
    EXPECT_EQ(events, (std::vector<std::string>{"wake", "repaint"}));
    events.clear();
    from_host("and more at once");
    EXPECT_EQ(events, (std::vector<std::string>{"repaint"}));
    events.clear();
    backend::host_chat_sink(ctx, 8)("from the controller");
    EXPECT_EQ(events, (std::vector<std::string>{"wake", "repaint"}));
    ui().chats[PEER] = backend::ChatLog{};
    from_host("from the host");

    ASSERT_EQ(ui().chats[PEER].messages().size(), 1u);
    EXPECT_EQ(ui().chats[PEER].messages()[0].text, "from the host");
    ASSERT_EQ(ui().chats[8].messages().size(), 1u);
    EXPECT_EQ(ui().chats[8].messages()[0].text, "from the controller");
    EXPECT_EQ(ui().chats[8].unread, 1u);
}

TEST_F(Sinks, VoiceChannelWakesOnlyForARingOnAHostSession) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        bool host;
        Bytes bytes;
        bool wakes;
    };
    const Case cases[] = {
        {"ring on a host", true, {1}, true},      {"ring with more bytes", true, {1, 9}, true},
        {"empty message", true, {}, false},       {"other control byte", true, {2}, false},
        {"voice frame", true, {16, 0, 0}, false}, {"ring on a controller", false, {1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        auto tx = channel<backend::ControlMsg>();
        // The wake must come before the message reaches the backend.
        ctx.window.wake = [&] { events.push_back("wake, queued " + std::to_string(tx->size())); };
        auto sink =
            c.host ? backend::forward_control_waking(ctx, tx, PEER) : backend::forward_control(ctx, tx, PEER);
        sink(c.bytes);
        std::vector<std::string> want;
        if (c.wakes) want.push_back("wake, queued 0");
        want.push_back("repaint");
        EXPECT_EQ(events, want);
        EXPECT_EQ(drain(tx), (std::vector<backend::ControlMsg>{{PEER, c.bytes}}));
    }
}

TEST_F(Sinks, VoiceChannelStillRepaintsWhenTheBackendIsGone) {
    auto tx = channel<backend::ControlMsg>();
    tx->close();
    backend::forward_control_waking(ctx, tx, PEER)({1});
    EXPECT_EQ(events, (std::vector<std::string>{"wake", "repaint"}));
}

TEST_F(Sinks, FileProgressIsStoredAndAFinishedFileClearsIt) {
    auto sink = backend::file_progress_sink(ctx);
    sink(backend::Receiving{"a.bin", 512, 1024});
    EXPECT_EQ(ui().receiving, (backend::Receiving{"a.bin", 512, 1024}));
    sink(std::nullopt);
    EXPECT_EQ(ui().receiving, std::nullopt);
    EXPECT_EQ(events, (std::vector<std::string>{"repaint", "repaint"}));
}

TEST_F(Sinks, FileOfferNamesTheController) {
    backend::file_offer_sink(ctx, PEER)();
    EXPECT_EQ(ui().file_offer, PEER);
    // The card that asks is in the main window, which is woken for it.
    EXPECT_EQ(events, (std::vector<std::string>{"wake", "repaint"}));
}

TEST_F(Sinks, MetaTextIsASwitchRequestOnlyOnAHostSession) {
    const auto blank = DeviceInfo{};
    struct Case {
        const char* name;
        bool host;
        std::string text;
        bool switches;
        std::optional<DeviceInfo> peer; // what peers holds afterwards
        std::string name_after;         // the stored alias, "Old" before every case
    };
    const Case cases[] = {
        {"switch on a host", true, R"({"qlm_switch":"go"})", true, std::nullopt, "Old"},
        {"switch with other members", true, R"({"name":"New","qlm_switch":"go"})", true, std::nullopt, "Old"},
        {"switch text on a controller", false, R"({"qlm_switch":"go"})", false, blank, "Old"},
        {"stop is a description", true, R"({"qlm_switch":"stop"})", false, blank, "Old"},
        {"a number is a description", true, R"({"qlm_switch":1})", false, blank, "Old"},
        {"description renames", true, R"({"name":" Office ","monitors":2})", false, named(" Office ", 2),
         "Office"},
        {"controller description", false, R"({"name":"Laptop"})", false, named("Laptop"), "Laptop"},
        {"blank name keeps the alias", false, R"({"name":"   "})", false, named("   "), "Old"},
        {"not JSON", true, "qlm_switch go", false, std::nullopt, "Old"},
        {"cut short", true, R"({"qlm_switch":"go")", false, std::nullopt, "Old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        ui().peers.clear();
        ctx.settings->value.device_names = {{PEER, "Old"}};
        auto switch_tx = channel<std::uint64_t>();
        auto sink =
            c.host ? backend::host_meta_sink(ctx, switch_tx, PEER) : backend::ctrl_meta_sink(ctx, PEER);
        sink(c.text);
        EXPECT_EQ(drain(switch_tx),
                  c.switches ? std::vector<std::uint64_t>{PEER} : std::vector<std::uint64_t>{});
        if (c.peer) {
            ASSERT_EQ(ui().peers.count(PEER), 1u);
            EXPECT_EQ(ui().peers[PEER], *c.peer);
        } else {
            EXPECT_TRUE(ui().peers.empty());
        }
        EXPECT_EQ(stored_name(), c.name_after);
        EXPECT_EQ(events, std::vector<std::string>{"repaint"});
    }
    // Renaming saved the settings into the scratch PC, nowhere else.
    EXPECT_TRUE(std::filesystem::exists(settings_file()));
}

// A name that would show a program as a picture, end a line or colour a terminal reaches the record,
// the settings file and every later reader with its controls replaced; so do the description's other
// texts, which are drawn too. A name stored as sent by an earlier version is read back cleaned.
TEST_F(Sinks, ADisguisedNameIsCleanedBeforeItIsStoredOrShown) {
    struct Case {
        const char* sent; // JSON text of the name
        const char* want;
    };
    const Case cases[] = {
        {R"(Alice\u202egnp.exe)", "Alice_gnp.exe"},
        {R"(a\u2066b\u2067c\u2068d\u2069)", "a_b_c_d_"},
        {R"(Desk\u0000top)", "Desk_top"},
        {R"(Line\nbreak\rend)", "Line_break_end"},
        {R"(\u001b[31mRed)", "_[31mRed"},
    };
    for (const bool host : {true, false})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(host ? "host: " : "controller: ") + c.sent);
            ui().peers.clear();
            ctx.settings->value.device_names.clear();
            auto sink = host ? backend::host_meta_sink(ctx, channel<std::uint64_t>(), PEER)
                             : backend::ctrl_meta_sink(ctx, PEER);
            sink(std::string(R"({"name":")") + c.sent + R"(","os":"Linux\u202e","cpu":"x\u001b86"})");
            ASSERT_EQ(ui().peers.count(PEER), 1u);
            EXPECT_EQ(ui().peers[PEER].name, c.want);
            EXPECT_EQ(ui().peers[PEER].os, "Linux_");
            EXPECT_EQ(ui().peers[PEER].cpu, "x_86");
            EXPECT_EQ(stored_name(), c.want);
            const auto on_disk = settings::Settings::load();
            ASSERT_EQ(on_disk.device_names.size(), 1u);
            EXPECT_EQ(on_disk.device_names[0].second, c.want) << "settings.json holds the name as sent";
        }
    ctx.settings->value.device_names = {{PEER, "Bob\u202E\a"}};
    EXPECT_EQ(stored_name(), "Bob__");
}

TEST_F(Sinks, DescriptionSavesTheAliasThroughTheBlockingRunner) {
    std::vector<std::function<void()>> jobs;
    ctx.blocking = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
    backend::ctrl_meta_sink(ctx, PEER)(R"({"name":"Desk"})");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(ui().peers[PEER].name, "Desk");
    EXPECT_EQ(stored_name(), std::nullopt) << "the save must wait for the runner";
    jobs[0]();
    EXPECT_EQ(stored_name(), "Desk");

    // The save never runs under the record's lock: a runner on another thread can take it.
    bool ui_free = false;
    ctx.blocking = [&](std::function<void()> job) {
        std::thread([&] {
            ui_free = ctx.ui->mu.try_lock();
            if (ui_free) ctx.ui->mu.unlock();
            job();
        }).join();
    };
    backend::ctrl_meta_sink(ctx, PEER)(R"({"name":"Desk 2"})");
    EXPECT_TRUE(ui_free);
    EXPECT_EQ(stored_name(), "Desk 2");
}

// A peer that sends faster than the backend takes: frames wait up to a second's worth, anything else
// up to its own backlog, switch requests a handful; the rest is dropped.
TEST_F(Sinks, WhatAPeerSendsWaitsForTheBackendOnlyUpToABacklog) {
    auto tx = channel<backend::ControlMsg>();
    auto voice = backend::forward_control(ctx, tx, PEER);
    for (int i = 0; i < 80; ++i)
        voice({backend::kind::VOICE_FRAME, 1, 2});
    for (int i = 0; i < 10; ++i)
        voice({backend::kind::SOUND_FRAME, 3, 4});
    EXPECT_EQ(tx->size(), backend::MAX_QUEUED_FRAMES);
    for (int i = 0; i < 300; ++i)
        voice({backend::kind::CALL_RING});
    EXPECT_EQ(tx->size(), backend::MAX_QUEUED_CONTROL);
    auto queued = drain(tx);
    EXPECT_EQ(queued.back(), (backend::ControlMsg{PEER, {backend::kind::CALL_RING}}));
    voice({backend::kind::VOICE_FRAME, 5, 6});
    EXPECT_EQ(drain(tx).size(), 1u) << "once taken, frames flow again";

    auto switch_tx = channel<std::uint64_t>();
    auto meta = backend::host_meta_sink(ctx, switch_tx, PEER);
    for (int i = 0; i < 20; ++i)
        meta(R"({"qlm_switch":"go"})");
    EXPECT_EQ(switch_tx->size(), backend::MAX_QUEUED_SWITCHES);
}

// A peer that keeps renaming itself costs one waiting save, which stores the newest name.
TEST_F(Sinks, RenamesWaitingForTheRunnerShareOneSave) {
    std::vector<std::function<void()>> jobs;
    ctx.blocking = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
    auto meta = backend::host_meta_sink(ctx, channel<std::uint64_t>(), PEER);
    for (int i = 0; i < 100; ++i)
        meta(R"({"name":"Name )" + std::to_string(i) + "\"}");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(ui().peers[PEER].name, "Name 99");
    jobs[0]();
    EXPECT_EQ(stored_name(), "Name 99");
    meta(R"({"name":"Later"})");
    ASSERT_EQ(jobs.size(), 2u) << "a save that ran takes no later name";
    jobs[1]();
    EXPECT_EQ(stored_name(), "Later");
}

TEST_F(Sinks, AudioBlocksBecomeKindTaggedPackets) {
    std::vector<std::int16_t> block(960);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::int16_t>(i * 37 - 16000);
    block[1] = -2;
    block[2] = 0x1234;

    auto mic = channel<std::vector<std::uint8_t>>();
    backend::mic_sink(mic)(block);
    auto packets = drain(mic);
    ASSERT_EQ(packets.size(), 1u);
    const auto& p = packets[0];
    ASSERT_EQ(p.size(), 1921u);
    EXPECT_EQ(p[0], 16);
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 3, p.begin() + 7),
              (std::vector<std::uint8_t>{0xFE, 0xFF, 0x34, 0x12}));
    // The loopback packet carries the same samples behind its own kind.
    auto loop = channel<std::vector<std::uint8_t>>();
    backend::loopback_sink(loop)(block);
    auto sound = drain(loop);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0][0], 34);
    EXPECT_TRUE(std::equal(p.begin() + 1, p.end(), sound[0].begin() + 1, sound[0].end()));

    backend::loopback_sink(loop)({});
    EXPECT_EQ(drain(loop), (std::vector<std::vector<std::uint8_t>>{{34}}));
    loop->close();
    backend::loopback_sink(loop)(block); // the packet is dropped, nothing else happens
    mic->close();
    backend::mic_sink(mic)(block);
}

TEST(SwitchRequest, OnlyGoAsAStringInAnObject) {
    struct Case {
        std::string text;
        bool is;
    };
    const Case cases[] = {
        {R"({"qlm_switch":"go"})", true},
        {R"({ "qlm_switch" : "go", "x" : [1] })", true},
        {R"({"qlm_switch":"GO"})", false},
        {R"({"qlm_switch":"stop"})", false},
        {R"({"qlm_switch":true})", false},
        {R"(["qlm_switch","go"])", false},
        {R"("go")", false},
        {R"({"qlm_switch":"go"}x)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(backend::is_switch_request(c.text), c.is);
    }
}

} // namespace
