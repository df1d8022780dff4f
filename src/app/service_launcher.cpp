#include "app/service_launcher.hpp"

#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/service_process.hpp"
#include "util/log.hpp"

namespace service {
namespace fs = std::filesystem;

namespace {

fs::path own_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

void print_stdout(std::string_view text) {
    util::write_stream(STDOUT_FILENO, text);
}

class LogindSessions final : public SessionSource {
public:
    std::optional<service_session::ConsoleSession> active() override {
        return service_session::active_console_session();
    }
    bool closing(const std::string& id) override { return service_session::session_closing(id); }
};

struct Child {
    pid_t pid;
    std::string session;
};

std::optional<Child> start_host(const service_session::ConsoleSession& s, const fs::path& exe) {
    if (exe.empty()) return std::nullopt;
    auto user = service_process::lookup_user(s.uid);
    if (!user) return std::nullopt;
    auto env = service_process::user_environment(*user, s.display, s.xauthority);
    auto pid = service_process::spawn_as_user(*user, exe, {"host"}, env);
    if (!pid) return std::nullopt;
    return Child{*pid, s.id};
}

} // namespace

Result<> install_at(const fs::path& unit_dir, const fs::path& exe, const service_unit::Systemctl& systemctl,
                    const Print& print) {
    if (exe.empty()) return util::fail("cannot determine the path of this program");
    service_unit::Unit unit{exe, std::string(DISPLAY_NAME), std::string(DESCRIPTION)};
    if (auto r = service_unit::install(unit_dir, unit, systemctl); !r) return r;
    print(fmt::format("installed service '{}'\n", SERVICE_NAME));
    return {};
}

Result<> uninstall_at(const fs::path& unit_dir, const service_unit::Systemctl& systemctl,
                      const Print& print) {
    if (auto r = service_unit::uninstall(unit_dir, systemctl); !r) return r;
    print(fmt::format("removed service '{}'\n", SERVICE_NAME));
    return {};
}

Result<> install() {
    return install_at(service_unit::DEFAULT_UNIT_DIR, own_executable(), service_unit::run_systemctl,
                      print_stdout);
}

Result<> uninstall() {
    return uninstall_at(service_unit::DEFAULT_UNIT_DIR, service_unit::run_systemctl, print_stdout);
}

void supervise(service_dispatch::ServiceControl& control, SessionSource& sessions, const fs::path& exe,
               std::chrono::milliseconds poll) {
    // 1.-2. The stop channel exists with the control; report running.
    if (!control.report_running()) return;
    std::optional<Child> child;
    // 4. Poll until a stop request.
    while (!control.stop().wait(poll)) {
        if (child) {
            if (service_process::running(child->pid)) {
                // The child lives in the service's cgroup, so a logout does not end it by itself.
                if (!sessions.closing(child->session)) continue;
                service_process::kill_and_reap(child->pid);
            }
            child.reset();
        }
        auto session = sessions.active();
        // A text console has no desktop to show, and a host started there would keep the place of the
        // desktop's user who logs on later: while a child lives, a new console user is not followed.
        if (!session || session->display.empty()) continue;
        child = start_host(*session, exe);
    }
    // 5. End the child, report stopped.
    if (child) service_process::kill_and_reap(child->pid);
    control.report_stopped();
}

void ffi_service_main(service_dispatch::ServiceControl& control) {
    LogindSessions sessions;
    supervise(control, sessions, own_executable());
}

} // namespace service
