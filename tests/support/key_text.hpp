#pragma once
// A valid public-key text (standard base64 of 32 bytes) made from a name: tests and benchmarks register
// many made-up devices, and the service gives one key to one device only.

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string key_text_of(std::string_view name) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : name)
        h = (h ^ c) * 1099511628211ull;
    std::string k;
    for (int i = 0; i < 43; ++i) {
        h = h * 6364136223846793005ull + 1442695040888963407ull;
        // The last character's two low bits are beyond the 32 bytes and must be zero.
        k += i < 42 ? alphabet[(h >> 33) % 64] : alphabet[(h >> 33) % 16 * 4];
    }
    return k + "=";
}

} // namespace testsupport
