// The remote window's input mapping: raw SDL event sequences of one frame against the input events
// the host receives, and the space bar typed once on a host that types what it is sent.
#include <gtest/gtest.h>

#include <cmath>

#include "gui/remote.hpp"
#include "remote_fixture.hpp"

using namespace testremote;
using input::KeyNamed;
using input::MouseButton;
using input::Scroll;
using input::Text;

namespace {

std::vector<input::InputEvent> map(const std::vector<SDL_Event>& events, bool inside = true,
                                   bool blocked = false) {
    boost::asio::io_context ioc;
    auto [tx, rx] = backend::command_channel(ioc.get_executor());
    gui::remote_input(events, inside, tx, 7, blocked);
    std::vector<backend::UiCommand> cmds;
    while (auto c = rx->try_recv()) {
        EXPECT_EQ(std::get<backend::cmd::Input>(*c).id, 7u);
        cmds.push_back(std::move(*c));
    }
    return inputs(cmds);
}

// A host that types what it is sent: named Space and the text's own characters.
std::string host_typed(const std::vector<input::InputEvent>& evs) {
    std::string out;
    for (const auto& e : evs) {
        if (const auto* k = std::get_if<KeyNamed>(&e); k && k->down && k->name == "Space") out += ' ';
        if (const auto* t = std::get_if<Text>(&e)) out += t->s;
    }
    return out;
}

} // namespace

TEST(RemoteInput, EventSequences) {
    using Evs = std::vector<input::InputEvent>;
    struct Case {
        const char* what;
        std::vector<SDL_Event> events;
        bool inside, blocked;
        Evs want;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"the letter a", {key(SDLK_a, true), text("a"), key(SDLK_a, false)}, true, false, {Text{"a"}}},
        {"an empty text", {text("")}, true, false, {Text{""}}},
        {"Enter press and release",
         {key(SDLK_RETURN, true), key(SDLK_RETURN, false)},
         true,
         false,
         {KeyNamed{"Enter", true}, KeyNamed{"Enter", false}}},
        {"keypad Enter", {key(SDLK_KP_ENTER, true)}, true, false, {KeyNamed{"Enter", true}}},
        {"auto-repeat presses",
         {key(SDLK_LEFT, true), key(SDLK_LEFT, true, KMOD_NONE, true), key(SDLK_LEFT, false)},
         true,
         false,
         {KeyNamed{"ArrowLeft", true}, KeyNamed{"ArrowLeft", true}, KeyNamed{"ArrowLeft", false}}},
        {"Insert, Page Up, F5",
         {key(SDLK_INSERT, true), key(SDLK_PAGEUP, true), key(SDLK_F5, true), key(SDLK_F5, false)},
         true,
         false,
         {}},
        {"Ctrl+C",
         {key(SDLK_LCTRL, true), key(SDLK_c, true, KMOD_LCTRL), key(SDLK_c, false, KMOD_LCTRL)},
         true,
         false,
         {}},
        {"modifiers are not sent", {key(SDLK_TAB, true, KMOD_LSHIFT)}, true, false, {KeyNamed{"Tab", true}}},
        {"left click inside",
         {button(SDL_BUTTON_LEFT, true), button(SDL_BUTTON_LEFT, false)},
         true,
         false,
         {MouseButton{0, true}, MouseButton{0, false}}},
        {"right and middle",
         {button(SDL_BUTTON_RIGHT, true), button(SDL_BUTTON_MIDDLE, false)},
         true,
         false,
         {MouseButton{1, true}, MouseButton{2, false}}},
        {"a release outside", {button(SDL_BUTTON_LEFT, false)}, false, false, {}},
        {"X1 and X2", {button(SDL_BUTTON_X1, true), button(SDL_BUTTON_X2, false)}, true, false, {}},
        {"wheel (0,-3)", {wheel(0, -3)}, true, false, {Scroll{-1}}},
        {"wheel (0,0.25) up", {wheel(0, 0.25f)}, true, false, {Scroll{1}}},
        {"wheel flipped", {wheel(0, 2, true)}, true, false, {Scroll{-1}}},
        {"wheel (5,0): one notch to the right", {wheel(5, 0)}, true, false, {Scroll{0, 1}}},
        {"wheel (-1,2) flipped", {wheel(-1, 2, true)}, true, false, {Scroll{-1, 1}}},
        {"wheel NaN", {wheel(0, nan)}, true, false, {Scroll{0}}},
        {"wheel outside", {wheel(0, 1)}, false, false, {}},
        {"blocked: mouse still sent, keys and text not",
         {key(SDLK_a, true), text("a"), key(SDLK_ESCAPE, true), button(SDL_BUTTON_LEFT, true), wheel(0, 1)},
         true,
         true,
         {MouseButton{0, true}, Scroll{1}}},
        {"keys and text outside the picture still go",
         {key(SDLK_HOME, true), text("x")},
         false,
         false,
         {KeyNamed{"Home", true}, Text{"x"}}},
        // SDL's text event of the space bar follows the key's press; the key alone goes.
        {"space bar",
         {key(SDLK_SPACE, true), text(" "), key(SDLK_SPACE, false)},
         true,
         false,
         {KeyNamed{"Space", true}, KeyNamed{"Space", false}}},
        {"space between letters",
         {key(SDLK_a, true), text("a"), key(SDLK_SPACE, true), text(" "), key(SDLK_b, true), text("b"),
          key(SDLK_SPACE, false)},
         true,
         false,
         {Text{"a"}, KeyNamed{"Space", true}, Text{"b"}, KeyNamed{"Space", false}}},
        {"a text not right after a named key goes",
         {key(SDLK_SPACE, false), text(" ")},
         true,
         false,
         {KeyNamed{"Space", false}, Text{" "}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(map(c.events, c.inside, c.blocked), c.want) << c.what;
}

TEST(RemoteInput, TheTwelveNamedKeys) {
    const std::pair<SDL_Keycode, const char*> table[] = {
        {SDLK_DOWN, "ArrowDown"},      {SDLK_LEFT, "ArrowLeft"}, {SDLK_RIGHT, "ArrowRight"},
        {SDLK_UP, "ArrowUp"},          {SDLK_ESCAPE, "Escape"},  {SDLK_TAB, "Tab"},
        {SDLK_BACKSPACE, "Backspace"}, {SDLK_RETURN, "Enter"},   {SDLK_SPACE, "Space"},
        {SDLK_DELETE, "Delete"},       {SDLK_HOME, "Home"},      {SDLK_END, "End"}};
    for (const auto& [sym, name] : table)
        EXPECT_STREQ(gui::key_name(sym), name);
    for (SDL_Keycode other :
         {SDLK_INSERT, SDLK_PAGEDOWN, SDLK_F1, SDLK_LSHIFT, SDLK_CAPSLOCK, SDLK_a, SDLK_0})
        EXPECT_EQ(gui::key_name(other), nullptr) << other;
}

TEST(RemoteInput, TheSpaceBarTypesOneSpaceOnTheHost) {
    // "a b  c": a space press, then a held space bar that repeats once.
    const std::vector<SDL_Event> events = {key(SDLK_a, true),  text("a"),
                                           key(SDLK_a, false), key(SDLK_SPACE, true),
                                           text(" "),          key(SDLK_SPACE, false),
                                           key(SDLK_b, true),  text("b"),
                                           key(SDLK_b, false), key(SDLK_SPACE, true),
                                           text(" "),          key(SDLK_SPACE, true, KMOD_NONE, true),
                                           text(" "),          key(SDLK_SPACE, false),
                                           key(SDLK_c, true),  text("c")};
    EXPECT_EQ(host_typed(map(events)), "a b  c");
}

TEST(RemoteInput, EscapeAndPastePressesAreTakenOut) {
    std::vector<SDL_Event> evs = {key(SDLK_ESCAPE, true), key(SDLK_ESCAPE, true, KMOD_LCTRL),
                                  key(SDLK_ESCAPE, false)};
    EXPECT_TRUE(gui::take_escape_presses(evs));
    ASSERT_EQ(evs.size(), 2u); // Ctrl+Escape and the release stay
    EXPECT_EQ(evs[0].key.keysym.mod, KMOD_LCTRL);
    EXPECT_EQ(evs[1].type, SDL_KEYUP);
    EXPECT_FALSE(gui::take_escape_presses(evs));

    std::vector<SDL_Event> paste = {key(SDLK_v, true), key(SDLK_v, true, KMOD_RCTRL),
                                    key(SDLK_v, false, KMOD_RCTRL)};
    EXPECT_TRUE(gui::has_paste_press(paste));
    gui::remove_paste_presses(paste);
    EXPECT_EQ(paste.size(), 2u);
    EXPECT_FALSE(gui::has_paste_press(paste));
}
