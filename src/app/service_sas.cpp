#include "app/service_sas.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "app/service_files.hpp"
#include "platform/service_session.hpp"
#include "platform/x11/service_keys.hpp"

namespace service {
namespace fs = std::filesystem;

namespace {

// Only a regular file is a trigger, and it counts only once it is gone: anything that cannot be deleted
// (a folder of that name, say) would otherwise be "seen" again four times a second, each time with a
// request and a log line.
bool take_trigger(const fs::path& trigger) {
    struct stat st {};
    if (::lstat(trigger.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::unlink(trigger.c_str()) == 0;
}

void send_to_console() {
    auto display = service_session::active_display();
    if (!display) return;
    // A display that cannot be opened stands for the missing sas.dll: the request is dropped.
    (void)platform::x11::send_ctrl_alt_del(display->name, display->cookie);
}

} // namespace

void sas_log(std::string_view line) {
    if (auto dir = service_data_dir()) append_log(*dir, SAS_LOG, line);
}

void run_sas_relay(service_dispatch::ServiceControl& control, const SasRelay& relay) {
    // 1.-2. Report running.
    if (!control.report_running()) return;
    if (relay.dir) {
        // 3.-5. The trigger's path, a stale trigger removed without a request, the start line.
        const fs::path trigger = *relay.dir / SAS_TRIGGER;
        take_trigger(trigger);
        relay.log("QuillmarenSAS service started (watching for Ctrl+Alt+Del triggers)");
        // 6. Poll until a stop request.
        while (!control.stop().wait(SAS_POLL)) {
            if (!take_trigger(trigger)) continue;
            relay.log("trigger seen -> generating Ctrl+Alt+Del (SendSAS)");
            relay.send_sas();
        }
    } else {
        // Root without a folder of its own has nothing it may safely watch; it only waits to be stopped.
        while (!control.stop().wait(SAS_POLL)) {
        }
    }
    // 7. Report stopped; no log line.
    control.report_stopped();
}

void ffi_sas_main(service_dispatch::ServiceControl& control) {
    run_sas_relay(control, SasRelay{service_data_dir(), send_to_console, sas_log});
}

} // namespace service
