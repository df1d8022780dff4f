#pragma once
// Hands the process to the service manager (systemd): readiness and stop go through sd_notify, the stop
// request is SIGTERM read through a signalfd on the dispatcher thread, and the service body runs on a
// thread of its own, as under a service control manager.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "util/error.hpp"

namespace service_dispatch {

// The stop channel: the control side sends one message per stop request; the service loop waits on it.
class StopChannel {
public:
    void send();
    // The sending side is gone: every later wait returns at once.
    void close();
    // True when a message came (it is taken) or the channel is closed; false after `timeout`.
    bool wait(std::chrono::milliseconds timeout);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int pending_ = 0;
    bool closed_ = false;
};

// What a service body sees of its manager.
class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    // Reports "running"; false when the manager did not take the report (the body then returns).
    virtual bool report_running() = 0;
    // Reports "stopped"; its outcome is ignored.
    virtual void report_stopped() = 0;
    virtual StopChannel& stop() = 0;
};

// The body of a service; returns once it has stopped.
using ServiceEntry = std::function<void(ServiceControl&)>;

// Runs `entry` as the service `name` and returns once it has stopped. Fails with "not started by the
// service manager" when NOTIFY_SOCKET is unset or empty, without running the entry.
Result<> run(std::string_view name, const ServiceEntry& entry);

} // namespace service_dispatch
