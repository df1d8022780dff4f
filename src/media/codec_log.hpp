#pragma once
// The codec files' one logging target.

#include <memory>

#include "util/log.hpp"

namespace codec {

inline std::shared_ptr<spdlog::logger> log() {
    static auto l = util::logger("quillmaren::codec");
    return l;
}

} // namespace codec
