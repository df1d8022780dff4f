#pragma once
// Requests to the rendezvous server's support endpoints signed the way the desktop client signs them.
// Link qlm_foundation (the device key).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/crypto.hpp"
#include "protocol/signed_request.hpp"
#include "support/ws_client.hpp"

namespace rvtest {

// A device key that depends on `n` only.
inline crypto::DeviceKey seeded_key(unsigned char n) {
    std::array<unsigned char, 32> seed{};
    seed.fill(n);
    return crypto::DeviceKey::from_seed(seed);
}

// `options` with the signature header of `key` over the request to `path` on today + `day_offset`.
inline HttpOptions signed_by(const crypto::DeviceKey& key, std::string_view path, std::string_view body,
                             long day_offset = 0, HttpOptions options = {}) {
    const auto day = static_cast<std::uint64_t>(static_cast<long>(signed_request::utc_day()) + day_offset);
    options.headers.emplace_back(std::string(signed_request::SIGNATURE_HEADER),
                                 key.sign_b64(signed_request::request_message(path, day, body)));
    return options;
}

} // namespace rvtest
