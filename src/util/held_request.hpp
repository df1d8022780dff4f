#pragma once
// A request that may come before what can carry it out exists (a signal's, say, before the window
// loop is up): kept until then, and carried out at once after.

#include <functional>
#include <mutex>

namespace util {

class HeldRequest {
public:
    // From any thread.
    void ask() {
        std::lock_guard lk(mu_);
        asked_ = true;
        if (act_) act_();
    }
    // `act` runs under the holder's lock: it must only post or wake, never wait.
    void attach(std::function<void()> act) {
        std::lock_guard lk(mu_);
        act_ = std::move(act);
        if (asked_) act_();
    }

private:
    std::mutex mu_;
    bool asked_ = false;
    std::function<void()> act_;
};

} // namespace util
