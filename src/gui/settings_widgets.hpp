#pragma once
// The form rows of the settings view (switch, segmented choice, device combo, push button) and the
// small drawing and interaction helpers the home card and the settings view share. All run on the GUI
// thread inside the current ImGui window and keep no state of their own.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "gui/look.hpp"
#include "platform/pulse.hpp"

namespace gui {

// Rounded toward zero, saturated to 32 bits, NaN as 0: how positions become widget identities.
std::int32_t trunc_i32(float v);

enum class Anchor { LeftTop, LeftCenter, Center, CenterTop, RightCenter };

// Draws `text` as it is (never as a format) and returns its size.
ImVec2 draw_text(ImDrawList* p, Family family, float size, ImVec2 at, Anchor anchor, ImU32 colour,
                 std::string_view text);
ImVec2 text_size(Family family, float size, std::string_view text);

struct Hit {
    bool clicked = false, hovered = false, pressed = false, active = false;
};
// A clickable area of the current window with the identity of `salt` and `ids`; the layout cursor is
// left where it was.
Hit hit_area(std::string_view salt, std::initializer_list<int> ids, ImVec2 min, ImVec2 size);

// Begins a window of its own over [min, max], without frame, padding or background, above the window
// that opens it: what it covers takes no pointer input while it shows. End it with ImGui::End.
void begin_layer(const char* id, ImVec2 min, ImVec2 max, ImGuiWindowFlags extra = 0);

// The per-channel floor mean of two colours, opaque.
ImU32 mix_half(Rgba a, Rgba b);
ImU32 rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255);

// A single-line (rows == 0) or multi-line text field bound to `value`, without frame or background,
// at `min` with `size` (a single-line field's text in the middle of its height, `pad_x` in from its
// sides); `max_chars` > 0 limits the Unicode characters kept, typed or pasted. Returns whether Enter
// ended the edit of a single-line field.
struct FieldStyle {
    Family family = Family::Semibold;
    float font_size = 14;
    ImU32 colour = 0, hint_colour = 0;
    std::size_t max_chars = 0;
    bool password = false;
    int rows = 0;
    float pad_x = 0;
};
bool text_field(const char* id, std::string& value, const char* hint, ImVec2 min, ImVec2 size,
                const FieldStyle& style);
// The first `max_chars` Unicode characters of `text` (bytes that are not UTF-8 count one each).
std::string_view keep_chars(std::string_view text, std::size_t max_chars);

// Upper case for the headings of the text tables: ASCII, Latin-1, Latin Extended-A and ß as "SS";
// every other character (scripts without case included) stays.
std::string heading_upper(std::string_view text);

// A combo box in the palette's colours, its text in "semibold" 14 centred in a box 30 high at `at`, and
// a list whose rows are never cut. Call end_combo only when it returned true (the list is open).
bool begin_combo(const char* id, const char* shown, ImVec2 at, float width);
void end_combo();

// The four row widgets. `y` is the row's top and is advanced by the row's height.
void toggle_row(ImDrawList* p, float left, float right, float& y, std::string_view label, bool& value);
using SegOption = std::pair<std::string, std::string>; // stored value, shown text
void seg_field(ImDrawList* p, float left, float right, float& y, std::string_view label, std::string& value,
               const std::vector<SegOption>& options);
void device_field(ImDrawList* p, float left, float right, float& y, std::string_view label, const char* salt,
                  std::string& value, const std::vector<platform::pulse::Device>& devices);
bool button_field(ImDrawList* p, float left, float right, float& y, std::string_view label,
                  std::string_view button);

// Colours of the form.
inline constexpr Rgba SWITCH_ON{43, 191, 134, 255};
inline constexpr Rgba ERROR_RED{224, 59, 59, 255};

} // namespace gui
