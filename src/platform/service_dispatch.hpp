#pragma once
// Hands the process to the service manager: runs a service entry while the manager supervises it.

#include <functional>
#include <string_view>

#include "util/error.hpp"

namespace service_dispatch {

// The body of a service; returns when the service manager asks it to stop.
using ServiceEntry = std::function<void()>;

// Runs `entry` as the service `name` and returns once it has stopped; fails when the process was not
// started by the service manager.
Result<> run(std::string_view name, const ServiceEntry& entry);

} // namespace service_dispatch
