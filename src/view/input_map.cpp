#include "view/input_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <SDL.h>

namespace viewer {

std::int32_t pointer_axis(double p, std::uint32_t extent) {
    if (std::isnan(p) || extent == 0) return 0;
    const double v = std::clamp(p / static_cast<double>(extent), 0.0, 1.0);
    return static_cast<std::int32_t>(v * 65535.0);
}

input::MouseMove map_pointer(double px, double py, std::uint32_t w, std::uint32_t h) {
    return input::MouseMove{pointer_axis(px, w), pointer_axis(py, h)};
}

std::optional<input::InputEvent> map_button(Button b, bool down) {
    switch (b) {
    case Button::Left:
        return input::MouseButton{0, down};
    case Button::Right:
        return input::MouseButton{1, down};
    case Button::Middle:
        return input::MouseButton{2, down};
    default:
        return std::nullopt;
    }
}

namespace {
std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}
} // namespace

std::optional<input::InputEvent> map_wheel(double amount, WheelUnit unit) {
    const std::int32_t dy = saturate_i32(unit == WheelUnit::Lines ? amount : amount / 20.0);
    if (dy == 0) return std::nullopt;
    return input::Scroll{dy};
}

namespace {
const char* named_key(std::int32_t sym) {
    switch (sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return "Enter";
    case SDLK_TAB:
        return "Tab";
    case SDLK_SPACE:
        return "Space";
    case SDLK_DOWN:
        return "ArrowDown";
    case SDLK_LEFT:
        return "ArrowLeft";
    case SDLK_RIGHT:
        return "ArrowRight";
    case SDLK_UP:
        return "ArrowUp";
    case SDLK_END:
        return "End";
    case SDLK_HOME:
        return "Home";
    case SDLK_BACKSPACE:
        return "Backspace";
    case SDLK_DELETE:
        return "Delete";
    case SDLK_ESCAPE:
        return "Escape";
    default:
        return nullptr;
    }
}
} // namespace

std::optional<input::InputEvent> map_key(std::int32_t sym, bool down) {
    if (const char* name = named_key(sym)) return input::KeyNamed{name, down};
    return std::nullopt;
}

std::optional<input::InputEvent> map_text(std::string_view text, bool shortcut) {
    if (text.empty() || text == " " || shortcut) return std::nullopt;
    return input::Text{std::string(text)};
}

Button sdl_button(std::uint8_t button) {
    switch (button) {
    case SDL_BUTTON_LEFT:
        return Button::Left;
    case SDL_BUTTON_RIGHT:
        return Button::Right;
    case SDL_BUTTON_MIDDLE:
        return Button::Middle;
    case SDL_BUTTON_X1:
        return Button::Back;
    case SDL_BUTTON_X2:
        return Button::Forward;
    default:
        return Button::Other;
    }
}

} // namespace viewer
