#pragma once
// The plain window of `connect`: shows the newest picture of one controller session and turns the local
// mouse and keyboard into input events for it. The window runs on the main thread; the session runs on
// the run time and meets the window only through the frame slot, the wake-up proxy and the input channel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/config.hpp"
#include "media/frame_slot.hpp"
#include "protocol/input.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

struct SDL_Window;
struct SDL_Surface;
union SDL_Event;

namespace viewer {

// Tells the window that the frame slot may hold a new picture.
struct UserEvent {};

// Wakes the window's event loop from any thread. Once the loop has ended (or before it exists) a send
// does nothing, so a decoder thread that outlives the window is harmless.
class Proxy {
public:
    Proxy() = default;
    // True when the event was queued.
    bool send() const;

private:
    friend class EventLoop;
    struct State;
    std::shared_ptr<State> state_;
};

// The process's one SDL event loop. Building it a second time in a process fails.
class EventLoop {
public:
    static Result<std::unique_ptr<EventLoop>> build();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Proxy proxy() const { return proxy_; }
    std::uint32_t user_event_type() const;

private:
    EventLoop() = default;
    Proxy proxy_;
};

// Input mapping, as pure functions of the window's events.
std::int32_t pointer_axis(double p, std::uint32_t extent); // 0..65535
input::MouseMove map_pointer(double px, double py, std::uint32_t w, std::uint32_t h);
enum class Button { Left, Right, Middle, Back, Forward, Other };
std::optional<input::InputEvent> map_button(Button b, bool down);
enum class WheelUnit { Lines, Pixels };
std::optional<input::InputEvent> map_wheel(double amount, WheelUnit unit);
// `sym` is an SDL key code. Named keys on press and release; with Ctrl held a printable key's character
// on press, because the text events carry nothing then.
std::optional<input::InputEvent> map_key(std::int32_t sym, bool down, bool ctrl, bool shift);
// Text from a text event; Space is a named key, and text typed with Ctrl held came from map_key.
std::optional<input::InputEvent> map_text(std::string_view text, bool ctrl);

// A Scaler keeps its filter tables and row buffers from one call to the next, so redrawing at unchanged
// sizes allocates nothing; its results are those of a fresh one.
class Scaler {
public:
    void resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                        std::size_t pitch, std::uint32_t dw, std::uint32_t dh);

    // One pixel as blue, green, red and a zero, the byte order of a 0RGB word, so a result packs
    // without shuffling.
    using Lanes = float __attribute__((vector_size(16)));
    // Every output position reads `taps` source positions from `start`; short supports are padded
    // with zero weights so the loops have one length. Each weight is repeated across the lanes.
    struct Axis {
        std::uint32_t src = 0;
        std::uint32_t dst = 0;
        std::uint32_t taps = 0;
        std::vector<std::uint32_t> start;
        std::vector<Lanes> weight; // dst * taps
        void build(std::uint32_t s, std::uint32_t d);
    };

private:
    void filter_row(const std::uint8_t* row, Lanes* out);

    Axis across_;
    Axis down_;
    std::vector<Lanes> line_;             // one source row
    std::vector<Lanes> ring_;             // the last `down_.taps` horizontally filtered rows
    std::vector<std::uint32_t> ring_row_; // the source row each ring slot holds
    std::vector<const Lanes*> rows_;      // the filtered rows of the current output row
};

// Separable triangle-filter resize of a packed RGBA picture to dw x dh (aspect not kept); the result
// is 0RGB words, rows top to bottom, `pitch` words apart. An empty source paints black.
void resize_to_xrgb(const std::uint8_t* rgba, std::uint32_t sw, std::uint32_t sh, std::uint32_t* dst,
                    std::size_t pitch, std::uint32_t dw, std::uint32_t dh);

inline constexpr std::uint32_t FILL_XRGB = (16u << 16) | (20u << 8) | 24u;

// Draws the slot into a w x h 0RGB buffer: the fill colour while empty, otherwise the picture scaled to
// fill it. A picture whose buffer is shorter than its size says leaves the buffer as it was.
void draw_slot(const FrameSlot& slot, std::uint32_t* dst, std::size_t pitch, std::uint32_t w,
               std::uint32_t h);
void draw_slot(const FrameSlot& slot, Scaler& scaler, std::uint32_t* dst, std::size_t pitch, std::uint32_t w,
               std::uint32_t h);

// The handler the event loop calls on the main thread.
class ViewerApp {
public:
    ViewerApp(FrameSlot frame, util::ChannelPtr<input::InputEvent> input, std::uint32_t user_event);
    ~ViewerApp();
    ViewerApp(const ViewerApp&) = delete;
    ViewerApp& operator=(const ViewerApp&) = delete;

    // Creates the window; false when that failed (logged) and the loop must end.
    bool resumed();
    // One event; false when the loop must end.
    bool handle(const SDL_Event& e);
    // Draws when a redraw was asked for since the last call.
    void redraw_if_requested();
    void send(input::InputEvent ev);

    struct Size {
        std::uint32_t w = 1280;
        std::uint32_t h = 720;
    };
    Size size() const { return size_; }

private:
    void draw();
    void refresh_size();

    FrameSlot frame_;
    util::ChannelPtr<input::InputEvent> input_;
    SDL_Window* window_ = nullptr;
    SDL_Surface* surface_ = nullptr;
    Size size_;
    std::uint32_t user_event_;
    bool redraw_ = false;
    std::vector<std::uint32_t> scratch_;
    Scaler scaler_;
};

inline constexpr std::string_view WINDOW_TITLE = "quillmaren \u2014 remote";

// The session side of the mode: gets the configuration, the target, the proxy, the slot and the input
// receiver, and runs until the session ends.
using ControllerTask = std::function<boost::asio::awaitable<Result<>>(
    config::Config, std::uint64_t, Proxy, FrameSlot, util::ChannelPtr<input::InputEvent>)>;

// Awaits the task and logs its failure.
boost::asio::awaitable<void> controller_task(ControllerTask task, config::Config cfg, std::uint64_t target,
                                             Proxy proxy, FrameSlot slot,
                                             util::ChannelPtr<input::InputEvent> input);

} // namespace viewer

// Runs the viewer window on the calling (main) thread while the controller session runs on `rt`;
// returns when the window's loop ends. The session is neither awaited nor stopped here.
Result<> run_viewer(config::Config cfg, std::uint64_t target, util::Runtime& rt, viewer::ControllerTask task);
