#pragma once
// UTF-8 checks shared by the clipboard code, on the input record's decoder.

#include <string>
#include <string_view>

#include "protocol/input.hpp"

namespace clipboard {

inline bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = input::utf8_at(s, i);
        if (!c.valid) return false;
        i += c.len;
    }
    return true;
}

// Each byte that starts no well-formed sequence becomes U+FFFD.
inline std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = input::utf8_at(s, i);
        if (c.valid) out.append(s.substr(i, c.len));
        else out += "\xEF\xBF\xBD";
        i += c.len;
    }
    return out;
}

} // namespace clipboard
