#pragma once
// Data protection for secrets kept at rest (the unattended-access password): libsodium secretbox under a
// random key in `settings.key` in the data directory. Like protection in the local-machine scope, every
// process that can read the data directory can unprotect; a copied settings file without the key cannot.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace platform::secret {

inline constexpr std::string_view KEY_FILE = "settings.key";
inline constexpr std::size_t KEY_BYTES = 32;

// nonce(24) || ciphertext with MAC, under the key in `dir`/settings.key. The key file (mode 0600) is
// created on first use, and replaced when it is not a 32-byte regular file of ours.
Result<std::vector<unsigned char>> protect(std::string_view plain, const std::filesystem::path& dir);

// The protected text, or nullopt when there is no usable key or the blob does not open under it.
// Never creates a key.
std::optional<std::string> unprotect(std::span<const unsigned char> blob, const std::filesystem::path& dir);

} // namespace platform::secret
