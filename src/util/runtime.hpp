#pragma once
// The one asynchronous run time of the process: an io_context run by worker threads, plus a pool for
// blocking calls so no worker ever blocks.

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace util {

// A thread outside every run time that will post back into one (a blocking call on a detached thread)
// holds a token for as long as it may still post. A run time's shutdown waits for the tokens (a few
// seconds at most) before it stops, so no such post reaches a run time that has gone.
class OutsideWork {
public:
    OutsideWork();
    ~OutsideWork();
    OutsideWork(OutsideWork&& o) noexcept : live_(o.live_) { o.live_ = false; }
    OutsideWork(const OutsideWork&) = delete;
    OutsideWork& operator=(const OutsideWork&) = delete;
    OutsideWork& operator=(OutsideWork&&) = delete;

    // True when none is held any more; false after `limit`.
    static bool wait_idle(std::chrono::milliseconds limit);

private:
    bool live_ = true;
};

class Runtime {
public:
    // 0 threads means one per core (at least 2).
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::thread_pool& blocking() { return blocking_; }

    // Stops accepting work, lets queued handlers end, joins every thread. Idempotent.
    void shutdown();

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
    bool down_ = false;
};

} // namespace util
