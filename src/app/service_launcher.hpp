#pragma once
// The host-launcher service "quillmaren": its installation as a system unit, its removal, and the
// service body that keeps one terminal host running as the user at the console.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_dispatch.hpp"
#include "platform/service_session.hpp"
#include "platform/service_unit.hpp"
#include "util/error.hpp"

namespace service {

inline constexpr std::string_view SERVICE_NAME = "quillmaren";
inline constexpr std::string_view DISPLAY_NAME = "quillmaren Remote Desktop";
inline constexpr std::string_view DESCRIPTION =
    "quillmaren host \u2014 streams this PC and accepts remote control";

// `service install` / `service uninstall` on this machine: the unit folder of systemd, the running
// executable, systemctl itself. Each prints its confirmation on success and nothing on failure.
Result<> install();
Result<> uninstall();

using Print = std::function<void(std::string_view)>;
// The same with every outside part given.
Result<> install_at(const std::filesystem::path& unit_dir, const std::filesystem::path& exe,
                    const service_unit::Systemctl& systemctl, const Print& print);
Result<> uninstall_at(const std::filesystem::path& unit_dir, const service_unit::Systemctl& systemctl,
                      const Print& print);

// Who sits at the console, as the supervisor asks it.
class SessionSource {
public:
    virtual ~SessionSource() = default;
    virtual std::optional<service_session::ConsoleSession> active() = 0;
    // The session has ended or is ending: its host must go too.
    virtual bool closing(const std::string& session_id) = 0;
};

inline constexpr std::chrono::milliseconds POLL_INTERVAL{2000};

// The service body: reports running, then every `poll` starts `"<exe>" host` as the console user when no
// child of it runs; on stop it ends and reaps the child and reports stopped.
void supervise(service_dispatch::ServiceControl& control, SessionSource& sessions,
               const std::filesystem::path& exe, std::chrono::milliseconds poll = POLL_INTERVAL);

// The entry `service run` hands to the dispatcher: supervise with logind's sessions and this executable.
void ffi_service_main(service_dispatch::ServiceControl& control);

} // namespace service
