#pragma once
// What the login manager knows of the session this process runs in.

namespace platform {

// The session of this process is a remote one (logind). Any error, or no session at all, counts as
// not remote.
bool remote_session();

} // namespace platform
