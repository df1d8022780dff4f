#pragma once
// What was typed on keys whose meaning another program changes between keys, as input methods and
// `xdotool type` do: they bind a character to a spare key, press it and take the binding away again.
// The toolkit looks a key up only when the GUI thread gets round to its events, and after a slow frame
// the key means something else by then, or nothing: the character was lost or wrong. A connection of
// its own reads the keys as they come, on a thread of its own, as a terminal beside the program does,
// and keeps what each press of such a key typed for the frame that handles it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::x11 {

class KeyWatch {
public:
    // Nothing when the display cannot be opened a second time.
    static std::unique_ptr<KeyWatch> start();
    ~KeyWatch();
    KeyWatch(const KeyWatch&) = delete;
    KeyWatch& operator=(const KeyWatch&) = delete;

    // Keys pressed in this X window are read from now on.
    void watch(unsigned long x_window);
    // What the press of `keycode` at X time `time` typed (empty: no character), when its key's map
    // changed since the watch started; nothing for any other key, whose lookup by the toolkit holds.
    // Waits a little for a press the watch has not read yet.
    std::optional<std::string> typed(unsigned keycode, unsigned long time);

    struct State;

private:
    KeyWatch() = default;
    std::shared_ptr<State> state_;
};

} // namespace platform::x11
