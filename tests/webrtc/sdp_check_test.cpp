#include <gtest/gtest.h>

#include <string>

#include "webrtc/sdp_check.hpp"
#include "webrtc/stack.hpp"

using webrtc::NegotiationState;
using webrtc::SdpType;
using webrtc::SessionDescription;

namespace {

// The shape of the host's offer and the controller's answer as the stack writes them (ICE and
// fingerprint lines left out: the check does not read them).
const std::string OFFER =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=sendonly\r\n"
    "a=rtpmap:102 H264/90000\r\na=mid:video0\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=bundle-only\r\na=mid:application1\r\na=sctp-port:5000\r\n";

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

const std::string ANSWER = replaced(replaced(OFFER, "a=sendonly", "a=recvonly"), "a=bundle-only\r\n", "");

const std::string VIDEO = "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\n"
                          "a=rtpmap:102 H264/90000\r\na=mid:video0\r\n";
const std::string DATA = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                         "a=mid:application1\r\na=sctp-port:5000\r\n";
const std::string HEAD = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

} // namespace

TEST(SdpCheck, AnswersMustMatchTheOfferLineByLine) {
    ASSERT_TRUE(webrtc::init_stack());
    const NegotiationState host{SessionDescription{SdpType::Offer, OFFER}, true, true};
    struct Case {
        const char* name;
        std::string sdp;
        const char* error; // nullptr: accepted
    };
    const Case cases[] = {
        {"the answer as written", ANSWER, nullptr},
        {"inactive video", replaced(ANSWER, "a=recvonly", "a=inactive"), nullptr},
        {"m-lines in the other order", HEAD + "a=group:BUNDLE application1 video0\r\n" + DATA + VIDEO,
         "m-line 0 is application where video was negotiated"},
        {"the same order but the group reversed",
         replaced(ANSWER, "video0 application1", "application1 video0"),
         "the BUNDLE group is not in m-line order"},
        {"one m-line missing", HEAD + "a=group:BUNDLE video0\r\n" + VIDEO,
         "the answer has 1 m-lines for the offer's 2"},
        {"the video answered sendonly", replaced(ANSWER, "a=recvonly", "a=sendonly"),
         "m-line 0 answers sendonly to sendonly"},
        {"no direction (sendrecv)", replaced(ANSWER, "a=recvonly\r\n", ""),
         "m-line 0 answers sendrecv to sendonly"},
        {"two directions", replaced(ANSWER, "a=recvonly", "a=recvonly\r\na=inactive"),
         "m-line 0 has more than one direction"},
        {"another mid", replaced(replaced(ANSWER, "a=mid:video0", "a=mid:v"), "BUNDLE video0", "BUNDLE v"),
         "m-line 0 changed its mid"},
        {"a mid twice",
         replaced(replaced(ANSWER, "a=mid:application1", "a=mid:video0"), "application1", "video0"),
         "the mid of m-line 1 is used twice"},
        {"no mid", replaced(ANSWER, "a=mid:video0\r\n", ""), "m-line 0 needs exactly one mid"},
        {"no bundle group", replaced(ANSWER, "a=group:BUNDLE video0 application1\r\n", ""),
         "the description has no BUNDLE group"},
        {"a group naming an unknown mid", replaced(ANSWER, "application1\r\nm=", "application1 x\r\nm="),
         "the BUNDLE group does not name every m-line"},
        {"a payload type without codec", replaced(ANSWER, "a=rtpmap:102 H264/90000\r\n", ""),
         "m-line 0 names payload type 102 without a codec"},
        {"an unknown media", replaced(ANSWER, "m=video", "m=text"),
         "m-line 0 has the unknown media \"text\""},
        {"data channels with a direction", replaced(ANSWER, "a=sctp-port", "a=recvonly\r\na=sctp-port"),
         "the data-channel line has the direction recvonly"},
        {"no m-line at all", "hello", "the description has no m-line"},
    };
    for (const auto& c : cases) {
        auto r = webrtc::check_remote_description(host, SessionDescription{SdpType::Answer, c.sdp});
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

TEST(SdpCheck, OffersFitWhereThisSideStands) {
    ASSERT_TRUE(webrtc::init_stack());
    const SessionDescription offer{SdpType::Offer, OFFER};
    const NegotiationState fresh{};
    EXPECT_TRUE(webrtc::check_remote_description(fresh, offer));
    auto sendrecv = offer;
    sendrecv.sdp = replaced(OFFER, "a=sendonly", "a=sendrecv");
    EXPECT_EQ(webrtc::check_remote_description(fresh, sendrecv).error().message(),
              "m-line 0 asks for media this side does not send (sendrecv)");

    const NegotiationState offered{SessionDescription{SdpType::Offer, OFFER}, true, true};
    EXPECT_EQ(webrtc::check_remote_description(offered, offer).error().message(), "an offer crossed our own");
    EXPECT_EQ(webrtc::check_remote_description(fresh, SessionDescription{SdpType::Answer, ANSWER})
                  .error()
                  .message(),
              "an answer without an offer of ours");
    EXPECT_EQ(
        webrtc::check_remote_description(fresh, SessionDescription{SdpType::Rollback, ""}).error().message(),
        "a rollback is not accepted");

    // A later offer keeps what was negotiated.
    const NegotiationState answered{SessionDescription{SdpType::Answer, ANSWER}, false, false};
    EXPECT_TRUE(webrtc::check_remote_description(answered, offer));
    auto reordered = offer;
    reordered.sdp =
        HEAD + "a=group:BUNDLE application1 video0\r\n" + DATA + replaced(VIDEO, "recvonly", "sendonly");
    EXPECT_EQ(webrtc::check_remote_description(answered, reordered).error().message(),
              "m-line 0 is application where video was negotiated");
}
