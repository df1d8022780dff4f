#include "webrtc/h264_depacketizer.hpp"

namespace webrtc {

namespace {

constexpr std::uint8_t START_CODE[4] = {0, 0, 0, 1};
constexpr std::uint8_t NAL_AUD = 9;
constexpr std::uint8_t NAL_STAP_A = 24;
constexpr std::uint8_t NAL_FU_A = 28;

void append_nal(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
    out.insert(out.end(), std::begin(START_CODE), std::end(START_CODE));
    out.insert(out.end(), nal.begin(), nal.end());
}

} // namespace

void H264Depacketizer::reset() {
    fragment_.clear();
    in_fragment_ = false;
}

Result<> H264Depacketizer::push(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out) {
    if (p.size() < 2) return util::fail("H.264 payload of {} bytes", p.size());
    const std::uint8_t type = p[0] & 0x1F;
    if (p.size() == 2 && type != NAL_AUD) return util::fail("two-byte H.264 payload of type {}", type);

    if (type >= 1 && type <= 23) {
        append_nal(out, p);
        return {};
    }
    if (type == NAL_STAP_A) {
        // Everything or nothing: a cut-off aggregate must not leave half its units behind.
        std::vector<std::uint8_t> units;
        std::size_t pos = 1;
        while (pos < p.size()) {
            if (p.size() - pos < 2) return util::fail("STAP-A size field cut short");
            const std::size_t n = (std::size_t(p[pos]) << 8) | p[pos + 1];
            pos += 2;
            if (n > p.size() - pos) return util::fail("STAP-A unit runs past the payload");
            append_nal(units, p.subspan(pos, n));
            pos += n;
        }
        out.insert(out.end(), units.begin(), units.end());
        return {};
    }
    if (type == NAL_FU_A) {
        const std::uint8_t fu = p[1];
        if (fu & 0x80) {
            // A new unit begins: whatever a lost end left behind must not be glued onto it.
            fragment_.clear();
            in_fragment_ = true;
        } else if (!in_fragment_) {
            return util::fail("FU-A fragment without its start");
        }
        if (fragment_.size() + (p.size() - 2) > MAX_FRAGMENT_BYTES) {
            reset();
            return util::fail("fragmented NAL unit over {} bytes", MAX_FRAGMENT_BYTES);
        }
        fragment_.insert(fragment_.end(), p.begin() + 2, p.end());
        if (fu & 0x40) {
            out.insert(out.end(), std::begin(START_CODE), std::end(START_CODE));
            out.push_back(static_cast<std::uint8_t>((p[0] & 0x60) | (fu & 0x1F)));
            out.insert(out.end(), fragment_.begin(), fragment_.end());
            reset();
        }
        return {};
    }
    return util::fail("H.264 payload of type {}", type);
}

bool holds_keyframe(std::span<const std::uint8_t> au) {
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
    }
    return false;
}

std::array<std::uint8_t, 12> pli_bytes(std::uint32_t media_ssrc) {
    return {0x81,
            206,
            0,
            2,
            0,
            0,
            0,
            0,
            static_cast<std::uint8_t>(media_ssrc >> 24),
            static_cast<std::uint8_t>(media_ssrc >> 16),
            static_cast<std::uint8_t>(media_ssrc >> 8),
            static_cast<std::uint8_t>(media_ssrc)};
}

} // namespace webrtc
