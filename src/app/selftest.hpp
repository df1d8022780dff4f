#pragma once
// Self-test commands: short checks of the device facilities a session depends on, printing plain
// lines on standard output. One function per command.

#include <optional>
#include <string>

#include "util/error.hpp"

namespace selftest {

// `shot [OUT]`: one picture of the chosen monitor written to OUT (default "shot.png").
Result<> shot(std::optional<std::string> out);

// `testinject`: a centred pointer move and a Caps Lock tap through the injection, with what the
// system reports before and after. Leaves Caps Lock as it found it. Fails only without an X display.
Result<> testinject();

// `wallpaper-test`: the wallpaper before, while blanked for a session and after restoring, one line
// each. Never fails: what did not work shows in the paths.
Result<> wallpaper_test();

// `clip-files-test`: reads the clipboard's file list, puts this executable on it and reads it back.
Result<> clip_files_test();

} // namespace selftest
