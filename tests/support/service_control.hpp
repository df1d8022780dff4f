#pragma once
// A service manager for one test: records the status reports and lets the test send the stop request;
// and the bounded wait the service tests poll with.

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/service_dispatch.hpp"

namespace qlm_test {

class FakeServiceControl final : public service_dispatch::ServiceControl {
public:
    bool report_running() override {
        running = true;
        return accept_running;
    }
    void report_stopped() override { stopped = true; }
    service_dispatch::StopChannel& stop() override { return stop_; }

    bool accept_running = true;
    std::atomic<bool> running{false};
    std::atomic<bool> stopped{false};

private:
    service_dispatch::StopChannel stop_;
};

// Polls `pred` every 10 ms for at most `limit`; its last answer.
template <class Pred> bool wait_for(Pred p, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p();
}

} // namespace qlm_test
