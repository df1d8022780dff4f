#pragma once
// The strict JSON reader and the compact writer every message and file of the system goes through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace util::json {

using Json = nlohmann::json;

inline constexpr std::size_t MAX_DEPTH = 127;

// One top-level value, only JSON whitespace after it, no byte-order mark, no key given twice in an
// object, nesting at most MAX_DEPTH deep. Invalid UTF-8 is rejected.
Result<Json> parse_strict(std::string_view text);

// Compact text: no blanks, object keys sorted, only '"', '\\' and characters below U+0020 escaped
// (short forms where they exist, else \u00xx in lower case), everything else as UTF-8. Invalid UTF-8
// in a string is replaced with U+FFFD, so writing never fails.
std::string write(const Json& j);

// For hand-ordered envelopes: appends a quoted, escaped string / a `"key":` prefix.
void append_string(std::string& out, std::string_view s);
void append_key(std::string& out, std::string_view key);

// Typed field getters. A missing member, or one of the wrong type (null included), is an error
// naming the key; opt_* return nullopt only when the member is absent.
Result<const Json*> get_field(const Json& obj, std::string_view key);
Result<std::string> get_string(const Json& obj, std::string_view key);
Result<std::uint64_t> get_u64(const Json& obj, std::string_view key);
Result<bool> get_bool(const Json& obj, std::string_view key);
Result<const Json*> get_array(const Json& obj, std::string_view key);

Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key);
Result<std::optional<std::uint64_t>> opt_u64(const Json& obj, std::string_view key);

// Value conversions for array elements and the like; `what` names the value in the error.
Result<std::string> as_string(const Json& v, std::string_view what);

// A readable name of the JSON type of v ("string", "null", ...), for error texts.
std::string type_name(const Json& v);

} // namespace util::json
