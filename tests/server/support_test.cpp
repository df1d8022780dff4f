// The support endpoints of the real server process: who may submit in a device's name, and how much
// one device and one address may store, read back from the server's own database.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/db_query.hpp"
#include "support/rendezvous.hpp"
#include "support/scratch.hpp"
#include "support/signing.hpp"
#include "support/ws_client.hpp"

namespace {

using nlohmann::json;
using rvtest::HttpOptions;

const std::string FEEDBACK = "/system/feedback_submit.php";
const std::string DIAGNOSTICS = "/system/diag_submit.php";

std::string body_for(const std::string& path, std::uint64_t device, std::size_t log_bytes = 10) {
    if (path == FEEDBACK)
        return json{{"device_id", device},
                    {"category", "help"},
                    {"subject", "s"},
                    {"message", std::string(log_bytes / 10, 'm')},
                    {"system_info", json::object()}}
            .dump();
    return json{{"device_id", device},
                {"log", std::string(log_bytes, 'l')},
                {"note", "sent from Maintenance"},
                {"system_info", json::object()}}
        .dump();
}

// Within an hour of midnight UTC (and a minute more, for the server's clock read a moment later), when
// a neighbouring day's signature is taken.
bool near_midnight() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto into_day = std::chrono::duration_cast<std::chrono::seconds>(now).count() % 86400;
    return into_day < 3660 || into_day >= 86400 - 3660;
}

class Support : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new qlm_test::ScratchDir;
        testsupport::RendezvousOptions o;
        o.db = (dir_->path() / "registry.db").string();
        o.extra_args = {"--support-per-address",       "4",
                        "--support-bytes-per-address", std::to_string(BYTES_PER_ADDRESS),
                        "--diagnostics-per-device",    "2"};
        server_ = new testsupport::Rendezvous(o);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }

    struct Device {
        crypto::DeviceKey key;
        std::uint64_t id;
    };
    // Registered under its own key; `n` picks the key, `name` the UUID.
    static Device device(unsigned char n, const std::string& name) {
        auto key = rvtest::seeded_key(n);
        return {key, rvtest::register_device(port(), name, key.pubkey_b64())};
    }
    static rvtest::HttpReply submit(const std::string& path, const std::string& body,
                                    const HttpOptions& options) {
        return rvtest::http(port(), "POST", path, body, options);
    }
    // A submission by `d` for itself from `source`, signed as the client signs it.
    static rvtest::HttpReply own(const Device& d, const std::string& path, const std::string& source,
                                 std::size_t log_bytes = 10) {
        const std::string body = body_for(path, d.id, log_bytes);
        return submit(path, body, rvtest::signed_by(d.key, path, body, 0, HttpOptions{source, {}}));
    }
    static std::int64_t count(const std::string& sql) {
        return qlm_test::db_number(dir_->path() / "registry.db", sql);
    }
    static std::uint16_t port() { return server_->port(); }

    static constexpr std::size_t BYTES_PER_ADDRESS = 700'000;
    static inline qlm_test::ScratchDir* dir_ = nullptr;
    static inline testsupport::Rendezvous* server_ = nullptr;
};

// A stranger who knows a device's ID can neither use up its feedback nor store anything in its name.
TEST_F(Support, ASubmissionMustBeSignedByTheDeviceItNames) {
    for (const std::string& path : {FEEDBACK, DIAGNOSTICS}) {
        SCOPED_TRACE(path);
        const bool fb = path == FEEDBACK;
        const Device victim = device(fb ? 1 : 2, "victim" + path),
                     stranger = device(fb ? 3 : 4, "stranger" + path);
        const std::string other_path = fb ? DIAGNOSTICS : FEEDBACK;
        struct Case {
            const char* what;
            std::uint64_t device;
            const Device* signer;
            std::string signed_path;
            long day_offset;
            unsigned status;
        };
        const Case cases[] = {
            {"unsigned", victim.id, nullptr, path, 0, 401},
            {"signed by another device", victim.id, &stranger, path, 0, 401},
            {"signed for the other endpoint", victim.id, &victim, other_path, 0, 401},
            {"signed three days ago", victim.id, &victim, path, -3, 401},
            {"no device yet", 0, &stranger, path, 0, 403},
            {"a made-up device", 4242, &stranger, path, 0, 403},
            // Kept for later, or made for later: a day next to ours is taken only within an hour of
            // midnight, from a clock a little behind or ahead.
            {"signed yesterday", victim.id, &victim, path, -1, 401},
            {"signed tomorrow", victim.id, &victim, path, 1, 401},
            {"signed today", victim.id, &victim, path, 0, 200},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            if ((c.day_offset == 1 || c.day_offset == -1) && near_midnight()) continue;
            const std::string body = body_for(path, c.device);
            HttpOptions o{"127.0.0.2", {}};
            if (c.signer) o = rvtest::signed_by(c.signer->key, c.signed_path, body, c.day_offset, o);
            auto r = submit(path, body, o);
            EXPECT_EQ(r.status, c.status) << r.body;
            EXPECT_EQ(r.json().at("ok"), c.status == 200) << r.body;
        }
        // Nothing the stranger sent counted against the victim.
        const std::string table = fb ? "feedback" : "diagnostics";
        EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE device_id = " + std::to_string(victim.id)),
                  1);
        EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE device_id IN (0, 4242)"), 0);
    }
}

TEST_F(Support, EachDeviceHasItsDailyShare) {
    const Device a = device(5, "share-a"), b = device(6, "share-b");
    EXPECT_EQ(own(a, FEEDBACK, "127.0.0.3").status, 200u);
    auto again = own(a, FEEDBACK, "127.0.0.3", 20);
    EXPECT_EQ(again.status, 429u);
    EXPECT_EQ(again.json().at("error"), "only one message per device and day");
    EXPECT_EQ(own(a, DIAGNOSTICS, "127.0.0.3").status, 200u);
    EXPECT_EQ(own(a, DIAGNOSTICS, "127.0.0.4", 11).status, 200u);
    auto third = own(a, DIAGNOSTICS, "127.0.0.4", 12);
    EXPECT_EQ(third.status, 429u);
    EXPECT_EQ(third.json().at("error"), "too many diagnostics from this device today");
    EXPECT_EQ(own(b, DIAGNOSTICS, "127.0.0.4").status, 200u) << "another device has its own";
    EXPECT_EQ(count("SELECT count(*) FROM diagnostics WHERE device_id = " + std::to_string(a.id)), 2);
}

// A signed request is stored once: sent again, from anywhere, it is refused as what it is.
TEST_F(Support, ARequestIsStoredOnce) {
    const Device d = device(7, "replayed");
    const std::string body = body_for(DIAGNOSTICS, d.id, 33);
    const auto signature = rvtest::signed_by(d.key, DIAGNOSTICS, body);
    std::vector<unsigned> statuses;
    for (const char* from : {"127.0.0.8", "127.0.0.8", "127.0.0.9"}) {
        HttpOptions o = signature;
        o.source = from;
        auto r = submit(DIAGNOSTICS, body, o);
        statuses.push_back(r.status);
        // The client tells its user the submission arrived, by this reason.
        if (r.status == 409) {
            EXPECT_EQ(r.json().value("reason", ""), "repeat") << r.body;
        }
    }
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 409, 409}));
    EXPECT_EQ(count("SELECT count(*) FROM diagnostics WHERE device_id = " + std::to_string(d.id)), 1);
    EXPECT_EQ(own(d, DIAGNOSTICS, "127.0.0.8", 34).status, 200u) << "another request of the same device";
}

// Devices are cheap to register, so one address has a budget of submissions and of bytes of its own.
TEST_F(Support, OneAddressCannotGrowTheDatabaseBeyondItsBudget) {
    std::vector<Device> many;
    for (unsigned char i = 0; i < 6; ++i)
        many.push_back(device(static_cast<unsigned char>(20 + i), "many-" + std::to_string(i)));
    std::vector<unsigned> statuses;
    for (const auto& d : many)
        statuses.push_back(own(d, FEEDBACK, "127.0.0.5").status);
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200, 200, 429, 429}));
    auto over = own(many[5], FEEDBACK, "127.0.0.5");
    EXPECT_EQ(over.json().at("error"), "too many submissions from this network today");
    EXPECT_EQ(own(many[5], FEEDBACK, "127.0.0.6").status, 200u) << "another address is served";

    // 300,000-byte logs: two fit the address's 700,000 bytes, the third does not.
    statuses.clear();
    for (std::size_t i = 0; i < 3; ++i)
        statuses.push_back(own(many[i], DIAGNOSTICS, "127.0.0.7", 300'000).status);
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 429}));
    EXPECT_LE(count("SELECT sum(length(log)) FROM diagnostics WHERE length(log) = 300000"),
              static_cast<std::int64_t>(BYTES_PER_ADDRESS));
}

} // namespace
