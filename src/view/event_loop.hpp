#pragma once
// The process's one SDL event loop and the wake-up that other threads send it. The loop runs on the
// main thread; a decoder thread on the session's side only ever holds a Proxy.

#include <cstdint>
#include <functional>
#include <memory>

#include "util/error.hpp"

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
    // Queues the window system's quit event, as a close of the window would; true when queued.
    bool quit() const;

private:
    friend class EventLoop;
    struct State;
    bool push(bool quit) const;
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

    // Waits for events and hands each to `handle` until it answers false; `after_batch` runs once the
    // events queued so far are handled, so a burst of wake-ups draws once. Fails when waiting fails.
    Result<> run(const std::function<bool(const SDL_Event&)>& handle,
                 const std::function<void()>& after_batch);

private:
    EventLoop() = default;
    Proxy proxy_;
};

} // namespace viewer
