// The shared record's writers, the peer description reader and the voice routing of the GUI backend.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/recording_session.hpp"
#include "backend/state.hpp"

namespace {

using backend::Ctrls;
using backend::DeviceInfo;
using qlm_test::RecordingSession;

backend::SharedUi new_ui() {
    return std::make_shared<backend::Guarded<backend::UiShared>>();
}

std::vector<std::uint64_t> view_ids(const backend::UiShared& s) {
    std::vector<std::uint64_t> ids;
    for (const auto& v : s.sessions)
        ids.push_back(v.id);
    return ids;
}

TEST(Publish, ListsTheConnectionsInIdOrderWithTheEntriesOwnHandles) {
    auto ui = new_ui();
    Ctrls ctrls;
    for (std::uint64_t id : {42u, 7u, 19u})
        ctrls.emplace(id, backend::new_ctrl());
    ctrls.at(19).peer = std::make_shared<RecordingSession>();
    backend::publish(ui, ctrls, std::nullopt, {});

    const auto& s = ui->value;
    EXPECT_EQ(view_ids(s), (std::vector<std::uint64_t>{7, 19, 42}));
    for (const auto& v : s.sessions)
        EXPECT_EQ(v.live, v.id == 19) << v.id;
    // The views watch the entry's counter and flag, not copies taken at publication.
    ctrls.at(7).frames->fetch_add(3);
    ctrls.at(7).need_password->store(true);
    EXPECT_EQ(s.sessions[0].frames->load(), 3u);
    EXPECT_TRUE(s.sessions[0].need_password->load());
    EXPECT_EQ(s.sessions[1].frames->load(), 0u) << "two entries must not share one counter";
    EXPECT_FALSE(s.sessions[1].need_password->load());

    backend::publish(ui, {}, std::nullopt, {});
    EXPECT_TRUE(ui->value.sessions.empty());
}

TEST(Publish, HandsTheWallpaperOverOnlyWhenControlStartsOrEnds) {
    struct Step {
        std::optional<std::uint64_t> host;
        std::vector<bool> wallpaper; // calls this publication makes
    };
    const Step steps[] = {
        {std::nullopt, {}},      {5, {true}},        {5, {}}, {9, {}}, // another controller, still controlled
        {std::nullopt, {false}}, {std::nullopt, {}},
    };
    auto ui = new_ui();
    int n = 0;
    for (const auto& st : steps) {
        SCOPED_TRACE(n++);
        std::vector<bool> calls;
        backend::publish(ui, {}, st.host, [&](bool on) { calls.push_back(on); });
        EXPECT_EQ(calls, st.wallpaper);
        EXPECT_EQ(ui->value.controlled_by, st.host);
    }
}

TEST(Publish, DropsAFileOfferOnlyWhenNoHostSessionIsLive) {
    auto ui = new_ui();
    ui->value.file_offer = 5;
    backend::publish(ui, {}, 5, {});
    EXPECT_EQ(ui->value.file_offer, 5u);
    backend::publish(ui, {}, std::nullopt, {});
    EXPECT_EQ(ui->value.file_offer, std::nullopt);
}

TEST(Record, ConnectedClearsTheErrorAndDisconnectedKeepsIt) {
    auto ui = new_ui();
    backend::set_error(ui, "reconnecting…");
    backend::set_connected(ui, false);
    EXPECT_EQ(ui->value.error, "reconnecting…");
    EXPECT_FALSE(ui->value.connected);
    backend::set_connected(ui, true);
    EXPECT_EQ(ui->value.error, std::nullopt);
    EXPECT_TRUE(ui->value.connected);
}

TEST(Record, CallIsCopiedWhole) {
    auto ui = new_ui();
    const backend::CallState active{8, backend::Clock::now(), backend::CallPhase::Active};
    backend::set_call(ui, active);
    EXPECT_EQ(ui->value.call, active);
    backend::set_call(ui, {});
    EXPECT_EQ(ui->value.call, backend::CallState{});
}

TEST(Chat, IncomingLinesCountAsUnreadUpToTheTopOfU32) {
    constexpr auto TOP = std::numeric_limits<std::uint32_t>::max();
    auto ui = new_ui();
    backend::push_incoming_chat(ui, 3, "hi");
    ASSERT_EQ(ui->value.chats.count(3), 1u);
    EXPECT_EQ(ui->value.chats[3].unread, 1u);
    ASSERT_EQ(ui->value.chats[3].messages().size(), 1u);
    EXPECT_EQ(ui->value.chats[3].messages()[0].text, "hi");
    EXPECT_FALSE(ui->value.chats[3].messages()[0].mine);

    ui->value.chats[3].unread = TOP - 1;
    backend::push_incoming_chat(ui, 3, "a");
    EXPECT_EQ(ui->value.chats[3].unread, TOP);
    backend::push_incoming_chat(ui, 3, "b");
    EXPECT_EQ(ui->value.chats[3].unread, TOP);
    EXPECT_EQ(ui->value.chats[3].messages().size(), 3u);
    EXPECT_EQ(ui->value.chats[3].messages().back().text, "b");
}

TEST(Chat, OwnLinesAreMarkedMineAndNeverUnread) {
    auto ui = new_ui();
    backend::push_own_chat(ui, 4, "mine");
    const auto& log = ui->value.chats[4];
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].mine);
    EXPECT_EQ(log.unread, 0u);
}

// A flood keeps only the newest lines, and the numbers and counts a reader goes by still grow with
// every line.
TEST(Chat, APartnerKeepsTheLastLinesOnlyAndTheCountsGoOn) {
    auto ui = new_ui();
    const std::size_t n = backend::CHAT_HISTORY * 2 + 7;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 3 == 0)
            backend::push_own_chat(ui, 5, "mine " + std::to_string(i));
        else
            backend::push_incoming_chat(ui, 5, "line " + std::to_string(i));
    }
    const auto& log = ui->value.chats[5];
    ASSERT_EQ(log.messages().size(), backend::CHAT_HISTORY);
    EXPECT_EQ(log.added(), n);
    EXPECT_EQ(log.first(), n - backend::CHAT_HISTORY);
    EXPECT_EQ(log.incoming(), n - (n + 2) / 3);
    EXPECT_EQ(log.unread, log.incoming());
    EXPECT_EQ(log.messages().front().text, "line " + std::to_string(n - backend::CHAT_HISTORY));
    EXPECT_EQ(log.messages().back().text, "line " + std::to_string(n - 1));
}

TEST(SessionRepaint, CountsBeforeItAsksForTheRepaint) {
    auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<std::uint64_t> seen;
    auto repaint = backend::session_repaint(frames, [&] { seen.push_back(frames->load()); });
    repaint();
    repaint();
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
    backend::session_repaint(frames, {})();
    EXPECT_EQ(frames->load(), 3u);
}

// A description with every member given, so each case names only what differs.
DeviceInfo described(auto change) {
    DeviceInfo d;
    change(d);
    return d;
}

TEST(DeviceInfoFromJson, ReadsTypedMembersAndDefaultsTheRest) {
    const DeviceInfo defaults;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<DeviceInfo> want;
    };
    const Case cases[] = {
        {"every member",
         R"({"name":"Desk","os":"Linux","cpu":"x","ram_gb":16,"disk_free_gb":100,"disk_total_gb":500,)"
         R"("uptime":"2h","device_type":"laptop","monitors":3,"app_version":"1.0","extra":[1]})",
         DeviceInfo{"Desk", "Linux", "x", 16, 100, 500, "2h", "laptop", 3, "1.0"}},
        {"array", "[1,2]", defaults},
        {"string", R"("Desk")", defaults},
        {"empty object", "{}", defaults},
        {"monitors 0", R"({"monitors":0})", defaults},
        {"monitors -3", R"({"monitors":-3})", defaults},
        {"monitors 99 is clamped", R"({"monitors":99})", described([](auto& d) { d.monitors = 16; })},
        {"monitors 16", R"({"monitors":16})", described([](auto& d) { d.monitors = 16; })},
        {"ram fraction", R"({"ram_gb":15.9})", defaults},
        {"ram exponent", R"({"ram_gb":1e2})", defaults},
        {"ram negative", R"({"ram_gb":-2})", described([](auto& d) { d.ram_gb = -2; })},
        {"ram 2^63", R"({"ram_gb":9223372036854775808})", defaults},
        {"ram 2^63-1", R"({"ram_gb":9223372036854775807})",
         described([](auto& d) { d.ram_gb = std::numeric_limits<std::int64_t>::max(); })},
        {"ram -2^63", R"({"ram_gb":-9223372036854775808})",
         described([](auto& d) { d.ram_gb = std::numeric_limits<std::int64_t>::min(); })},
        {"ram as text", R"({"ram_gb":"16"})", defaults},
        {"numeric name", R"({"name":5,"os":null})", defaults},
        {"not JSON", "Desk", std::nullopt},
        {"cut short", R"({"name":"Desk")", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeviceInfo::from_json(c.bytes), c.want);
    }
}

TEST(VoiceSendTo, AControllerEntryWinsEvenWithoutASession) {
    struct Case {
        const char* name;
        bool entry;      // ctrls holds an entry for peer 7
        bool entry_live; // ... with a session
        std::optional<std::uint64_t> host_peer;
        bool host_session;
        int want; // 0 dropped, 1 entry's session, 2 host session
    };
    const Case cases[] = {
        {"entry with a session", true, true, 7, true, 1},
        {"entry without a session, host has the same id", true, false, 7, true, 0},
        {"no entry, host controller is the peer", false, false, 7, true, 2},
        {"no entry, host controller is another", false, false, 8, true, 0},
        {"no entry, no host controller", false, false, std::nullopt, true, 0},
        {"no entry, host id matches but no session", false, false, 7, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry_session = std::make_shared<RecordingSession>();
        auto host = c.host_session ? std::make_shared<RecordingSession>() : nullptr;
        Ctrls ctrls;
        ctrls.emplace(9, backend::new_ctrl()); // another connection never gets the bytes
        ctrls.at(9).peer = std::make_shared<RecordingSession>();
        if (c.entry) {
            ctrls.emplace(7, backend::new_ctrl());
            if (c.entry_live) ctrls.at(7).peer = entry_session;
        }
        const backend::SessionPtr want = c.want == 1   ? backend::SessionPtr(entry_session)
                                         : c.want == 2 ? backend::SessionPtr(host)
                                                       : nullptr;
        EXPECT_EQ(backend::voice_session(7, ctrls, c.host_peer, host), want);

        backend::voice_send_to(7, {1, 2}, ctrls, c.host_peer, host);
        const std::vector<std::vector<std::uint8_t>> sent{{1, 2}}, none;
        EXPECT_EQ(entry_session->voices, c.want == 1 ? sent : none);
        if (host) {
            EXPECT_EQ(host->voices, c.want == 2 ? sent : none);
        }
        EXPECT_TRUE(static_cast<RecordingSession&>(*ctrls.at(9).peer).voices.empty());
    }
}

} // namespace
