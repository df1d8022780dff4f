#include <gtest/gtest.h>

#include <thread>

#include "rtc/admission.hpp"
#include "rtc/signal.hpp"
#include "support/harness.hpp"
#include "support/log_capture.hpp"
#include "support/sdp_text.hpp"
#include "webrtc/fingerprint.hpp"

using namespace std::chrono_literals;
using qlm_test::Ends;
using qlm_test::Json;
using qlm_test::Latest;
using qlm_test::run;
using rtc::HostVerify;
using rtc::RegisteredKey;
using webrtc::ConnectionState;

namespace {

bool is_kind(const Json& j, const char* kind) {
    return j.is_object() && j.value("kind", "") == kind;
}

std::optional<Json> first_of(Latest<Json>& l, const char* kind) {
    for (auto& j : l.all())
        if (is_kind(j, kind)) return j;
    return std::nullopt;
}

} // namespace

class SessionTest : public ::testing::Test {
protected:
    qlm_test::IsolatedEnv env;
    util::Runtime rt{2, 1};
};

TEST_F(SessionTest, GenuineHostConnectsTrickleIsWellFormedAndReofferIsVerifiedAgain) {
    auto key = qlm_test::host_pubkey();
    Latest<webrtc::Message> got;
    qlm_test::LogCapture log("quillmaren::rtc");
    Ends e(rt, HostVerify{RegisteredKey::Registered{key}, 7});
    e.ctrl->pc->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> dc) {
        dc->on_message([&](webrtc::Message m) { got.set(std::move(m)); });
    });
    auto chat = e.host->pc->create_data_channel("chat").value();
    Latest<bool> open;
    chat->on_open([&] { open.set(true); });
    ASSERT_TRUE(e.start({}, true));
    ASSERT_TRUE(e.ctrl_states.wait_for(ConnectionState::Connected));
    ASSERT_TRUE(e.host_states.wait_for(ConnectionState::Connected));
    ASSERT_TRUE(open.wait_for(true));
    ASSERT_TRUE(chat->send_text("hello"));
    EXPECT_TRUE(got.wait_for({false, "hello"}));
    EXPECT_TRUE(e.ctrl_errors.all().empty());
    EXPECT_TRUE(e.host_errors.all().empty());
    EXPECT_TRUE(log.has("info pinned new host key for 7"));
    EXPECT_TRUE(log.has("debug peer connection state: Connected"));

    auto offer = first_of(e.host_sent, "sdp").value();
    EXPECT_EQ(offer["pubkey"], key);
    const std::string sdp = offer["desc"]["sdp"];
    EXPECT_NE(sdp.find("a=rtpmap:102 H264/90000\r\n"), std::string::npos) << sdp;
    EXPECT_NE(
        sdp.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"),
        std::string::npos)
        << sdp;
    // Only what the host sends or answers: loss and keyframe requests, NACKs with retransmissions on a
    // payload type of their own; no transport-wide feedback or receiver estimate, no header extension.
    for (const char* fb : {"nack", "nack pli", "ccm fir"})
        EXPECT_NE(sdp.find(std::string("a=rtcp-fb:102 ") + fb + "\r\n"), std::string::npos) << fb;
    std::optional<std::string> rtx_pt;
    for (const auto& line : qlm_test::sdp_lines(sdp)) {
        EXPECT_EQ(line.find("transport-cc"), std::string::npos) << line;
        EXPECT_EQ(line.find("goog-remb"), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("a=extmap")) << line;
        if (line.starts_with("a=fmtp:") && line.ends_with(" apt=102"))
            rtx_pt = line.substr(7, line.find(' ') - 7);
    }
    ASSERT_TRUE(rtx_pt) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:" + *rtx_pt + " rtx/90000\r\n"), std::string::npos) << sdp;
    EXPECT_TRUE(first_of(e.ctrl_sent, "sdp").has_value());

    // Every candidate travels as one CandidateSignal of the fixed shape, from both sides.
    auto well_formed = [](const std::string& t) {
        const std::string head = R"({"candidate":{"candidate":"candidate:)";
        const std::string tail =
            R"(","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null},"kind":"candidate"})";
        return t.starts_with(head) && t.ends_with(tail) &&
               t.substr(head.size(), t.size() - head.size() - tail.size()).find('"') == std::string::npos;
    };
    int candidates = 0;
    for (auto* side : {&e.host_sent, &e.ctrl_sent})
        for (auto& j : side->all())
            if (is_kind(j, "candidate")) {
                ++candidates;
                EXPECT_TRUE(well_formed(util::json::write(j))) << util::json::write(j);
            }
    EXPECT_GE(candidates, 2);

    // A second offer in the same session is verified (now against the pin), applied and answered.
    ASSERT_TRUE(run(rt, e.host->send_offer()));
    EXPECT_TRUE(e.ctrl_sent.wait([](auto& v) {
        int n = 0;
        for (auto& j : v)
            n += is_kind(j, "sdp");
        return n == 2;
    }));
    EXPECT_TRUE(log.has("info host identity verified (key pinned)"));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(e.ctrl_errors.all().empty());
    EXPECT_TRUE(e.host_errors.all().empty());

    // The host ends the session: the controller's connection reports Closed soon after.
    run(rt, e.host->close());
    EXPECT_TRUE(e.host->closed->load());
    EXPECT_TRUE(e.ctrl_states.wait_for(ConnectionState::Closed, 3000ms));
}

TEST_F(SessionTest, FailedVerificationClosesWithTheExactMessageAndAppliesNothing) {
    auto key = qlm_test::host_pubkey();
    auto other = crypto::DeviceKey::from_seed({9}).pubkey_b64();
    // A pin for device 8 with another key.
    std::ofstream(env.dir.path() / "quillmaren" / "known_hosts") << "8 " << other << "\n";
    struct Case {
        const char* name;
        HostVerify expect;
        std::function<void(Json&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"bad signature",
         {RegisteredKey::Registered{key}, 7},
         [](Json& j) { j["sig"] = std::string(86, 'A') + "=="; },
         "host fingerprint signature invalid — possible MITM"},
        {"not the registered key",
         {RegisteredKey::Registered{other}, 7},
         nullptr,
         "host key disagrees with idserver registration — possible MITM"},
        {"failed look-up",
         {RegisteredKey::LookupFailed{}, 7},
         nullptr,
         "could not verify host identity with the id server — refusing to connect"},
        {"not the pinned key",
         {RegisteredKey::Registered{key}, 8},
         nullptr,
         "host key changed since last connection (pinned) — possible MITM"},
    };
    for (const auto& c : cases) {
        qlm_test::LogCapture log("quillmaren::rtc");
        Ends e(rt, c.expect);
        e.host_to_ctrl = [&](Json& j) {
            if (is_kind(j, "sdp") && c.change) c.change(j);
            return true;
        };
        ASSERT_TRUE(e.start());
        ASSERT_TRUE(e.ctrl_errors.wait([](auto& v) { return !v.empty(); })) << c.name;
        EXPECT_EQ(e.ctrl_errors.all().front(), c.message) << c.name;
        EXPECT_TRUE(log.has("warning host verification failed: " + c.message)) << c.name;
        EXPECT_TRUE(e.ctrl_states.wait_for(ConnectionState::Closed)) << c.name;
        EXPECT_FALSE(e.ctrl->pc->has_remote_description()) << c.name;
        EXPECT_FALSE(e.ctrl->closed->load()) << c.name << ": only close() sets the flag on the controller";
        EXPECT_FALSE(first_of(e.ctrl_sent, "sdp")) << c.name << ": no answer";
    }
}

TEST_F(SessionTest, CertificateOtherThanTheSignedFingerprintIsClosedBeforeAnyMessage) {
    auto hostkey = crypto::DeviceKey::load_or_create().value();
    std::atomic<int> delivered{0};
    Ends e(rt, HostVerify{RegisteredKey::Registered{hostkey.pubkey_b64()}, 7});
    e.ctrl->pc->on_data_channel([&](std::shared_ptr<webrtc::DataChannel> dc) {
        dc->on_open([&] { delivered++; });
        dc->on_message([&](webrtc::Message) { delivered++; });
    });
    // The offer arrives with another certificate's fingerprint, signed: the signature checks, the
    // certificate the peer then presents does not.
    e.host_to_ctrl = [&](Json& j) {
        if (!is_kind(j, "sdp")) return true;
        std::string sdp = j["desc"]["sdp"];
        std::string fake = "a=fingerprint:sha-256 ";
        for (int i = 0; i < 32; ++i)
            fake += i ? ":5A" : "5A";
        for (const auto& l : webrtc::fingerprint_lines(sdp))
            sdp.replace(sdp.find(l), l.size(), fake);
        j["desc"]["sdp"] = sdp;
        j["sig"] = hostkey.sign_b64(fake);
        return true;
    };
    auto chat = e.host->pc->create_data_channel("chat").value();
    chat->on_open([chat] { (void)chat->send_text("password"); });
    ASSERT_TRUE(run(rt, e.host->send_offer()));
    EXPECT_TRUE(e.ctrl_states.wait_for(ConnectionState::Failed));
    EXPECT_TRUE(e.ctrl_states.wait_for(ConnectionState::Closed));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(delivered.load(), 0);
    EXPECT_TRUE(e.ctrl_errors.all().empty()) << "the offer itself was accepted";
}

TEST_F(SessionTest, CandidatesArrivingBeforeTheOfferAreKept) {
    Ends e(rt, HostVerify{RegisteredKey::NotRegistered{}, 7});
    // Hold the offer back until the host's first candidates have reached the controller.
    std::optional<Json> held;
    std::mutex mu;
    e.host_to_ctrl = [&](Json& j) {
        std::lock_guard lk(mu);
        if (is_kind(j, "sdp") && !held) {
            held = j;
            return false;
        }
        return true;
    };
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(e.host_sent.wait([](auto& v) {
        int n = 0;
        for (auto& j : v)
            n += is_kind(j, "candidate");
        return n >= 1;
    }));
    std::this_thread::sleep_for(300ms);
    Json offer;
    {
        std::lock_guard lk(mu);
        offer = *held;
    }
    EXPECT_TRUE(e.ctrl_errors.all().empty()) << "early candidates are not errors";
    auto r = run(rt, e.ctrl->handle_signal(offer));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(e.ctrl_states.wait_for(ConnectionState::Connected));
}

TEST_F(SessionTest, PayloadsThatCarryNothingUsable) {
    Ends e(rt, HostVerify{RegisteredKey::NotRegistered{}, 7});
    struct Case {
        const char* payload;
        std::string error; // empty: success
        std::string warning;
    };
    const Case cases[] = {
        {R"("text")", "", "warning unknown signal kind: None"},
        {R"({"desc":{}})", "", "warning unknown signal kind: None"},
        {R"({"kind":"bye"})", "", "warning unknown signal kind: Some(\"bye\")"},
        {R"({"kind":"sdp"})", "no desc", ""},
        {R"({"kind":"candidate"})", "no candidate", ""},
        {R"({"kind":"sdp","desc":{"type":"offer"}})", "missing field `sdp`", ""},
        {R"({"kind":"sdp","desc":"v=0"})", "desc: expected an object, found string", ""},
        {R"({"kind":"candidate","candidate":{"candidate":5}})", "", ""},
        {R"({"kind":"candidate","candidate":{"candidate":"a=end-of-candidates"}})",
         "not an ICE candidate line", ""},
    };
    for (const auto& c : cases) {
        qlm_test::LogCapture log("quillmaren::rtc");
        auto r = run(rt, e.ctrl->handle_signal(Json::parse(c.payload)));
        if (c.error.empty() && c.warning.empty()) {
            EXPECT_FALSE(r) << c.payload << ": a reader error";
            continue;
        }
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.payload;
            EXPECT_TRUE(log.has(c.warning)) << c.payload;
        } else {
            ASSERT_FALSE(r) << c.payload;
            EXPECT_NE(r.error().message().find(c.error), std::string::npos)
                << c.payload << ": " << r.error().message();
        }
    }
    // An answer at the controller is not verified; the stack refuses it (no local offer).
    auto answer = rtc::to_json(
        rtc::AnswerSignal{{webrtc::SdpType::Answer, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"}});
    auto r = run(rt, e.ctrl->handle_signal(answer));
    EXPECT_FALSE(r);
}

TEST_F(SessionTest, CloseTwiceAndCloseAfterFailureComplete) {
    Ends e(rt, HostVerify{RegisteredKey::LookupFailed{}, 7});
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(e.ctrl_errors.wait([](auto& v) { return !v.empty(); })); // refused: connection closed
    run(rt, e.ctrl->close());
    run(rt, e.ctrl->close());
    EXPECT_TRUE(e.ctrl->closed->load());
    run(rt, e.host->close());
    run(rt, e.host->close());
    EXPECT_TRUE(e.host->closed->load());
}

TEST_F(SessionTest, GoneSignallingWriterDropsCandidatesAndFailsTheOffer) {
    Ends e(rt, std::nullopt);
    e.host_tx->close();
    auto chat = e.host->pc->create_data_channel("chat").value();
    auto r = run(rt, e.host->send_offer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "signaling channel closed");
    std::this_thread::sleep_for(300ms); // gathering runs on, its candidates go nowhere
    EXPECT_TRUE(e.host->pc->create_data_channel("meta"));
}

// Where a new request goes when newcomers already wait beside a live session, and when a newcomer that
// never finishes its handshake is let go.
TEST(Newcomers, PlacesGoToTheNewestUnlessEveryOneIsProvingItself) {
    using W = rtc::WaitingNewcomer;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
    struct Case {
        const char* name;
        std::vector<W> waiting;
        std::optional<std::size_t> push_out;
        bool refused;
    };
    using P = rtc::HandshakeProgress;
    const auto paired = [](const char* address) { return std::optional<std::string>(address); };
    std::vector<W> full_stalled, full_proving, mixed, slow_honest, all_paired, one_device, shared_address,
        distinct_addresses;
    for (std::size_t i = 0; i < rtc::NEWCOMER_PLACES; ++i) {
        const int n = static_cast<int>(i);
        full_stalled.push_back({false, at(10 - n)});
        full_proving.push_back({true, at(n)});
        mixed.push_back({i != 2 && i != 5, at(n)});
        // The oldest is an honest controller that a slow machine has not got through DTLS yet.
        slow_honest.push_back({false, at(n), i == 0 ? P::Paired : P::Unreached});
        all_paired.push_back({i % 2 == 0, at(n), P::Paired});
        // The oldest place is another device's; of the fifteen of one device, all but one are paired.
        one_device.push_back({false, at(n), i < 2 ? P::Unreached : P::Paired,
                              i < 2 ? std::nullopt : std::optional(std::to_string(i)), i == 0 ? 7u : 9u});
        // Every place paired, two of them from one address.
        shared_address.push_back(
            {false, at(n), P::Paired, i == 3 || i == 9 ? paired("10.0.0.9") : paired("")});
        distinct_addresses.push_back({false, at(n), P::Paired, std::to_string(i)});
    }
    for (auto& w : shared_address)
        if (w.address == "") w.address = std::to_string(w.since.time_since_epoch().count());
    const Case cases[] = {
        {"none waits", {}, std::nullopt, false},
        {"a place is free", {{false, at(0)}}, std::nullopt, false},
        {"every place stalled: the oldest goes", full_stalled, rtc::NEWCOMER_PLACES - 1, false},
        {"only the stalled ones give way, the oldest first", mixed, 2, false},
        {"every one is proving itself", full_proving, std::nullopt, true},
        {"one ICE has paired with is not pushed out, however old", slow_honest, 1, false},
        {"every one is paired or done, each from an address of its own", all_paired, std::nullopt, true},
        {"the device holding the most places gives way first", one_device, 1, false},
        {"every place paired: one of an address holding two goes", shared_address, 3, false},
        {"every place paired from addresses of their own", distinct_addresses, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto place = rtc::place_for_newcomer(c.waiting);
        EXPECT_EQ(place.push_out, c.push_out) << c.name;
        EXPECT_EQ(place.refused, c.refused) << c.name;
    }
}

TEST(Newcomers, AStalledHandshakeIsLetGoAtItsBoundAndADtlsThatNeverComesSoonAfterPairing) {
    using V = rtc::NewcomerVerdict;
    using S = rtc::NewcomerSeen;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto at = [&](double s) {
        return t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(s));
    };
    const auto late = at(60), shaken = at(20);
    const auto dtls = std::chrono::duration<double>(rtc::NEWCOMER_DTLS_LIMIT).count();
    struct Case {
        const char* name;
        S seen;
        double now;
        V verdict;
    };
    const Case cases[] = {
        {"within its handshake", {}, 19, V::Wait},
        {"at its handshake's bound", {}, 20, V::Stalled},
        {"a signal in hand", {false, false, true}, 20, V::Wait},
        {"past its handshake", {false, false, false, true}, 30, V::Wait},
        {"not admitted in time", {false, false, false, true}, 60, V::Late},
        {"admitted", {true, false, false, true}, 30, V::Admit},
        {"ended", {false, true}, 1, V::Ended},
        {"paired, DTLS under way", {false, false, false, false, at(1)}, 1 + dtls - 0.1, V::Wait},
        {"paired, no DTLS within its bound", {false, false, false, false, at(1)}, 1 + dtls, V::Stalled},
        {"paired and done", {false, false, false, true, at(1)}, 1 + dtls, V::Wait},
        {"its address held its share already", {false, false, false, false, at(1), true}, 1.1, V::Crowded},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtc::judge_newcomer(c.seen, late, shaken, at(c.now)), c.verdict) << c.name;
}

TEST(Newcomers, AnAddressHoldsItsShareOfPlacesAndAnIpv6SiteCountsByItsSlash64) {
    const std::pair<const char*, const char*> shares[] = {
        {"127.0.0.5", "127.0.0.5"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:fffe", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, share] : shares)
        EXPECT_EQ(rtc::address_share(address), share) << address;

    using W = rtc::WaitingNewcomer;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
    using P = rtc::HandshakeProgress;
    // Listed out of arrival order: the two that came first from an address keep their places.
    const std::vector<W> waiting{
        {false, at(3), P::Paired, "a"},   {false, at(1), P::Paired, "a"}, {false, at(0), P::Unreached},
        {true, at(2), P::Connected, "a"}, {false, at(4), P::Paired, "b"}, {false, at(5), P::Paired, "a"},
    };
    EXPECT_EQ(rtc::crowded_newcomers(waiting), (std::vector<bool>{true, false, false, false, false, true}));
}
