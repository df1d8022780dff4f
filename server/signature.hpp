#pragma once
// Ed25519 checks of the signatures devices put on their requests.

#include <optional>
#include <string>
#include <string_view>

namespace rendezvous {

// Strict standard base64 with padding (no blanks, zero leftover bits); nullopt for anything else.
std::optional<std::string> b64_decode(std::string_view text);

// True only when both texts decode, the key is 32 bytes, the signature 64, and it verifies over
// `message`.
bool verify_signature(std::string_view pubkey_b64, std::string_view message, std::string_view sig_b64);

} // namespace rendezvous
