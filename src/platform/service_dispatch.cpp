#include "platform/service_dispatch.hpp"

namespace service_dispatch {

// The handshake with systemd (readiness, stop requests) comes with the service units; until then no
// process of ours counts as started by it.
Result<> run(std::string_view, const ServiceEntry&) {
    return util::fail("not started by the service manager");
}

} // namespace service_dispatch
