#include "util/error.hpp"

namespace util {

std::string report(const Error& e) {
    std::string out = "Error: " + e.message() + "\n";
    const auto& causes = e.causes();
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        out += "    " + causes.front() + "\n";
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes[i]);
    return out;
}

} // namespace util
