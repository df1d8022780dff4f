#pragma once
// Pictures written into an encoder's H.264 stream without the encoder: a picture equal to the last
// one. The encoder spends several milliseconds of motion search on a 1080p picture even when nothing
// changed, and a still screen is sent again every 400 ms; a P slice whose macroblocks are all skipped
// says the same in a dozen bytes. It is not a reference picture, so the encoder's own next picture
// follows on the last one it made as if the repeat had not been there.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace codec {

// What an access unit (Annex B) holds, by its first slice: an IDR picture, and a picture later ones
// may refer to. Nullopt for a unit without a slice.
struct PictureKind {
    bool idr = false;
    bool reference = false;
};
std::optional<PictureKind> picture_kind(std::span<const std::uint8_t> annexb);

class StreamFollower {
public:
    // Reads one of the encoder's access units (Annex B): its parameter sets, and the header of its
    // first slice when that picture is a reference picture.
    void saw(std::span<const std::uint8_t> annexb);

    // An access unit (Annex B) that shows the last reference picture again; nullopt until one was
    // read, or when the stream is of a form this does not write (then the encoder encodes).
    std::optional<std::vector<std::uint8_t>> unchanged() const;

private:
    struct Params {
        std::uint32_t log2_frame_num = 0;
        std::uint32_t log2_poc_lsb = 0;
        std::uint32_t mbs = 0; // macroblocks in a picture
        std::uint32_t sps_id = 0;
        bool usable = false; // a form unchanged() can write
    };
    struct Pps {
        std::uint32_t id = 0;
        bool bottom_poc = false;
        bool redundant_pic_cnt = false;
        bool deblocking_control = false;
        bool usable = false;
    };
    void read_sps(std::span<const std::uint8_t> rbsp);
    void read_pps(std::span<const std::uint8_t> rbsp);
    void read_slice(std::span<const std::uint8_t> rbsp, bool idr);

    std::optional<Params> sps_;
    std::optional<Pps> pps_;
    // The last reference picture read.
    bool have_ref_ = false;
    std::uint32_t frame_num_ = 0;
    std::uint32_t poc_lsb_ = 0;
};

} // namespace codec
