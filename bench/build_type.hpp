#pragma once
// The build a benchmark binary came from, so that no figure of an unoptimised build passes for one.

#ifndef QLM_BUILD_TYPE
#define QLM_BUILD_TYPE "unknown"
#endif

namespace bench {
inline constexpr const char* BUILD_TYPE = QLM_BUILD_TYPE;
} // namespace bench
