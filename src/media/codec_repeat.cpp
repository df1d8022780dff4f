#include "media/codec_repeat.hpp"

#include <algorithm>
#include <array>

namespace codec {

namespace {

constexpr std::uint8_t NAL_SLICE = 1, NAL_IDR = 5, NAL_SPS = 7, NAL_PPS = 8;

// The payload of a NAL unit without its emulation prevention bytes.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
    std::vector<std::uint8_t> out;
    out.reserve(nal.size());
    int zeros = 0;
    for (std::uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> b) : b_(b) {}
    bool ok() const { return ok_; }
    std::uint32_t u(std::uint32_t n) {
        std::uint32_t v = 0;
        for (std::uint32_t i = 0; i < n; ++i)
            v = (v << 1) | bit();
        return v;
    }
    std::uint32_t ue() {
        std::uint32_t zeros = 0;
        while (ok_ && bit() == 0)
            if (++zeros > 31) ok_ = false;
        if (!ok_) return 0;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + u(zeros));
    }
    std::int32_t se() {
        const std::uint32_t k = ue();
        return k & 1 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }

private:
    std::uint32_t bit() {
        if (pos_ >= b_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t v = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return v;
    }
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class BitWriter {
public:
    void u(std::uint32_t v, std::uint32_t n) {
        for (std::uint32_t i = n; i-- > 0;)
            bit((v >> i) & 1);
    }
    void ue(std::uint32_t v) {
        const std::uint64_t x = std::uint64_t{v} + 1;
        std::uint32_t len = 0;
        while ((x >> len) > 1)
            ++len;
        u(0, len);
        u(static_cast<std::uint32_t>(x), len + 1);
    }
    // The stop bit and the zero bits to the byte's end.
    std::vector<std::uint8_t> finish() {
        bit(1);
        while (used_ != 0)
            bit(0);
        return std::move(bytes_);
    }

private:
    void bit(std::uint32_t b) {
        if (used_ == 0) bytes_.push_back(0);
        bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (b << (7 - used_)));
        used_ = (used_ + 1) % 8;
    }
    std::vector<std::uint8_t> bytes_;
    std::uint32_t used_ = 0;
};

// Profiles whose sequence parameter sets carry the chroma format and bit depths.
bool high_profile(std::uint32_t p) {
    constexpr std::array<std::uint32_t, 13> high{100, 110, 122, 244, 44,  83, 86,
                                                 118, 128, 138, 139, 134, 135};
    for (std::uint32_t h : high)
        if (p == h) return true;
    return false;
}

// Calls f(header, body) for each NAL unit of an Annex-B stream until f returns false. A start code
// is 00 00 01; a fourth, leading zero belongs to the previous unit's tail.
template <class F> void each_nal(std::span<const std::uint8_t> annexb, F&& f) {
    const std::size_t n = annexb.size();
    const auto next_start = [&](std::size_t from) {
        for (std::size_t k = from; k + 2 < n; ++k)
            if (annexb[k] == 0 && annexb[k + 1] == 0 && annexb[k + 2] == 1) return k;
        return n;
    };
    for (std::size_t i = next_start(0); i < n;) {
        const std::size_t begin = i + 3;
        const std::size_t next = next_start(begin);
        std::size_t end = next;
        while (end > begin && annexb[end - 1] == 0)
            --end;
        if (begin < end && !f(annexb[begin], annexb.subspan(begin + 1, end - begin - 1))) return;
        i = next;
    }
}

bool is_slice(std::uint8_t header) {
    const std::uint8_t type = header & 0x1f;
    return type == NAL_SLICE || type == NAL_IDR;
}

} // namespace

std::optional<PictureKind> picture_kind(std::span<const std::uint8_t> annexb) {
    std::optional<PictureKind> kind;
    each_nal(annexb, [&](std::uint8_t header, std::span<const std::uint8_t>) {
        if (!is_slice(header)) return true;
        kind = PictureKind{(header & 0x1f) == NAL_IDR, ((header >> 5) & 3) != 0};
        return false;
    });
    return kind;
}

void StreamFollower::read_sps(std::span<const std::uint8_t> rbsp) {
    BitReader r(rbsp);
    const std::uint32_t profile = r.u(8);
    r.u(16); // constraint flags, level
    Params p;
    p.sps_id = r.ue();
    bool usable = true;
    if (high_profile(profile)) {
        const std::uint32_t chroma = r.ue();
        if (chroma == 3) usable = r.u(1) == 0 && usable;
        r.ue(); // bit depths
        r.ue();
        r.u(1);
        if (r.u(1)) usable = false; // scaling matrices: not followed
    }
    p.log2_frame_num = r.ue() + 4;
    const std::uint32_t poc_type = r.ue();
    // Only the picture order count sent in each slice leaves room for a picture between two of the
    // encoder's: its counts step by two.
    if (poc_type != 0) usable = false;
    if (usable) p.log2_poc_lsb = r.ue() + 4;
    r.ue(); // reference frames
    r.u(1); // gaps allowed
    const std::uint32_t w = r.ue() + 1, h = r.ue() + 1;
    if (r.u(1) != 1) usable = false; // fields
    p.mbs = w * h;
    p.usable = usable && r.ok() && p.log2_frame_num <= 16 && p.log2_poc_lsb <= 16 && w < 1024 && h < 1024;
    sps_ = p;
    have_ref_ = false;
}

void StreamFollower::read_pps(std::span<const std::uint8_t> rbsp) {
    BitReader r(rbsp);
    Pps p;
    p.id = r.ue();
    const std::uint32_t sps_id = r.ue();
    const bool cabac = r.u(1) != 0;
    p.bottom_poc = r.u(1) != 0;
    const bool slice_groups = r.ue() != 0;
    r.ue(); // default reference counts
    r.ue();
    const bool weighted = r.u(1) != 0;
    r.u(2);
    r.se(); // quantiser starts and chroma offset
    r.se();
    r.se();
    p.deblocking_control = r.u(1) != 0;
    r.u(1); // constrained intra prediction
    p.redundant_pic_cnt = r.u(1) != 0;
    p.usable = r.ok() && !cabac && !slice_groups && !weighted && sps_ && sps_->sps_id == sps_id;
    pps_ = p;
}

void StreamFollower::read_slice(std::span<const std::uint8_t> rbsp, bool idr) {
    have_ref_ = false;
    if (!sps_ || !sps_->usable || !pps_ || !pps_->usable) return;
    BitReader r(rbsp);
    const std::uint32_t first_mb = r.ue();
    r.ue(); // slice type
    const std::uint32_t pps_id = r.ue();
    const std::uint32_t frame_num = r.u(sps_->log2_frame_num);
    if (idr) r.ue();
    const std::uint32_t poc_lsb = r.u(sps_->log2_poc_lsb);
    if (!r.ok() || first_mb != 0 || pps_id != pps_->id) return;
    have_ref_ = true;
    frame_num_ = frame_num;
    poc_lsb_ = poc_lsb;
}

void StreamFollower::saw(std::span<const std::uint8_t> annexb) {
    each_nal(annexb, [&](std::uint8_t header, std::span<const std::uint8_t> body) {
        const std::uint8_t type = header & 0x1f;
        if (type == NAL_SPS) {
            read_sps(unescape(body));
        } else if (type == NAL_PPS) {
            read_pps(unescape(body));
        } else if (is_slice(header)) {
            // A picture that is not a reference changes nothing a repeat refers to.
            if ((header >> 5) & 3)
                read_slice(unescape(body.first(std::min<std::size_t>(body.size(), 32))), type == NAL_IDR);
            return false;
        }
        return true;
    });
}

std::optional<std::vector<std::uint8_t>> StreamFollower::unchanged() const {
    if (!have_ref_ || !sps_ || !sps_->usable || !pps_ || !pps_->usable) return std::nullopt;
    const Params& s = *sps_;
    BitWriter w;
    w.ue(0); // first macroblock
    w.ue(0); // P slice
    w.ue(pps_->id);
    // A non-reference picture takes the number after the last reference picture, as the encoder's
    // next picture will, and an order count between the two.
    w.u((frame_num_ + 1) & ((1u << s.log2_frame_num) - 1), s.log2_frame_num);
    w.u((poc_lsb_ + 1) & ((1u << s.log2_poc_lsb) - 1), s.log2_poc_lsb);
    if (pps_->bottom_poc) w.ue(0); // delta_pic_order_cnt_bottom, se(0)
    if (pps_->redundant_pic_cnt) w.ue(0);
    w.u(0, 1);                             // the default count of references
    w.u(0, 1);                             // the default reference list
    w.ue(0);                               // slice_qp_delta, se(0)
    if (pps_->deblocking_control) w.ue(1); // no deblocking: nothing is coded
    w.ue(s.mbs);                           // every macroblock skipped
    const std::vector<std::uint8_t> rbsp = w.finish();

    std::vector<std::uint8_t> out{0, 0, 0, 1, NAL_SLICE};
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

} // namespace codec
