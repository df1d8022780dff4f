#include "util/env.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace util {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

} // namespace util
