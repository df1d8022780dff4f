#pragma once
// Self-test commands: short checks of the device facilities a session depends on, printing plain
// lines on standard output. One function per command.

#include <optional>
#include <string>

#include "util/error.hpp"

namespace selftest {

// `shot [OUT]`: one picture of the chosen monitor written to OUT (default "shot.png").
Result<void> shot(std::optional<std::string> out);

} // namespace selftest
