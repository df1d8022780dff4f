#include "util/text.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace util {

std::string quote_for_log(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_decode_at(s, i, cp);
        if (len == 0) {
            out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029)
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            else
                out.append(s, i, len);
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string replace_controls(std::string_view s, BidiMarks marks) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_decode_at(s, i, cp);
        if (len == 0) {
            out += s[i++];
            continue;
        }
        const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
        // Every character of Unicode's Bidi_Control set: the marks reorder neutral neighbours too.
        const bool mark = cp == 0x061c || cp == 0x200e || cp == 0x200f;
        const bool bidi = (mark && marks == BidiMarks::replace) || (cp >= 0x202a && cp <= 0x202e) ||
                          (cp >= 0x2066 && cp <= 0x2069);
        if (control || bidi)
            out += '_';
        else
            out.append(s, i, len);
        i += len;
    }
    return out;
}

} // namespace util
