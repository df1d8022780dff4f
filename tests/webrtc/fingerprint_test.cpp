#include <gtest/gtest.h>

#include <string>

#include "webrtc/fingerprint.hpp"
#include "webrtc/stack.hpp"

namespace {

const std::string FP = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

std::string sdp_with(const std::string& a, const std::string& b) {
    return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n" + a +
           "\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n" + b + "\r\n";
}

} // namespace

TEST(Fingerprint, DescriptionCommitsToOneFingerprint) {
    struct Case {
        const char* name;
        std::string sdp;
        bool ok;
        bool present;
    };
    std::string lower = FP;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {"same line twice", sdp_with("a=fingerprint:sha-256 " + FP, "a=fingerprint:sha-256 " + FP), true, true},
        {"case of hex and name differs", sdp_with("a=fingerprint:sha-256 " + FP, "a=fingerprint:SHA-256 " + lower),
         true, true},
        {"second line differs", sdp_with("a=fingerprint:sha-256 " + FP, "a=fingerprint:sha-256 " + std::string(FP).replace(0, 2, "00")),
         false, false},
        {"second algorithm differs", sdp_with("a=fingerprint:sha-256 " + FP, "a=fingerprint:sha-1 " + FP), false, false},
        {"malformed hex", sdp_with("a=fingerprint:sha-256 ABCD", "a=x"), false, false},
        {"no value", sdp_with("a=fingerprint:", "a=x"), false, false},
        {"no fingerprint", sdp_with("a=x", "a=y"), true, false},
    };
    for (const auto& c : cases) {
        auto r = webrtc::description_fingerprint(c.sdp);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (r && c.ok) {
            EXPECT_EQ(r->has_value(), c.present) << c.name;
            if (*r) {
                EXPECT_EQ((*r)->algorithm, "sha-256") << c.name;
                EXPECT_EQ((*r)->hex, FP) << c.name;
            }
        }
    }
}

TEST(Fingerprint, CertificateDigestIsTakenOverTheDerBytes) {
    // "hello" in base64 stands in for DER bytes; its SHA-256 is well known.
    std::string pem = "-----BEGIN CERTIFICATE-----\naGVs\nbG8=\n-----END CERTIFICATE-----\n";
    auto fp = webrtc::certificate_fingerprint(pem, "sha-256");
    ASSERT_TRUE(fp) << fp.error().message();
    EXPECT_EQ(fp->hex, "2C:F2:4D:BA:5F:B0:A3:0E:26:E8:3B:2A:C5:B9:E2:9E:1B:16:1E:5C:1F:A7:42:5E:73:04:33:62:93:8B:98:24");
    EXPECT_FALSE(webrtc::certificate_fingerprint(pem, "md5"));
    EXPECT_FALSE(webrtc::certificate_fingerprint("no pem here", "sha-256"));
}

TEST(Fingerprint, CredentialsAreRedactedFromStackLogLines) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Could not set TURN server turn://user:p%40ss@10.0.0.1:3478?transport=udp",
         "Could not set TURN server turn://***@10.0.0.1:3478?transport=udp"},
        {"turns://a:b@h:5349 and turn://c:d@k", "turns://***@h:5349 and turn://***@k"},
        {"stun://host:3478 has no user", "stun://host:3478 has no user"},
        {"plain text", "plain text"},
        {"x://", "x://"},
    };
    for (const auto& c : cases) EXPECT_EQ(webrtc::redact_credentials(c.in), c.out) << c.in;
}
