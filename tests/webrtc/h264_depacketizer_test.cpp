// H.264 RTP payloads back to Annex-B units, and the PLI a receiver sends.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "support/annexb.hpp"
#include "webrtc/h264_depacketizer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using annexb::cat;
using annexb::sc;

// ---- depacketiser ---------------------------------------------------------------------------------

struct DepackCase {
    const char* name;
    Bytes payload;
    bool ok;
    Bytes out;
};

TEST(Depacketizer, SinglePacketTable) {
    const std::vector<DepackCase> cases = {
        {"one byte", {0x65}, false, {}},
        {"two-byte delimiter", {0x09, 0xF0}, true, sc({0x09, 0xF0})},
        {"two-byte other type", {0x65, 0x88}, false, {}},
        {"IDR slice", {0x65, 0x88, 0x84, 0x00}, true, sc({0x65, 0x88, 0x84, 0x00})},
        {"type 1", {0x41, 0x9A, 0x02}, true, sc({0x41, 0x9A, 0x02})},
        {"type 23", {0x17, 1, 2}, true, sc({0x17, 1, 2})},
        {"STAP-A of two",
         {0x78, 0, 2, 0x67, 0x42, 0, 3, 0x68, 0xCE, 0x3C},
         true,
         cat({sc({0x67, 0x42}), sc({0x68, 0xCE, 0x3C})})},
        {"STAP-A last size cut", {0x78, 0, 2, 0x67, 0x42, 0}, false, {}},
        {"STAP-A size past end", {0x78, 0, 2, 0x67, 0x42, 0, 9, 0x68}, false, {}},
        {"type 0", {0x00, 1, 2}, false, {}},
        {"type 25", {0x19, 1, 2}, false, {}},
        {"type 29", {0x1D, 0x85, 2}, false, {}},
        {"type 31", {0x1F, 1, 2}, false, {}},
        {"FU-A middle without start", {0x7C, 0x05, 1, 2}, false, {}},
    };
    for (const auto& c : cases) {
        webrtc::H264Depacketizer d;
        Bytes out{0xAA}; // what is already there stays
        auto r = d.push(c.payload, out);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        Bytes want{0xAA};
        want.insert(want.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(out, want) << c.name;
    }
}

TEST(Depacketizer, FragmentedUnitRebuildsItsHeader) {
    webrtc::H264Depacketizer d;
    Bytes out;
    // NRI 3 from the indicator, type 5 from the FU header.
    ASSERT_TRUE(d.push(Bytes{0x7C, 0x85, 1, 2}, out));
    ASSERT_TRUE(d.push(Bytes{0x7C, 0x05, 3}, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(d.push(Bytes{0x7C, 0x45, 4, 5}, out));
    EXPECT_EQ(out, sc({0x65, 1, 2, 3, 4, 5}));
    EXPECT_EQ(d.pending(), 0u);
}

TEST(Depacketizer, LostEndLeavesNoPrefixOnTheNextUnit) {
    webrtc::H264Depacketizer d;
    Bytes out;
    ASSERT_TRUE(d.push(Bytes{0x7C, 0x85, 0xDE, 0xAD}, out)); // start; its end never comes
    ASSERT_TRUE(d.push(Bytes{0x7C, 0x81, 7}, out));          // next unit's start
    ASSERT_TRUE(d.push(Bytes{0x7C, 0x41, 8}, out));
    EXPECT_EQ(out, sc({0x61, 7, 8}));
}

TEST(Depacketizer, OversizedFragmentIsRefused) {
    webrtc::H264Depacketizer d;
    Bytes out;
    Bytes chunk(64 * 1024, 0x11);
    chunk[0] = 0x7C;
    chunk[1] = 0x85;
    ASSERT_TRUE(d.push(chunk, out));
    chunk[1] = 0x05;
    bool failed = false;
    for (std::size_t i = 0; i < webrtc::MAX_FRAGMENT_BYTES / chunk.size() + 2 && !failed; ++i)
        failed = !d.push(chunk, out).has_value();
    EXPECT_TRUE(failed);
    EXPECT_EQ(d.pending(), 0u);
    EXPECT_TRUE(out.empty());
}

TEST(Pli, Bytes) {
    EXPECT_EQ(webrtc::pli_bytes(0x01020304),
              (std::array<std::uint8_t, 12>{0x81, 206, 0, 2, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}));
}

} // namespace
