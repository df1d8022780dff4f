#pragma once
// The one UTF-8 decoder: strict (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// Decodes the code point at s[i] into cp; returns its length in bytes, or 0 when the bytes there are
// not valid UTF-8 (cp is then unspecified). i must be below s.size().
inline std::size_t utf8_decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Strict UTF-8 throughout.
bool is_valid_utf8(std::string_view s);
// Each byte that starts no well-formed sequence becomes U+FFFD.
std::string repair_utf8(std::string_view s);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// Trims the Unicode White_Space set from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

} // namespace util
