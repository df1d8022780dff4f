#include "util/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

namespace util {

namespace {

struct Outside {
    std::mutex mu;
    std::condition_variable cv;
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    std::list<Entry> threads;
};

Outside& outside() {
    static Outside* o = new Outside; // outlives every static destructor that might still start one
    return *o;
}

// Joins the threads that have ended; the caller holds the lock.
void reap(Outside& o) {
    for (auto it = o.threads.begin(); it != o.threads.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->thread.join();
        it = o.threads.erase(it);
    }
}

} // namespace

void spawn_outside(std::move_only_function<void()> fn) {
    auto& o = outside();
    std::lock_guard lk(o.mu);
    reap(o);
    auto& e = o.threads.emplace_back();
    auto entry = std::prev(o.threads.end());
    try {
        e.thread = std::thread([fn = std::move(fn), entry, &o]() mutable {
            fn();
            fn = nullptr; // what it holds goes before the thread counts as ended
            std::lock_guard lk(o.mu);
            entry->done = true;
            o.cv.notify_all();
        });
    } catch (...) {
        o.threads.erase(entry);
        throw;
    }
}

bool join_outside() {
    auto& o = outside();
    std::unique_lock lk(o.mu);
    const bool none = o.threads.empty();
    o.cv.wait(lk, [&] {
        reap(o);
        return o.threads.empty();
    });
    return none;
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    shutdown();
    // What the abandoned handlers own goes now (sessions, connections); the outside threads their
    // teardown starts are joined while the services those objects use still exist.
    io_.release_handlers();
    join_outside();
}

void Runtime::shutdown() {
    if (down_) return;
    down_ = true;
    // A state change of a closing peer connection may still be on its way back.
    join_outside();
    guard_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
    // Started by the last handlers; what they post now waits in the stopped queue.
    join_outside();
}

} // namespace util
