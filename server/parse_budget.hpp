#pragma once
// What one frame or request body may make the JSON parser do. One thread serves every connection, and
// building a document of half a million values takes it for a tenth of a second; a handful of levels and
// fields is all the protocol needs, so text past either bound is refused before it is parsed.

#include <cstddef>
#include <string_view>

namespace rendezvous {

inline constexpr std::size_t MAX_PARSE_DEPTH = 16;
inline constexpr std::size_t MAX_PARSE_VALUES = 1024;

// Whether `text` stays within MAX_PARSE_DEPTH and MAX_PARSE_VALUES (containers, keys and members counted
// by their brackets and separators outside strings); one pass without allocation. Malformed text is left
// to the parser.
bool within_parse_budget(std::string_view text);

} // namespace rendezvous
