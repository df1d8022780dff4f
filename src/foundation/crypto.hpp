#pragma once
// The device's Ed25519 identity key, base64 signatures and the SDP fingerprint line that is signed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace crypto {

inline constexpr std::string_view KEY_FILE = "device.key";

class DeviceKey {
public:
    // device.key in the data directory: exactly 32 bytes are the seed; anything else is replaced by a
    // new seed. A key that cannot be stored is kept for the rest of the process, so the process keeps
    // one identity. The only failure is the random source.
    static Result<DeviceKey> load_or_create();
    // The same with an explicit folder.
    static Result<DeviceKey> load_or_create_in(const std::filesystem::path& dir);
    // A key from a known seed (test vectors, tools); never touches a file.
    static DeviceKey from_seed(const std::array<unsigned char, 32>& seed);

    DeviceKey(const DeviceKey& other);
    DeviceKey& operator=(const DeviceKey& other);
    ~DeviceKey();

    std::string pubkey_b64() const;
    // Pure Ed25519 over exactly `message`, base64 (88 characters).
    std::string sign_b64(std::string_view message) const;

private:
    DeviceKey() = default;
    std::array<unsigned char, 64> sk_{}; // seed followed by the public key, as libsodium keeps it
    std::array<unsigned char, 32> pk_{};
};

// True only for a strict base64 key of 32 bytes that is a valid point, a strict base64 signature of 64
// bytes, and a signature that verifies over `message`.
bool verify_b64(std::string_view pubkey_b64, std::string_view message, std::string_view sig_b64);

// The first line of the SDP, trimmed of Unicode white space, that starts with "a=fingerprint:".
std::optional<std::string> sdp_fingerprint(std::string_view sdp);

// Standard alphabet, padded.
std::string b64_encode(std::span<const unsigned char> bytes);
// Strict: exact padding, zero leftover bits, no blanks or line breaks.
std::optional<std::vector<unsigned char>> b64_decode(std::string_view text);

// Fills `out` from the operating system's random source; the error carries the system's text.
Result<> random_bytes(std::span<unsigned char> out);

} // namespace crypto
