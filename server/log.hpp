#pragma once
// The server's one logging target.

#include "util/log.hpp"

namespace rendezvous {

inline auto& log() {
    static auto l = util::logger("quillmaren_rendezvous");
    return l;
}

} // namespace rendezvous
