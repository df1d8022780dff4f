#pragma once
// The plain window of `connect`: shows the newest picture of one controller session and turns the local
// mouse and keyboard into input events for it. The window runs on the main thread; the session runs on
// the run time and meets the window only through the frame slot, the wake-up proxy and the input channel.

#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "foundation/config.hpp"
#include "media/frame_slot.hpp"
#include "protocol/input.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "view/draw.hpp"
#include "view/event_loop.hpp"
#include "view/input_map.hpp"

struct SDL_Window;
struct SDL_Surface;
union SDL_Event;

namespace viewer {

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
    void draw(bool unless_shown);
    void refresh_size();

    FrameSlot frame_;
    util::ChannelPtr<input::InputEvent> input_;
    SDL_Window* window_ = nullptr;
    SDL_Surface* surface_ = nullptr;
    Size size_;
    std::uint32_t user_event_;
    bool redraw_ = false;
    bool full_redraw_ = false; // a redraw for another reason than a new picture is pending
    // The X key press just seen was made with a shortcut modifier held: its text is not typed.
    bool shortcut_ = false;
    SurfacePainter painter_;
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
