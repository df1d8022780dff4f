// Mutated real offers and answers against real peer connections. A mutation that the description check
// refuses never reaches the stack; one it lets through is applied (and, for an offer, answered), and the
// process must survive it. Bounded: a fixed seed, a fixed number of cases.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/pair.hpp"
#include "support/sdp_text.hpp"
#include "webrtc/peer_connection.hpp"

using qlm_test::run;
using webrtc::PeerConnection;
using webrtc::SdpType;
using webrtc::SessionDescription;

namespace {

namespace asio = boost::asio;
using Lines = std::vector<std::string>;

std::string join(const Lines& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

// The session part and each m-section as blocks of lines.
std::vector<Lines> sections(const Lines& lines) {
    std::vector<Lines> out(1);
    for (const auto& l : lines) {
        if (l.starts_with("m=")) out.emplace_back();
        out.back().push_back(l);
    }
    return out;
}

Lines flatten(const std::vector<Lines>& secs) {
    Lines out;
    for (const auto& s : secs)
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

const std::vector<std::string> TOKENS = {
    "0",
    "-1",
    "1",
    "9",
    "65535",
    "65536",
    "4294967296",
    "99999999999999999999",
    "",
    " ",
    "video",
    "audio",
    "application",
    "text",
    "webrtc-datachannel",
    "UDP/TLS/RTP/SAVPF",
    "UDP/DTLS/SCTP",
    "RTP/AVP",
    "sendonly",
    "recvonly",
    "sendrecv",
    "inactive",
    "video0",
    "application1",
    "BUNDLE",
    "102",
    "H264/90000",
    "actpass",
    "active",
    "passive",
    "holdconn",
    "x",
    std::string(300, 'A'),
    "%",
    "\t",
    "a=",
    "m=",
    ":",
    "=",
};

const std::vector<std::string> ATTRS = {
    "a=sendonly",
    "a=recvonly",
    "a=sendrecv",
    "a=inactive",
    "a=mid:video0",
    "a=mid:application1",
    "a=mid:",
    "a=mid:x",
    "a=group:BUNDLE",
    "a=group:BUNDLE video0",
    "a=group:BUNDLE application1 video0",
    "a=group:BUNDLE video0 application1 zzz",
    "a=group:LS video0",
    "a=bundle-only",
    "a=rtcp-mux",
    "a=setup:active",
    "a=setup:passive",
    "a=setup:holdconn",
    "a=ice-ufrag:",
    "a=ice-pwd:",
    "a=sctp-port:0",
    "a=sctp-port:70000",
    "a=max-message-size:0",
    "a=rtpmap:102 VP8/90000",
    "a=rtpmap:96 H264/90000",
    "a=fmtp:102 packetization-mode=9",
    "a=ssrc:1 cname:x",
    "a=extmap:1 urn:x",
    "a=rtcp-fb:102 nack",
    "m=video 9 UDP/TLS/RTP/SAVPF 102",
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
    "m=audio 9 RTP/AVP 0",
    "m=video 0 UDP/TLS/RTP/SAVPF",
    "c=IN IP4 0.0.0.0",
    "a=fingerprint:sha-256 AA",
};

class Mutator {
public:
    explicit Mutator(unsigned seed) : rng_(seed) {}

    std::size_t pick(std::size_t n) {
        return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0;
    }

    void mutate(SessionDescription& d) {
        const int rounds = 1 + static_cast<int>(pick(3));
        for (int i = 0; i < rounds; ++i)
            once(d);
    }

private:
    void once(SessionDescription& d) {
        Lines lines = qlm_test::sdp_lines(d.sdp);
        auto secs = sections(lines);
        switch (pick(12)) {
        case 0: // m-sections in another order (the fault that ended the host)
            if (secs.size() > 2) std::swap(secs[1 + pick(secs.size() - 1)], secs[1 + pick(secs.size() - 1)]);
            lines = flatten(secs);
            break;
        case 1: // an m-section dropped or repeated
            if (secs.size() > 1) {
                auto k = 1 + pick(secs.size() - 1);
                if (pick(2))
                    secs.erase(secs.begin() + static_cast<long>(k));
                else
                    secs.insert(secs.begin() + static_cast<long>(k), secs[k]);
            }
            lines = flatten(secs);
            break;
        case 2: // a line removed
            if (!lines.empty()) lines.erase(lines.begin() + static_cast<long>(pick(lines.size())));
            break;
        case 3: // a line repeated
            if (!lines.empty()) {
                auto k = pick(lines.size());
                lines.insert(lines.begin() + static_cast<long>(k), lines[k]);
            }
            break;
        case 4: // a known attribute put anywhere
            lines.insert(lines.begin() + static_cast<long>(pick(lines.size() + 1)),
                         ATTRS[pick(ATTRS.size())]);
            break;
        case 5: // a direction or mid replaced in place
        {
            for (auto& l : lines) {
                if ((l == "a=sendonly" || l == "a=recvonly" || l == "a=sendrecv" || l == "a=inactive" ||
                     l.starts_with("a=mid:")) &&
                    pick(2)) {
                    l = ATTRS[pick(6)];
                }
            }
            break;
        }
        case 6: // a word of a line replaced
            if (!lines.empty()) {
                auto& l = lines[pick(lines.size())];
                std::vector<std::size_t> cuts{0};
                for (std::size_t i = 0; i < l.size(); ++i)
                    if (l[i] == ' ' || l[i] == ':' || l[i] == '=') cuts.push_back(i + 1);
                auto from = cuts[pick(cuts.size())];
                auto to = l.find_first_of(" :=", from);
                if (to == std::string::npos) to = l.size();
                l.replace(from, to - from, TOKENS[pick(TOKENS.size())]);
            }
            break;
        case 7: // a byte changed
            if (!d.sdp.empty()) {
                d.sdp[pick(d.sdp.size())] = static_cast<char>(pick(256));
                return;
            }
            break;
        case 8: // cut short
            d.sdp.resize(pick(d.sdp.size() + 1));
            return;
        case 9: // the group line rewritten
            for (auto& l : lines)
                if (l.starts_with("a=group:")) l = ATTRS[8 + pick(5)];
            break;
        case 10: // the description's type changed
            d.type = static_cast<SdpType>(pick(4));
            break;
        case 11: // the m-line's media kind changed
            for (auto& l : lines)
                if (l.starts_with("m=") && pick(2)) {
                    auto sp = l.find(' ');
                    l = "m=" + TOKENS[10 + pick(4)] + l.substr(sp == std::string::npos ? l.size() : sp);
                }
            break;
        }
        d.sdp = join(lines);
    }

    std::mt19937 rng_;
};

struct Side {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<webrtc::H264Track> track;
};

// A host as the session builds it: the video track and its channels, its offer set.
Side fresh_host(util::Runtime& rt) {
    Side s;
    s.pc = PeerConnection::create(rt.executor(), qlm_test::loopback_config()).value();
    s.track = s.pc->add_h264_track().value();
    for (const char* label : {"frames", "input", "files", "clipboard", "chat", "meta", "voice", "auth"})
        (void)s.pc->create_data_channel(label).value();
    run(rt, [&]() -> asio::awaitable<void> {
        auto offer = (co_await s.pc->create_offer()).value();
        (co_await s.pc->set_local_description(offer)).value();
    }());
    return s;
}

Side fresh_controller(util::Runtime& rt) {
    return Side{PeerConnection::create(rt.executor(), qlm_test::loopback_config()).value(), nullptr};
}

// The bounded run by default; longer runs or other seeds by hand.
int from_env(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

} // namespace

TEST(SdpFuzz, MutatedDescriptionsAreRefusedOrSurvivedOnBothRoles) {
    util::Runtime rt{2, 1};
    // The real pair first: its offer and answer are what gets mutated.
    Side host = fresh_host(rt);
    Side ctrl = fresh_controller(rt);
    SessionDescription offer, answer;
    run(rt, [&]() -> asio::awaitable<void> {
        // The offer the host set is read back by making the same one again.
        offer = (co_await host.pc->create_offer()).value();
        (co_await ctrl.pc->set_remote_description(offer)).value();
        answer = (co_await ctrl.pc->create_answer()).value();
        (co_await ctrl.pc->set_local_description(answer)).value();
    }());
    ctrl = fresh_controller(rt);

    const int cases = from_env("QLM_SDP_FUZZ_CASES", 3000);
    Mutator m(static_cast<unsigned>(from_env("QLM_SDP_FUZZ_SEED", 20240527)));
    int refused = 0, applied = 0, stack_errors = 0;
    for (int i = 0; i < cases; ++i) {
        const bool to_host = i % 2 == 0;
        SessionDescription d = to_host ? answer : offer;
        m.mutate(d);
        Side& side = to_host ? host : ctrl;
        if (!side.pc->check_remote_description(d)) {
            ++refused;
            continue;
        }
        ++applied;
        if (std::getenv("QLM_SDP_FUZZ_SHOW"))
            std::fprintf(stderr, "case %d (%s):\n%s\n", i, std::string(webrtc::to_string(d.type)).c_str(),
                         d.sdp.c_str());
        run(rt, [&]() -> asio::awaitable<void> {
            auto r = co_await side.pc->set_remote_description(d);
            if (r && d.type == SdpType::Offer) {
                auto a = co_await side.pc->create_answer();
                if (a)
                    r = co_await side.pc->set_local_description(*a);
                else
                    r = std::unexpected(a.error());
            }
            if (!r) ++stack_errors;
            co_await side.pc->close();
        }());
        side = to_host ? fresh_host(rt) : fresh_controller(rt);
    }
    RecordProperty("refused", refused);
    RecordProperty("applied", applied);
    std::printf("%d cases: %d refused by the check, %d applied (%d refused by the stack)\n", cases, refused,
                applied, stack_errors);
    EXPECT_GT(refused, 0);
    EXPECT_GT(applied, 0) << "some mutations keep the structure and must reach the stack";
    run(rt, host.pc->close());
    run(rt, ctrl.pc->close());
}
