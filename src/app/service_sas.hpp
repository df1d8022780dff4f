#pragma once
// The Ctrl+Alt+Del relay service "QuillmarenSAS": turns each trigger file into one secure attention
// request. Any user who may write the trigger's folder can ask for the sequence; that is its purpose.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/service_dispatch.hpp"

namespace service {

inline constexpr std::string_view SAS_SERVICE_NAME = "QuillmarenSAS";
inline constexpr std::string_view SAS_TRIGGER = "sas.trigger";
inline constexpr std::string_view SAS_LOG = "sas-service.log";
inline constexpr std::chrono::milliseconds SAS_POLL{250};

// Appends a line to sas-service.log in the service's data folder; failures are ignored.
void sas_log(std::string_view line);

struct SasRelay {
    std::optional<std::filesystem::path> dir; // the trigger's folder; none: nothing to watch
    std::function<void()> send_sas;           // the request itself; its outcome is not examined
    std::function<void(std::string_view)> log;
};

// The service body: reports running, clears a stale trigger, then every 250 ms turns a trigger (a regular
// file it could delete) into one request, until a stop request.
void run_sas_relay(service_dispatch::ServiceControl& control, const SasRelay& relay);

// The entry `sas-service` hands to the dispatcher: the service's data folder and Control_L+Alt_L+Delete
// on the console's X display.
void ffi_sas_main(service_dispatch::ServiceControl& control);

} // namespace service
