#include <gtest/gtest.h>

#include <fstream>

#include "foundation/crypto.hpp"
#include "support/scratch.hpp"
#include "support/log_capture.hpp"
#include "rtc/verify.hpp"

using rtc::HostVerify;
using util::json::Json;
using rtc::RegisteredKey;

namespace {

constexpr std::uint64_t ID = 42;
const std::string FP_LINE =
    "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:"
    "45:67:89";
const std::string SDP = "v=0\r\ns=-\r\n" + FP_LINE + "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

const std::string BAD_SIG = "host fingerprint signature invalid — possible MITM";
const std::string DISAGREES = "host key disagrees with idserver registration — possible MITM";
const std::string LOOKUP = "could not verify host identity with the id server — refusing to connect";
const std::string CHANGED = "host key changed since last connection (pinned) — possible MITM";

crypto::DeviceKey key(unsigned char fill) {
    std::array<unsigned char, 32> seed{};
    seed.fill(fill);
    return crypto::DeviceKey::from_seed(seed);
}

struct FakeStore : rtc::KnownHostsStore {
    std::optional<std::string> text;
    bool read_fails = false, write_fails = false;
    int reads = 0;
    std::vector<std::string> appended;
    Result<std::optional<std::string>> read() override {
        ++reads;
        if (read_fails) return util::fail("permission denied");
        return text;
    }
    Result<> append(std::string_view line) override {
        if (write_fails) return util::fail("disk full");
        appended.emplace_back(line);
        text = text.value_or("") + std::string(line);
        return {};
    }
};

Json offer(const std::string& pubkey, const std::string& sig) {
    return Json{{"kind", "sdp"}, {"desc", {{"type", "offer"}, {"sdp", SDP}}}, {"pubkey", pubkey}, {"sig", sig}};
}

} // namespace

TEST(VerifyHost, DecisionTable) {
    const auto a = key(1), b = key(2);
    const std::string A = a.pubkey_b64(), B = b.pubkey_b64();
    const std::string good = a.sign_b64(FP_LINE);
    const std::string pin_a = "42 " + A + "\n", pin_b = "42 " + B + "\n";
    struct Case {
        const char* name;
        RegisteredKey reg;
        std::optional<std::string> file;
        Json payload;
        std::string error; // empty: accepted
        bool reads_file;
        bool appends;
    };
    const Case cases[] = {
        {"registered, first contact", RegisteredKey::Registered{A}, std::nullopt, offer(A, good), "", true, true},
        {"registered, pinned", RegisteredKey::Registered{A}, pin_a, offer(A, good), "", true, false},
        {"unregistered, first contact", RegisteredKey::NotRegistered{}, "7 " + B + "\n", offer(A, good), "", true, true},
        {"empty signature though registered and pinned", RegisteredKey::Registered{A}, pin_a, offer(A, ""), BAD_SIG,
         false, false},
        {"signature over another line", RegisteredKey::Registered{A}, pin_a, offer(A, a.sign_b64("a=fingerprint:x")),
         BAD_SIG, false, false},
        {"signed by another key", RegisteredKey::Registered{A}, pin_a, offer(A, b.sign_b64(FP_LINE)), BAD_SIG, false,
         false},
        {"registered key differs: found before the file is read", RegisteredKey::Registered{B}, pin_a,
         offer(A, good), DISAGREES, false, false},
        {"look-up failed, valid signature", RegisteredKey::LookupFailed{}, std::nullopt, offer(A, good), LOOKUP,
         false, false},
        {"look-up failed, invalid signature", RegisteredKey::LookupFailed{}, std::nullopt, offer(A, "AAAA"), BAD_SIG,
         false, false},
        {"pinned other key though registered", RegisteredKey::Registered{A}, pin_b, offer(A, good), CHANGED, true,
         false},
        {"id-only line counts as another key", RegisteredKey::Registered{A}, "42\n", offer(A, good), CHANGED, true,
         false},
        {"key with a planted second pin", RegisteredKey::NotRegistered{}, std::nullopt, offer(A + "\n43 " + B, good),
         BAD_SIG, false, false},
        {"no pubkey", RegisteredKey::NotRegistered{}, std::nullopt,
         Json{{"kind", "sdp"}, {"sig", good}}, BAD_SIG, false, false},
        {"empty pubkey", RegisteredKey::NotRegistered{}, std::nullopt, offer("", good), BAD_SIG, false, false},
        {"pubkey not a string", RegisteredKey::NotRegistered{}, std::nullopt,
         Json{{"kind", "sdp"}, {"pubkey", 5}, {"sig", good}}, BAD_SIG, false, false},
        {"payload not an object", RegisteredKey::NotRegistered{}, std::nullopt, Json::array(), BAD_SIG, false, false},
    };
    for (const auto& c : cases) {
        FakeStore store;
        store.text = c.file;
        qlm_test::LogCapture log("quillmaren::rtc");
        auto r = rtc::verify_host(HostVerify{c.reg, ID}, SDP, c.payload, store);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            EXPECT_TRUE(r.error().causes().empty()) << c.name;
        }
        EXPECT_EQ(store.reads > 0, c.reads_file) << c.name;
        EXPECT_EQ(store.appended.size(), c.appends ? 1u : 0u) << c.name;
        if (c.appends) {
            EXPECT_EQ(store.appended[0], "42 " + A + "\n") << c.name;
            EXPECT_TRUE(log.has("info pinned new host key for 42")) << c.name;
        }
        if (c.error.empty() && !c.appends) {
            EXPECT_TRUE(log.has("info host identity verified (key pinned)")) << c.name;
        }
        bool tofu = std::holds_alternative<RegisteredKey::NotRegistered>(c.reg.v) && c.reads_file;
        EXPECT_EQ(log.has("warning host 42 has no server-registered key — identity is TOFU-only (unverified first "
                          "contact)"),
                  tofu)
            << c.name;
    }
}

TEST(VerifyHost, OfferWithoutFingerprintIsRefusedFirst) {
    FakeStore store;
    auto r = rtc::verify_host(HostVerify{RegisteredKey::LookupFailed{}, ID}, "v=0\r\n", Json::array(), store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no DTLS fingerprint in offer");
}

TEST(VerifyHost, FileProblemsNeitherSwitchPinningOffNorReportSuccess) {
    const auto a = key(1);
    const std::string A = a.pubkey_b64();
    const auto payload = offer(A, a.sign_b64(FP_LINE));
    {
        FakeStore store;
        store.read_fails = true;
        auto r = rtc::verify_host(HostVerify{RegisteredKey::Registered{A}, ID}, SDP, payload, store);
        ASSERT_FALSE(r) << "an unreadable pin file refuses rather than counting as empty";
        EXPECT_EQ(r.error().message(), "could not read known_hosts — refusing to connect");
        EXPECT_TRUE(store.appended.empty());
    }
    {
        FakeStore store;
        store.write_fails = true;
        qlm_test::LogCapture log("quillmaren::rtc");
        auto r = rtc::verify_host(HostVerify{RegisteredKey::Registered{A}, ID}, SDP, payload, store);
        EXPECT_TRUE(r) << "a pin that cannot be stored still accepts";
        EXPECT_FALSE(log.has("info pinned new host key for 42"));
        EXPECT_TRUE(log.has("warning could not pin host key for 42: disk full"));
    }
}

TEST(VerifyHost, PinLinesAreReadToleratingWhiteSpaceAndBadLines) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> pin;
    };
    const Case cases[] = {
        {"plain", "42 KEY\n", "KEY"},
        {"leading space, tab, trailing space, CR LF", "  42\tKEY  \r\n", "KEY"},
        {"NBSP as separator", "42\xC2\xA0KEY\n", "KEY"},
        {"ideographic space", "42\xE3\x80\x80KEY\n", "KEY"},
        {"leading zero is another id", "042 KEY\n", std::nullopt},
        {"id only", "42\n", ""},
        {"first of two lines wins", "42 FIRST\n42 SECOND\n", "FIRST"},
        {"other ids and blank lines skipped", "\n7 X\n\n42 KEY", "KEY"},
        {"extra tokens ignored", "42 KEY comment here\n", "KEY"},
        {"a bad byte costs only its line", "7 \xff\xfe\n42 KEY\n", "KEY"},
        {"a bad line of the same id is skipped", "42 \xff\n42 KEY\n", "KEY"},
        {"no line", "7 X\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rtc::find_pin(c.text, ID), c.pin) << c.name;
}

TEST(VerifyHost, MissingFileIsCreatedWithExactlyOnePinLine) {
    qlm_test::ScratchDir dir;
    qlm_test::EnvGuard env;
    env.set("ProgramData", dir.path().string());
    const auto a = key(3);
    const std::string A = a.pubkey_b64();
    auto reg = HostVerify{RegisteredKey::Registered{A}, ID};
    ASSERT_TRUE(rtc::verify_host(reg, SDP, offer(A, a.sign_b64(FP_LINE))));
    std::ifstream in(dir.path() / "quillmaren" / "known_hosts", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "42 " + A + "\n");
    qlm_test::LogCapture log("quillmaren::rtc");
    ASSERT_TRUE(rtc::verify_host(reg, SDP, offer(A, a.sign_b64(FP_LINE))));
    EXPECT_TRUE(log.has("info host identity verified (key pinned)"));
}
