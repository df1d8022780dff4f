#pragma once
// The build a benchmark binary came from, so that no figure of an unoptimised build passes for one,
// and the machine's load beside it, since figures from a busy machine read differently.

#include <fstream>
#include <string>

#ifndef QLM_BUILD_TYPE
#define QLM_BUILD_TYPE "unknown"
#endif
#ifndef QLM_BUILD_SANITIZED
#define QLM_BUILD_SANITIZED 0
#endif

namespace bench {

inline constexpr const char* BUILD_TYPE = QLM_BUILD_TYPE;
inline constexpr const char* BUILD_LABEL =
    QLM_BUILD_SANITIZED ? QLM_BUILD_TYPE ", with sanitizers" : QLM_BUILD_TYPE ", without sanitizers";

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace bench
