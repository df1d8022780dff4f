#pragma once
// What the backend reads from the user's settings at the moment it needs it (so a change applies to
// the next session, request or call), and the hand-over of a chat line to a session.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/state.hpp"
#include "media/capture.hpp"
#include "rtc/host/host.hpp"

namespace backend {

// "quality", "speed", anything else ("auto"), compared byte for byte.
QualityProfile profile_for(const settings::Settings& s);
QualityProfile quality_profile(const SharedSettings& settings);

struct AcceptPolicy {
    bool require_approval = true;
    bool unattended_access = false;
    bool password_set = false; // the password is not blank
    rtc::HostPermissions perms;
    static AcceptPolicy read(const SharedSettings& settings);
};

// Whether an incoming request waits for the local user. `auto_accept` is the local test hook
// QLM_GUI_AUTOACCEPT being set.
bool must_ask(const AcceptPolicy& p, bool auto_accept);

// The stored password when it is not empty (blanks count), else QLM_PASSWORD, else none.
std::optional<std::string> host_password(const SharedSettings& settings);
// (input device, output device); empty names pick the system's defaults.
std::pair<std::string, std::string> audio_device_names(const SharedSettings& settings);
std::string playback_device_name(const SharedSettings& settings);

// The paths of the local clipboard's file list (empty without one), for the GUI's paste.
std::vector<std::string> clipboard_file_list();

// Hands the line to the session; true only when the session took it.
bool chat_to_session(const SessionPtr& session, std::string text);

} // namespace backend
