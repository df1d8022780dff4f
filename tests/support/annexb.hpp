#pragma once
// Byte-string helpers for the H.264 tests: a NAL unit behind its start code, and joined parts.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace annexb {

using Bytes = std::vector<std::uint8_t>;

inline Bytes sc(Bytes nal) {
    Bytes out{0, 0, 0, 1};
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace annexb
