#pragma once
// Requests to the service that act for one device prove it: they carry the device key's signature of
// request_message() in SIGNATURE_HEADER, and the service checks it against the key that device
// registered. The day in the message makes a captured request worthless a day later; the body is the
// exact bytes sent, so nothing can be added to a signed request.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace signed_request {

inline constexpr std::string_view SIGNATURE_HEADER = "X-Qlm-Signature";

// A registration is signed as well: a PC whose key is on file under another UUID (it lost the file
// with its UUID) proves with it that it is the key's device.
inline constexpr std::string_view REGISTER_PATH = "/api/register";

// The "reason" beside the 409 that refuses a signed request sent again: the first one was stored.
inline constexpr std::string_view REPEAT_REASON = "repeat";

// Whole days since 1970-01-01 UTC; 0 before then.
inline std::uint64_t utc_day(std::chrono::system_clock::time_point t = std::chrono::system_clock::now()) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs) / 86400;
}

// The route's path (without the API base), the day and the body, one line feed between each.
inline std::string request_message(std::string_view path, std::uint64_t day, std::string_view body) {
    std::string m;
    m.reserve(path.size() + body.size() + 24);
    m.append(path).append("\n").append(std::to_string(day)).append("\n").append(body);
    return m;
}

} // namespace signed_request
