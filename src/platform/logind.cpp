#include "platform/logind.hpp"

#include <cstdlib>

#include <systemd/sd-login.h>

namespace platform {

bool remote_session() {
    char* session = nullptr;
    if (sd_pid_get_session(0, &session) < 0 || !session) return false;
    const int remote = sd_session_is_remote(session);
    std::free(session);
    return remote > 0;
}

} // namespace platform
