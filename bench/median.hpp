#pragma once
// The middle of a benchmark's rounds, which one disturbed round does not move.

#include <algorithm>
#include <vector>

namespace bench {

// The median of `v`; -1 when it is empty.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace bench
