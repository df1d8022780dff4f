#pragma once
// Reading the environment as text.

#include <optional>
#include <string>

namespace util {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

} // namespace util
