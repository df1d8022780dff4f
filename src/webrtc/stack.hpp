#pragma once
// Start-up of the GStreamer stack behind the WebRTC layer, and the filter its log lines pass before
// they reach the program's log.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace webrtc {

// Initialises GStreamer once per process, forwards its and GLib's log lines into the
// "quillmaren::gst" target and checks that every element the connection needs is installed.
Result<> init_stack();

// Stops the pipeline of every connection that still exists, waiting for the stack's threads to finish
// what they are on; how many there were. Called once the run time has stopped, before it is destroyed:
// a stack thread left running (a session half built when the program closed) crashed in the
// process's exit, in the stack's key generation.
std::size_t stop_stray_pipelines();

// Hides the user-info part of every URI in a text ("turn://user:pass@host" -> "turn://***@host"):
// the stack prints TURN URIs, credentials included, in its own error lines.
std::string redact_credentials(std::string_view text);

} // namespace webrtc
