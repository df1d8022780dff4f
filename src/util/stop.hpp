#pragma once
// Pauses of the dedicated threads that end as soon as their owner asks them to stop.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace util {

// Sleeps for `d` or until a stop is requested, whichever comes first; true when it slept the whole time.
inline bool sleep_unless_stopped(const std::stop_token& token, std::chrono::steady_clock::duration d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, token, d, [] { return false; }) && !token.stop_requested();
}

} // namespace util
