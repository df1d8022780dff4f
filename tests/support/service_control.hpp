#pragma once
// A service manager for one test: records the status reports and lets the test send the stop request.

#include <atomic>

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

} // namespace qlm_test
