#include "platform/message_box.hpp"

#include <mutex>

#include <SDL.h>

#include "util/log.hpp"

namespace message_box {

namespace {

std::mutex answerer_mu;
Answerer answerer;

int show_sdl(const std::string& caption, const std::string& text) {
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, IDYES, "Yes"},
        {0, IDNO, "No"},
    };
    SDL_MessageBoxData data{};
    data.flags = SDL_MESSAGEBOX_WARNING;
    data.window = nullptr;
    data.title = caption.c_str();
    data.message = text.c_str();
    data.numbuttons = SDL_arraysize(buttons);
    data.buttons = buttons;
    int pressed = -1;
    if (SDL_ShowMessageBox(&data, &pressed) != 0) {
        util::logger("quillmaren::platform")->warn("message box could not be shown: {}", SDL_GetError());
        return 0;
    }
    // Closing the box without a button (window manager close) is no answer at all.
    return pressed == IDYES || pressed == IDNO ? pressed : 0;
}

} // namespace

int yes_no_warning(const std::string& caption, const std::string& text) {
    Answerer test_answer;
    {
        std::lock_guard lk(answerer_mu);
        test_answer = answerer;
    }
    if (test_answer) return test_answer(caption, text);
    return show_sdl(caption, text);
}

void set_answerer(Answerer answer) {
    std::lock_guard lk(answerer_mu);
    answerer = std::move(answer);
}

} // namespace message_box
