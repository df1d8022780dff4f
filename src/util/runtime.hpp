#pragma once
// The one asynchronous run time of the process: an io_context run by worker threads, plus a pool for
// blocking calls so no worker ever blocks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace util {

// Threads outside every run time: a blocking call whose end posts back into one, a teardown that must
// not run on a stack's own threads. Each is joinable and kept in one list for the process, so none can
// outlive the run time or the statics it uses: a run time's shutdown joins them before it stops and
// again once its last handlers are gone. `what` names it in the log should a shutdown wait for it too
// long. Throws std::system_error as std::thread does.
void spawn_outside(std::string_view what, std::move_only_function<void()> fn);

// Joins every outside thread, also those started meanwhile; true when there were none to wait for.
bool join_outside();
// The names of the outside threads still running, each once with its count ("x (2)").
std::string outside_threads();

// How long a run time's shutdown may take in all. Past it, what it still waits for is logged and the
// process ends with SHUTDOWN_EXIT_CODE: a thread stuck in a system call must not keep a program that
// was asked to quit running.
inline constexpr std::chrono::milliseconds SHUTDOWN_LIMIT{5'000};
inline constexpr int SHUTDOWN_EXIT_CODE = 1;

class Runtime {
    // Releases the handlers that never ran while the services they use (strands, timers) still exist.
    struct Io : boost::asio::io_context {
        void release_handlers() { shutdown(); }
    };

public:
    // 0 threads means one per core (at least 2).
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::thread_pool& blocking() { return blocking_; }

    // Stops accepting work, lets queued handlers end, joins every thread (outside ones too), within
    // SHUTDOWN_LIMIT. Idempotent.
    void shutdown();

private:
    Io io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
    bool down_ = false;
};

} // namespace util
