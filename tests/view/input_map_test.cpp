// The viewer's input mapping: the window's mouse and keyboard as the host's input events.
#include "view/input_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <SDL.h>

namespace {

TEST(ViewerMapping, PointerIsClampedAndScaledTo65535) {
    struct Case {
        double px;
        std::int32_t want;
    };
    for (const Case& c : {Case{0, 0}, Case{640, 32767}, Case{1279, 65483}, Case{-5, 0}, Case{1300, 65535},
                          Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
        SCOPED_TRACE(c.px);
        EXPECT_EQ(viewer::pointer_axis(c.px, 1280), c.want);
    }
    EXPECT_EQ(viewer::map_pointer(640, 719, 1280, 720), (input::MouseMove{32767, 65443}));
}

TEST(ViewerMapping, ButtonsAndWheel) {
    using viewer::Button;
    EXPECT_EQ(viewer::map_button(Button::Left, true), input::InputEvent(input::MouseButton{0, true}));
    EXPECT_EQ(viewer::map_button(Button::Right, false), input::InputEvent(input::MouseButton{1, false}));
    EXPECT_EQ(viewer::map_button(Button::Middle, true), input::InputEvent(input::MouseButton{2, true}));
    EXPECT_FALSE(viewer::map_button(Button::Back, true));
    EXPECT_FALSE(viewer::map_button(Button::Forward, true));

    struct Case {
        double amount;
        viewer::WheelUnit unit;
        std::optional<std::int32_t> dy;
    };
    using U = viewer::WheelUnit;
    const Case cases[] = {
        {1, U::Lines, 1},
        {-1, U::Lines, -1},
        {3, U::Lines, 3},
        {0.5, U::Lines, std::nullopt},
        {-0.9, U::Lines, std::nullopt},
        {45, U::Pixels, 2},
        {-19, U::Pixels, std::nullopt},
        {1e12, U::Lines, std::numeric_limits<std::int32_t>::max()},
        {-1e12, U::Pixels, std::numeric_limits<std::int32_t>::min()},
        {std::numeric_limits<double>::quiet_NaN(), U::Lines, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        auto ev = viewer::map_wheel(c.amount, c.unit);
        ASSERT_EQ(ev.has_value(), c.dy.has_value());
        if (c.dy) {
            EXPECT_EQ(*ev, input::InputEvent(input::Scroll{*c.dy}));
        }
    }
}

TEST(ViewerMapping, KeysAndText) {
    using input::InputEvent;
    EXPECT_EQ(viewer::map_key(SDLK_RETURN, true), InputEvent(input::KeyNamed{"Enter", true}));
    EXPECT_EQ(viewer::map_key(SDLK_RETURN, false), InputEvent(input::KeyNamed{"Enter", false}));
    EXPECT_EQ(viewer::map_key(SDLK_KP_ENTER, true), InputEvent(input::KeyNamed{"Enter", true}));
    struct Named {
        SDL_Keycode sym;
        const char* name;
    };
    for (const Named& n :
         {Named{SDLK_TAB, "Tab"}, Named{SDLK_SPACE, "Space"}, Named{SDLK_DOWN, "ArrowDown"},
          Named{SDLK_LEFT, "ArrowLeft"}, Named{SDLK_RIGHT, "ArrowRight"}, Named{SDLK_UP, "ArrowUp"},
          Named{SDLK_END, "End"}, Named{SDLK_HOME, "Home"}, Named{SDLK_BACKSPACE, "Backspace"},
          Named{SDLK_DELETE, "Delete"}, Named{SDLK_ESCAPE, "Escape"}}) {
        EXPECT_EQ(viewer::map_key(n.sym, true), InputEvent(input::KeyNamed{n.name, true})) << n.name;
    }
    // Keys that send nothing; their characters come as text events.
    for (SDL_Keycode sym : {SDLK_LSHIFT, SDLK_RCTRL, SDLK_LALT, SDLK_CAPSLOCK, SDLK_F1, SDLK_F12, SDLK_PAGEUP,
                            SDLK_PAGEDOWN, SDLK_INSERT, SDLK_a, SDLK_1})
        EXPECT_FALSE(viewer::map_key(sym, true)) << sym;
    EXPECT_FALSE(viewer::map_key(SDLK_a, false));

    EXPECT_EQ(viewer::map_text("a", false), InputEvent(input::Text{"a"}));
    EXPECT_EQ(viewer::map_text("A", false), InputEvent(input::Text{"A"}));
    EXPECT_EQ(viewer::map_text("\xc3\xa9", false), InputEvent(input::Text{"\xc3\xa9"}));
    EXPECT_FALSE(viewer::map_text(" ", false)) << "Space goes out as a named key only";
    EXPECT_FALSE(viewer::map_text("", false));

    // The text a shortcut's press made is not typed on the host.
    EXPECT_FALSE(viewer::map_text("x", true));
}

} // namespace
