#include "util/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>

#include "util/log.hpp"
#include "util/log_signals.hpp"

namespace util {

namespace {

struct Outside {
    std::mutex mu;
    std::condition_variable cv;
    struct Entry {
        std::thread thread;
        std::string what;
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

// Ends the process unless disarmed within the limit; what the shutdown still waits for goes to the
// log first. Its own thread, so a shutdown stuck anywhere (a worker in a handler, a pool job, an
// outside thread) is seen.
class ShutdownWatch {
public:
    explicit ShutdownWatch(std::chrono::milliseconds limit) {
        try {
            thread_ = std::thread([this, limit] { watch(limit); });
        } catch (const std::system_error&) {
            // No thread to watch with: the shutdown goes on unwatched rather than not at all.
        }
    }
    ~ShutdownWatch() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ShutdownWatch(const ShutdownWatch&) = delete;
    ShutdownWatch& operator=(const ShutdownWatch&) = delete;

    void phase(const char* what) { phase_.store(what); }

private:
    void watch(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        if (cv_.wait_for(lk, limit, [this] { return done_; })) return;
        std::string waits = phase_.load();
        if (auto names = outside_threads(); !names.empty()) waits += "; outside threads running: " + names;
        util::logger("quillmaren::runtime")
            ->error("shutdown still waits after {} ms for {}: ending the process", limit.count(), waits);
        std::_Exit(SHUTDOWN_EXIT_CODE);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<const char*> phase_{"the outside threads"};
    std::thread thread_;
};

} // namespace

void spawn_outside(std::string_view what, std::move_only_function<void()> fn) {
    auto& o = outside();
    std::lock_guard lk(o.mu);
    reap(o);
    auto& e = o.threads.emplace_back();
    e.what = what;
    auto entry = std::prev(o.threads.end());
    try {
        e.thread = std::thread([fn = std::move(fn), entry, &o]() mutable {
            {
                const SignalStack stack; // a stack overflow here is still reported
                fn();
            }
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

std::string outside_threads() {
    auto& o = outside();
    std::map<std::string, int> running;
    {
        std::lock_guard lk(o.mu);
        for (const auto& e : o.threads)
            if (!e.done) ++running[e.what];
    }
    std::string out;
    for (const auto& [what, n] : running) {
        if (!out.empty()) out += ", ";
        out += n > 1 ? what + " (" + std::to_string(n) + ")" : what;
    }
    return out;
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
    for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this] {
            const SignalStack stack; // a stack overflow in a handler is still reported
            io_.run();
        });
}

Runtime::~Runtime() {
    shutdown();
    ShutdownWatch watch(SHUTDOWN_LIMIT);
    watch.phase("the handlers that never ran");
    // What the abandoned handlers own goes now (sessions, connections); the outside threads their
    // teardown starts are joined while the services those objects use still exist.
    io_.release_handlers();
    watch.phase("the outside threads");
    join_outside();
}

void Runtime::shutdown() {
    if (down_) return;
    down_ = true;
    ShutdownWatch watch(SHUTDOWN_LIMIT);
    // A state change of a closing peer connection may still be on its way back.
    join_outside();
    guard_.reset();
    io_.stop();
    watch.phase("the worker threads");
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    watch.phase("the blocking pool");
    blocking_.stop();
    blocking_.join();
    // Started by the last handlers; what they post now waits in the stopped queue.
    watch.phase("the outside threads");
    join_outside();
}

} // namespace util
