// The remote window's keys, text, buttons and wheel as input events for the host, from the window's
// raw SDL events in their order (releases included).
#include <algorithm>
#include <cmath>
#include <string_view>

#include "gui/remote.hpp"

namespace gui {

namespace {

void send(const backend::CommandTx& commands, std::uint64_t peer, input::InputEvent ev) {
    commands.send(backend::cmd::Input{peer, std::move(ev)});
}

bool ctrl_held(const SDL_KeyboardEvent& k) {
    return (k.keysym.mod & KMOD_CTRL) != 0;
}

} // namespace

const char* key_name(SDL_Keycode key) {
    switch (key) {
    case SDLK_DOWN:
        return "ArrowDown";
    case SDLK_LEFT:
        return "ArrowLeft";
    case SDLK_RIGHT:
        return "ArrowRight";
    case SDLK_UP:
        return "ArrowUp";
    case SDLK_ESCAPE:
        return "Escape";
    case SDLK_TAB:
        return "Tab";
    case SDLK_BACKSPACE:
        return "Backspace";
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return "Enter";
    case SDLK_SPACE:
        return "Space";
    case SDLK_DELETE:
        return "Delete";
    case SDLK_HOME:
        return "Home";
    case SDLK_END:
        return "End";
    default:
        return nullptr;
    }
}

namespace {
// What a named key types by itself, as SDL reports it in a text event after the key's press.
const char* key_text(SDL_Keycode key) {
    switch (key) {
    case SDLK_SPACE:
        return " ";
    case SDLK_TAB:
        return "\t";
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return "\r";
    default:
        return nullptr;
    }
}
} // namespace

void remote_input(const std::vector<SDL_Event>& events, bool pointer_inside,
                  const backend::CommandTx& commands, std::uint64_t peer, bool keyboard_blocked) {
    // The key alone goes, or the host would type it twice.
    const char* typed_by_key = nullptr;
    for (const SDL_Event& e : events) {
        const char* swallow = typed_by_key;
        typed_by_key = nullptr;
        switch (e.type) {
        case SDL_TEXTINPUT:
            if (swallow && std::string_view(e.text.text) == swallow) break;
            if (!keyboard_blocked) send(commands, peer, input::Text{e.text.text});
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            if (const char* name = key_name(e.key.keysym.sym)) {
                if (!keyboard_blocked) send(commands, peer, input::KeyNamed{name, e.type == SDL_KEYDOWN});
                if (e.type == SDL_KEYDOWN) typed_by_key = key_text(e.key.keysym.sym);
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            if (!pointer_inside) break;
            std::uint8_t button = 0;
            if (e.button.button == SDL_BUTTON_LEFT)
                button = 0;
            else if (e.button.button == SDL_BUTTON_RIGHT)
                button = 1;
            else if (e.button.button == SDL_BUTTON_MIDDLE)
                button = 2;
            else
                break;
            send(commands, peer, input::MouseButton{button, e.type == SDL_MOUSEBUTTONDOWN});
            break;
        }
        case SDL_MOUSEWHEEL: {
            if (!pointer_inside) break;
            float y = e.wheel.preciseY, x = e.wheel.preciseX;
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
                y = -y;
                x = -x;
            }
            // One notch per event on each axis, whatever its size; a tilt of the wheel (X buttons 6
            // and 7) scrolls across.
            const auto notch = [](float v) { return std::isnan(v) || v == 0.0f ? 0 : (v > 0 ? 1 : -1); };
            if (y == 0.0f && notch(x) == 0) break;
            send(commands, peer, input::Scroll{notch(y), notch(x)});
            break;
        }
        default:
            break;
        }
    }
}

bool take_escape_presses(std::vector<SDL_Event>& events) {
    const auto n = std::erase_if(events, [](const SDL_Event& e) {
        return e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE && !ctrl_held(e.key);
    });
    return n > 0;
}

namespace {
bool paste_press(const SDL_Event& e) {
    return e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_v && ctrl_held(e.key);
}
} // namespace

bool has_paste_press(const std::vector<SDL_Event>& events) {
    return std::any_of(events.begin(), events.end(), paste_press);
}

void remove_paste_presses(std::vector<SDL_Event>& events) {
    std::erase_if(events, paste_press);
}

} // namespace gui
