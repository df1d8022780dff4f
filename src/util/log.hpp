#pragma once
// Logging targets: one spdlog logger per module target ("quillmaren::rtc"), all feeding the one
// process-wide pipeline; the filter decides each target's level.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace util {

// The logger of a target; created on first use with the level the filter gives that target.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

} // namespace util
