// The ID service's HTTP API against the real server process.
#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/rendezvous.hpp"
#include "support/scratch.hpp"
#include "support/signing.hpp"
#include "support/ws_client.hpp"

namespace {

using nlohmann::json;
using rvtest::http;

class IdService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new testsupport::Rendezvous(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static std::uint16_t port() { return server_->port(); }
    static json lookup(std::uint64_t id) {
        auto r = http(port(), "GET", "/api/lookup?id=" + std::to_string(id));
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
    static inline testsupport::Rendezvous* server_ = nullptr;
};

TEST_F(IdService, RegisterKeepsTheIdAndUpdatesTheKey) {
    std::uint64_t id = rvtest::register_device(port(), "reg-1", 1);
    EXPECT_GE(id, 100000u);
    EXPECT_LE(id, 999999u);
    EXPECT_EQ(lookup(id), (json{{"found", true}, {"pubkey", rvtest::test_key(1)}}));
    EXPECT_EQ(rvtest::register_device(port(), "reg-1", 2), id);
    EXPECT_EQ(lookup(id), (json{{"found", true}, {"pubkey", rvtest::test_key(2)}}));
    EXPECT_NE(rvtest::register_device(port(), "reg-2", 1), id);
}

TEST_F(IdService, NewIdReplacesTheOldOne) {
    std::uint64_t old = rvtest::register_device(port(), "renew", 3);
    auto r = http(port(), "POST", "/api/new-id", json{{"device_uuid", "renew"}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    std::uint64_t fresh = r.json().at("id").get<std::uint64_t>();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(lookup(old), (json{{"found", false}}));
    EXPECT_EQ(lookup(fresh), (json{{"found", true}, {"pubkey", rvtest::test_key(3)}}));
    // Registering again keeps the new ID.
    EXPECT_EQ(rvtest::register_device(port(), "renew", 3), fresh);
    EXPECT_EQ(http(port(), "POST", "/api/new-id", R"({"device_uuid":"never-seen"})").status, 404u);
}

TEST_F(IdService, HeartbeatNeedsMatchingUuidAndId) {
    std::uint64_t a = rvtest::register_device(port(), "hb-a");
    std::uint64_t b = rvtest::register_device(port(), "hb-b");
    struct Case {
        std::string uuid;
        std::uint64_t id;
        unsigned status;
    };
    for (const auto& c :
         std::vector<Case>{{"hb-a", a, 200}, {"hb-a", b, 404}, {"hb-x", a, 404}, {"hb-b", b, 200}}) {
        SCOPED_TRACE(c.uuid + " " + std::to_string(c.id));
        EXPECT_EQ(
            http(port(), "POST", "/api/heartbeat", json{{"device_uuid", c.uuid}, {"id", c.id}}.dump()).status,
            c.status);
    }
}

TEST_F(IdService, MalformedRequestsAnswer400WithAJsonError) {
    const std::string key = rvtest::test_key(0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/register", ""},
        {"/api/register", "not json"},
        {"/api/register", "[]"},
        {"/api/register", R"({"device_uuid":5,"pubkey":")" + key + "\"}"},
        {"/api/register", R"({"device_uuid":"u"})"},
        {"/api/register", R"({"device_uuid":"","pubkey":")" + key + "\"}"},
        {"/api/register", R"({"device_uuid":"u","pubkey":"short"})"},
        {"/api/register", R"({"device_uuid":"u","pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB="})"},
        {"/api/register", R"({"device_uuid":"u","device_uuid":"v","pubkey":")" + key + "\"}"},
        {"/api/register", R"({"device_uuid":"u","pubkey":")" + key + R"(","mem_mb":"16"})"},
        {"/api/register", R"({"device_uuid":"u","pubkey":")" + key + R"(","hostname":null})"},
        {"/api/register", R"({"device_uuid":")" + std::string(200, 'u') + R"(","pubkey":")" + key + "\"}"},
        {"/api/new-id", "{}"},
        {"/api/heartbeat", R"({"device_uuid":"u","id":"1"})"},
        {"/api/heartbeat", R"({"device_uuid":"u","id":-1})"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path + " " + body.substr(0, 80));
        auto r = http(port(), "POST", path, body);
        EXPECT_EQ(r.status, 400u);
        EXPECT_TRUE(r.json().at("error").is_string());
    }
    for (const char* q :
         {"", "?id=", "?id=abc", "?id=-1", "?id=1.5", "?id=%31", "?id=99999999999999999999", "?x=1"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(http(port(), "GET", std::string("/api/lookup") + q).status, 400u);
    }
}

TEST_F(IdService, RoutesAndMethods) {
    EXPECT_EQ(http(port(), "GET", "/api/register").status, 405u);
    EXPECT_EQ(http(port(), "POST", "/api/lookup?id=1").status, 405u);
    EXPECT_EQ(http(port(), "GET", "/api/nothing").status, 404u);
    EXPECT_EQ(http(port(), "GET", "/ws").status, 404u);
    EXPECT_EQ(lookup(123), (json{{"found", false}}));
    auto big = http(port(), "POST", "/api/register", std::string(100 * 1024, ' '));
    EXPECT_EQ(big.status, 413u);
}

// A key names one device: whoever registers another's key cannot pass that device's offers off as its own.
TEST_F(IdService, AKeyAnotherDeviceHoldsIsRefused) {
    const std::string owner_key = rvtest::key_of("key-owner");
    const std::uint64_t owner = rvtest::register_device(port(), "key-owner");
    const std::uint64_t other = rvtest::register_device(port(), "key-other");
    for (const char* uuid : {"key-thief", "key-other"}) {
        SCOPED_TRACE(uuid);
        const json body = {{"device_uuid", uuid}, {"pubkey", owner_key}};
        auto r = http(port(), "POST", "/api/register", body.dump());
        EXPECT_EQ(r.status, 409u) << r.body;
        EXPECT_EQ(r.json().at("error"), "this public key belongs to another device");
    }
    EXPECT_EQ(lookup(other), (json{{"found", true}, {"pubkey", rvtest::key_of("key-other")}}));
    EXPECT_EQ(rvtest::register_device(port(), "key-owner", owner_key), owner) << "its own key stays its own";
    EXPECT_EQ(lookup(owner), (json{{"found", true}, {"pubkey", owner_key}}));
}

// A PC that lost the file with its UUID comes back under a new one with the key it kept: proven by a
// signature of that key, the registration gets the key's row back, ID and all. Without the proof, or with
// a proof that is not of this request, the key stays its device's.
TEST_F(IdService, AKeyOnFileIsTakenBackUnderANewUuidOnlyWithItsProof) {
    const auto key = rvtest::seeded_key(31);
    const auto other_key = rvtest::seeded_key(32);
    const std::string path = "/api/register";
    const std::uint64_t id = rvtest::register_device(port(), "lost-uuid-old", key.pubkey_b64());
    const std::string body = json{{"device_uuid", "lost-uuid-new"}, {"pubkey", key.pubkey_b64()}}.dump();
    const std::string other_body =
        json{{"device_uuid", "lost-uuid-else"}, {"pubkey", key.pubkey_b64()}}.dump();
    const std::vector<std::pair<std::string, rvtest::HttpOptions>> unproven = {
        {"no signature", {}},
        {"another key's", rvtest::signed_by(other_key, path, body)},
        {"another body's", rvtest::signed_by(key, path, other_body)},
        {"another path's", rvtest::signed_by(key, "/api/new-id", body)},
        {"a day kept for later", rvtest::signed_by(key, path, body, 2)},
        {"garbage", {{}, {{"X-Qlm-Signature", "not base64"}}}},
    };
    for (const auto& [what, options] : unproven) {
        SCOPED_TRACE(what);
        auto r = http(port(), "POST", path, body, options);
        EXPECT_EQ(r.status, 409u) << r.body;
        EXPECT_EQ(r.json().at("error"), "this public key belongs to another device");
    }
    auto r = http(port(), "POST", path, body, rvtest::signed_by(key, path, body));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json().at("id"), id);
    EXPECT_EQ(lookup(id), (json{{"found", true}, {"pubkey", key.pubkey_b64()}}));
    const auto beat = [](const std::string& uuid, std::uint64_t id) {
        return http(port(), "POST", "/api/heartbeat", json{{"device_uuid", uuid}, {"id", id}}.dump()).status;
    };
    EXPECT_EQ(beat("lost-uuid-new", id), 200u);
    EXPECT_EQ(beat("lost-uuid-old", id), 404u) << "the old UUID is no longer the device's";
    EXPECT_EQ(rvtest::register_device(port(), "lost-uuid-new", key.pubkey_b64()), id) << "and it stays";

    // A UUID with an ID of its own does not take another's row, proof or none.
    const std::uint64_t own = rvtest::register_device(port(), "two-rows", other_key.pubkey_b64());
    const std::string merge = json{{"device_uuid", "two-rows"}, {"pubkey", key.pubkey_b64()}}.dump();
    EXPECT_EQ(http(port(), "POST", path, merge, rvtest::signed_by(key, path, merge)).status, 409u);
    EXPECT_EQ(lookup(own), (json{{"found", true}, {"pubkey", other_key.pubkey_b64()}}));
    EXPECT_EQ(lookup(id), (json{{"found", true}, {"pubkey", key.pubkey_b64()}}));
}

TEST_F(IdService, HostileTextIsStoredAsData) {
    const std::string uuid = "x'); DROP TABLE devices; --";
    std::uint64_t other = rvtest::register_device(port(), "bystander", 4);
    std::uint64_t id = rvtest::register_device(port(), uuid, 5);
    EXPECT_EQ(rvtest::register_device(port(), uuid, 5), id);
    EXPECT_EQ(lookup(other), (json{{"found", true}, {"pubkey", rvtest::test_key(4)}}));
    EXPECT_EQ(http(port(), "POST", "/api/heartbeat", json{{"device_uuid", uuid}, {"id", id}}.dump()).status,
              200u);
}

TEST(IdServiceStorage, RegistryFileSurvivesARestart) {
    auto dir = std::filesystem::temp_directory_path() / ("qlm-rv-db-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    testsupport::RendezvousOptions o;
    o.db = (dir / "registry.db").string();
    std::uint64_t id = 0;
    {
        testsupport::Rendezvous s(o);
        id = rvtest::register_device(s.port(), "persist", 6);
        EXPECT_EQ(s.stop(), 0);
    }
    {
        testsupport::Rendezvous s(o);
        EXPECT_EQ(rvtest::register_device(s.port(), "persist", 6), id);
    }
    std::filesystem::remove_all(dir);
}

// Runs `sql` on the registry file; its error text, or empty.
std::string exec_sql(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::string err;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) err = "cannot open";
    char* msg = nullptr;
    if (err.empty() && sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK)
        err = msg ? msg : "failed";
    sqlite3_free(msg);
    sqlite3_close(h);
    return err;
}

// New IDs are six-digit ones, drawn at random; a registry whose range is full but for one ID still
// finds that one, then says plainly that none is left, while the IDs it already holds (nine-digit ones
// of an earlier range among them) keep working.
TEST(IdServiceStorage, SixDigitIdsUntilNoneIsLeftAndEarlierIdsStay) {
    auto dir = std::filesystem::temp_directory_path() / ("qlm-rv-full-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    testsupport::RendezvousOptions o;
    o.db = (dir / "registry.db").string();
    {
        testsupport::Rendezvous s(o);
        std::set<std::uint64_t> ids;
        for (int i = 0; i < 20; ++i) {
            const std::uint64_t id = rvtest::register_device(s.port(), "fresh-" + std::to_string(i));
            EXPECT_GE(id, 100000u);
            EXPECT_LE(id, 999999u);
            ids.insert(id);
        }
        EXPECT_EQ(ids.size(), 20u);
        // Drawn at random, not counted up from the start of the range.
        EXPECT_GT(*ids.rbegin() - *ids.begin(), 1000u);
        EXPECT_EQ(s.stop(), 0);
    }
    constexpr std::uint64_t LAST_FREE = 543210, EARLIER = 123456789;
    const std::string fill =
        "DELETE FROM devices;"
        "WITH RECURSIVE n(i) AS (SELECT 100000 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
        " INSERT INTO devices (uuid, id, pubkey, description, registered)"
        " SELECT 'filler-' || i, i, 'k', '{}', unixepoch() FROM n WHERE i != " +
        std::to_string(LAST_FREE) +
        ";INSERT INTO devices (uuid, id, pubkey, description, registered) VALUES ('earlier', " +
        std::to_string(EARLIER) + ", '" + rvtest::test_key(7) + "', '{}', 0);";
    ASSERT_EQ(exec_sql(o.db, fill), "");

    testsupport::Rendezvous s(o);
    EXPECT_EQ(rvtest::register_device(s.port(), "earlier", 7), EARLIER);
    EXPECT_EQ(http(s.port(), "GET", "/api/lookup?id=" + std::to_string(EARLIER)).json(),
              (json{{"found", true}, {"pubkey", rvtest::test_key(7)}}));
    const json beat = {{"device_uuid", "earlier"}, {"id", EARLIER}};
    EXPECT_EQ(http(s.port(), "POST", "/api/heartbeat", beat.dump()).status, 200u);

    EXPECT_EQ(rvtest::register_device(s.port(), "the-last-one"), LAST_FREE);
    const json newcomer = {{"device_uuid", "one-too-many"}, {"pubkey", rvtest::test_key(8)}};
    const json renewal = {{"device_uuid", "earlier"}};
    for (const auto& [path, body] :
         {std::pair{"/api/register", newcomer}, std::pair{"/api/new-id", renewal}}) {
        SCOPED_TRACE(path);
        auto r = http(s.port(), "POST", path, body.dump());
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.json().at("error"), "no free device ID is left: all IDs from 100000 to 999999 are taken");
    }
    EXPECT_EQ(rvtest::register_device(s.port(), "earlier", 7), EARLIER)
        << "a refused new ID keeps the old one";
    EXPECT_EQ(s.stop(), 0);
    std::filesystem::remove_all(dir);
}

// New IDs cost one source a share of its day: a stranger's flood stops at the budget, a new honest device
// from elsewhere still registers, and a known device always keeps its ID.
TEST(IdServiceStorage, NewIdsAreBudgetedPerSource) {
    testsupport::RendezvousOptions o;
    o.extra_args = {"--registrations-per-address", "5"};
    testsupport::Rendezvous s(o);
    auto reg = [&](const std::string& uuid, const char* from) {
        const json body = {{"device_uuid", uuid}, {"pubkey", rvtest::key_of(uuid)}};
        return http(s.port(), "POST", "/api/register", body.dump(), {from, {}});
    };
    std::vector<unsigned> statuses;
    for (int i = 0; i < 8; ++i)
        statuses.push_back(reg("flood-" + std::to_string(i), "127.0.0.2").status);
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200, 200, 200, 429, 429, 429}));
    auto refused = reg("flood-9", "127.0.0.2");
    EXPECT_EQ(refused.json().at("error"), "too many new device IDs from this network today");
    const json renew = {{"device_uuid", "flood-0"}};
    EXPECT_EQ(http(s.port(), "POST", "/api/new-id", renew.dump(), {"127.0.0.2", {}}).status, 429u)
        << "a new ID of a known device is a new ID too";

    auto again = reg("flood-0", "127.0.0.2");
    EXPECT_EQ(again.status, 200u) << "a known device registers again for free";
    auto honest = reg("honest", "127.0.0.3");
    ASSERT_EQ(honest.status, 200u) << honest.body;
    EXPECT_EQ(http(s.port(), "POST", "/api/new-id", json{{"device_uuid", "honest"}}.dump(), {"127.0.0.3", {}})
                  .status,
              200u);
}

// An ID its device gave up for a new one stays off the free list for a year, across restarts, however
// full the range: nobody else answers to it while it is still in address books. Then it is free again.
TEST(IdServiceStorage, ARenewedIdWaitsAYearBeforeAnotherDeviceGetsIt) {
    qlm_test::ScratchDir dir;
    testsupport::RendezvousOptions o;
    o.db = (dir.path() / "registry.db").string();
    { testsupport::Rendezvous created(o); } // the schema
    // Everything but 100000 and 100001 is taken by devices seen today.
    ASSERT_EQ(exec_sql(o.db,
                       "WITH RECURSIVE n(i) AS (SELECT 100002 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
                       " INSERT INTO devices (uuid, id, pubkey, description, registered)"
                       " SELECT 'filler-' || i, i, 'key-' || i, '{}', unixepoch() FROM n;"),
              "");
    const json newcomer = {{"device_uuid", "newcomer"}, {"pubkey", rvtest::key_of("newcomer")}};
    std::uint64_t old_id = 0;
    {
        testsupport::Rendezvous s(o);
        old_id = rvtest::register_device(s.port(), "renewer");
        auto r = http(s.port(), "POST", "/api/new-id", json{{"device_uuid", "renewer"}}.dump());
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_NE(r.json().at("id").get<std::uint64_t>(), old_id);
        auto refused = http(s.port(), "POST", "/api/register", newcomer.dump());
        EXPECT_EQ(refused.status, 503u) << "the renewed ID was handed on: " << refused.body;
        EXPECT_EQ(s.stop(), 0);
    }
    {
        testsupport::Rendezvous s(o);
        EXPECT_EQ(http(s.port(), "POST", "/api/register", newcomer.dump()).status, 503u) << "after a restart";
        EXPECT_EQ(s.stop(), 0);
    }
    ASSERT_EQ(exec_sql(o.db, "UPDATE retired_ids SET retired = unixepoch() - 366 * 86400"), "");
    testsupport::Rendezvous s(o);
    auto r = http(s.port(), "POST", "/api/register", newcomer.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json().at("id"), old_id) << "a year later";
}

// With the range all but full, the last free IDs are still handed out one by one; then the IDs of devices
// gone longest (a year without a heartbeat) go to new devices, and only then is none left. Lookups of
// the devices still there go on all along.
TEST(IdServiceStorage, AFullRangeReusesTheIdsOfDevicesLongGone) {
    qlm_test::ScratchDir dir;
    testsupport::RendezvousOptions o;
    o.db = (dir.path() / "registry.db").string();
    { testsupport::Rendezvous created(o); } // the schema
    // Free: 100000..100004. Gone: 100005..100007, two years without a word; 100008 was registered two
    // years ago but sent a heartbeat yesterday. Everything else was seen today.
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 100005 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
        " INSERT INTO devices (uuid, id, pubkey, description, registered, last_heartbeat)"
        " SELECT 'filler-' || i, i, 'key-' || i, '{}',"
        "  CASE WHEN i <= 100008 THEN unixepoch() - 2 * 365 * 86400 ELSE unixepoch() END,"
        "  CASE WHEN i = 100008 THEN unixepoch() - 86400 END FROM n;";
    ASSERT_EQ(exec_sql(o.db, fill), "");

    testsupport::Rendezvous s(o);
    std::set<std::uint64_t> got;
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t id = rvtest::register_device(s.port(), "late-" + std::to_string(i));
        EXPECT_TRUE(got.insert(id).second) << id;
        EXPECT_EQ(http(s.port(), "GET", "/api/lookup?id=999999").json().at("found"), true);
    }
    EXPECT_EQ(got, (std::set<std::uint64_t>{100000, 100001, 100002, 100003, 100004, 100005, 100006, 100007}));
    const json newcomer = {{"device_uuid", "one-too-many"}, {"pubkey", rvtest::key_of("one-too-many")}};
    EXPECT_EQ(http(s.port(), "POST", "/api/register", newcomer.dump()).status, 503u);
    // A gone device has lost its ID; the one that sent a heartbeat has not.
    for (const auto& [uuid, id, status] :
         {std::tuple{"filler-100005", 100005, 404u}, {"filler-100008", 100008, 200u}})
        EXPECT_EQ(
            http(s.port(), "POST", "/api/heartbeat", json{{"device_uuid", uuid}, {"id", id}}.dump()).status,
            status)
            << uuid;
    EXPECT_EQ(s.stop(), 0);
}

} // namespace
