#include "view/event_loop.hpp"

#include <atomic>
#include <mutex>

#include <SDL.h>

namespace viewer {

struct Proxy::State {
    std::mutex mu;
    bool alive = false;
    std::uint32_t type = 0;
};

bool Proxy::push(bool quit) const {
    if (!state_) return false;
    // Held across the push so the loop cannot shut SDL down in between.
    std::lock_guard lk(state_->mu);
    if (!state_->alive) return false;
    SDL_Event e{};
    e.type = quit ? static_cast<std::uint32_t>(SDL_QUIT) : state_->type;
    return SDL_PushEvent(&e) == 1;
}

bool Proxy::send() const {
    return push(false);
}

bool Proxy::quit() const {
    return push(true);
}

namespace {
std::atomic<bool> LOOP_BUILT{false};
}

Result<std::unique_ptr<EventLoop>> EventLoop::build() {
    if (LOOP_BUILT.exchange(true))
        return util::fail("the viewer's event loop can be built only once per process");
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        return util::fail("cannot start the window system: {}", SDL_GetError());
    const Uint32 type = SDL_RegisterEvents(1);
    if (type == static_cast<Uint32>(-1)) {
        SDL_Quit();
        return util::fail("cannot register the viewer's wake-up event: {}", SDL_GetError());
    }
    std::unique_ptr<EventLoop> loop(new EventLoop());
    loop->proxy_.state_ = std::make_shared<Proxy::State>();
    loop->proxy_.state_->type = type;
    loop->proxy_.state_->alive = true;
    return loop;
}

EventLoop::~EventLoop() {
    {
        std::lock_guard lk(proxy_.state_->mu);
        proxy_.state_->alive = false;
    }
    SDL_Quit();
}

std::uint32_t EventLoop::user_event_type() const {
    return proxy_.state_->type;
}

Result<> EventLoop::run(const std::function<bool(const SDL_Event&)>& handle,
                        const std::function<void()>& after_batch) {
    SDL_Event e;
    for (bool go = true; go;) {
        if (SDL_WaitEvent(&e) == 0) return util::fail("the viewer's event loop failed: {}", SDL_GetError());
        go = handle(e);
        while (go && SDL_PollEvent(&e))
            go = handle(e);
        if (go) after_batch();
    }
    return {};
}

} // namespace viewer
