#include "util/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace util {

namespace {
struct Outside {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
};
Outside& outside() {
    static Outside* o = new Outside; // outlives every static destructor that might still post
    return *o;
}
} // namespace

OutsideWork::OutsideWork() {
    std::lock_guard lk(outside().mu);
    ++outside().held;
}

OutsideWork::~OutsideWork() {
    if (!live_) return;
    auto& o = outside();
    std::lock_guard lk(o.mu);
    if (--o.held == 0) o.cv.notify_all();
}

bool OutsideWork::wait_idle(std::chrono::milliseconds limit) {
    auto& o = outside();
    std::unique_lock lk(o.mu);
    return o.cv.wait_for(lk, limit, [&] { return o.held == 0; });
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    if (down_) return;
    down_ = true;
    // A state change of a closing peer connection may still be on its way back.
    OutsideWork::wait_idle(std::chrono::seconds(5));
    guard_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
}

} // namespace util
