#pragma once
// SDP text as the lines a test rewrites (CR LF ends, as the stack writes them).

#include <string>
#include <vector>

namespace qlm_test {

inline std::vector<std::string> sdp_lines(const std::string& sdp) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        auto end = sdp.find("\r\n", pos);
        if (end == std::string::npos) end = sdp.size();
        out.push_back(sdp.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

} // namespace qlm_test
