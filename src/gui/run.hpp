#pragma once
// The desktop GUI mode: application identity, settings, shared state, demo presets, the main window
// and the toolkit loop on the main thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "backend/state.hpp"
#include "foundation/config.hpp"
#include "foundation/settings.hpp"
#include "gui/shell.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace gui {

inline constexpr std::string_view APP_ID = "Tallowmere.Quillmaren";
inline constexpr std::string_view DISPLAY_NAME = "Quillmaren";
inline constexpr int MAIN_WIDTH = 760, MAIN_HEIGHT = 350;

// Blocks the main thread until the main window closes; "gui: {}" when the toolkit fails (the backend
// is then never started).
Result<> run(config::Config cfg, util::Runtime& rt);

// settings.json as it is, or the defaults when it is missing or unusable; never writes the file.
settings::Settings load_settings();

// The QLM_GUI_DEMO_* presets in table order, each under the lock of what it changes.
void apply_demo_presets(const backend::SharedUi& ui, const backend::SharedSettings& settings);

// The main window's options (title, size, no resizing, drops, icon).
WindowSpec main_window_spec(IconPtr icon);

// The bytes of the embedded 256 x 256 application picture.
std::span<const std::uint8_t> app_logo_png();
// Decodes a PNG to RGBA; empty on any decoding failure.
Icon decode_icon(std::span<const std::uint8_t> png);
// The window icon from the embedded picture.
IconPtr load_icon();

} // namespace gui
