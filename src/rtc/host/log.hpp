#pragma once
// The log target of the host session's files.

#include <memory>

#include "util/log.hpp"

namespace rtc {

inline std::shared_ptr<spdlog::logger> host_log() {
    static auto l = util::logger("quillmaren::rtc");
    return l;
}

} // namespace rtc
