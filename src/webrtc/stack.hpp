#pragma once
// Start-up of the GStreamer stack behind the WebRTC layer, and the filter its log lines pass before
// they reach the program's log.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace webrtc {

// Initialises GStreamer once per process, forwards its and GLib's log lines into the
// "quillmaren::gst" target and checks that every element the connection needs is installed.
Result<> init_stack();

// Hides the user-info part of every URI in a text ("turn://user:pass@host" -> "turn://***@host"):
// the stack prints TURN URIs, credentials included, in its own error lines.
std::string redact_credentials(std::string_view text);

} // namespace webrtc
