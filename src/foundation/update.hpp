#pragma once
// The release check against the update server and the installer hand-over.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/update_info.hpp"

namespace update {

// Asks the update server for its manifest; an update only when it names a newer version. Blocks for at
// most the request timeout and never fails: every failure is "no update".
std::optional<UpdateInfo> check_blocking();

// Fetches, verifies and hands the package to the installer on a detached thread of its own; returns
// at once.
void install(std::string url, std::string sha256);

// Whether a manifest's digest is one the install can check: 64 hexadecimal digits. One that is not
// is refused before anything is downloaded.
bool names_digest(std::string_view sha256);

} // namespace update
