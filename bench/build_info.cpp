// Every benchmark names the build it runs on: figures from a debug or sanitizer build say nothing
// about speed, and a pasted result should carry that.
#include <cstdio>

namespace {

struct Announce {
    Announce() {
        std::fprintf(stderr, "benchmark build: %s, sanitizers %s\n",
                     QLM_BUILD_TYPE[0] ? QLM_BUILD_TYPE : "no build type",
                     QLM_BUILD_SANITIZED ? "on" : "off");
    }
} announce;

} // namespace
