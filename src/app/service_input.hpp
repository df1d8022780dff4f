#pragma once
// The secure-desktop input helper (`inject-helper`): input events arrive as length-prefixed JSON frames
// on the Unix socket "QuillmarenInput", one client at a time, and a thread of its own plays them back on
// the display of whoever is at the console (the greeter and the lock screen included).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include <sys/types.h>

#include "platform/service_socket.hpp"
#include "protocol/input.hpp"
#include "util/channel.hpp"

namespace service {

inline constexpr std::string_view INPUT_SOCKET_NAME = "QuillmarenInput";
inline constexpr std::string_view HELPER_LOG = "input-helper.log";
inline constexpr std::uint32_t MAX_FRAME_BYTES = 4096;
inline constexpr int SOCKET_RCVBUF = 65536;
inline constexpr std::chrono::milliseconds REATTACH_AFTER{250};
inline constexpr std::chrono::seconds LISTEN_RETRY{2};

// Appends a line to input-helper.log in the service's data folder; failures are ignored.
void helper_log(std::string_view line);

// The socket's folder: /run/quillmaren for root, else a folder of the user's own.
std::filesystem::path input_socket_dir();

// Who may send input: root, and users with a session on seat0.
bool peer_allowed(uid_t uid);

using Clock = std::chrono::steady_clock;

struct HelperThreadHooks {
    std::function<Clock::time_point()> now;
    std::function<bool()> attach; // true when the thread now injects into the console's display
    std::function<void(const input::InputEvent&)> inject;
    std::function<void(std::string_view)> log;
};

// The steady clock, attach_to_console, inject::inject and helper_log.
HelperThreadHooks helper_thread_hooks();

// Makes the active console display this thread's injection display.
bool attach_to_console();

// InputHelperThread: plays every event of `rx` back (RunCommand excepted), re-attaching first when 250 ms
// or more have passed since the last attempt, and logs its count at 1, 2, 3 and every 300th event. Ends
// once the channel is closed and drained.
void input_helper_thread(const util::ChannelPtr<input::InputEvent>& rx, const HelperThreadHooks& hooks);

struct InputSocket {
    std::filesystem::path dir;
    std::function<bool(uid_t)> allow;
    std::function<void(input::InputEvent)> deliver;
    std::function<void(std::string_view)> log;
};

// Reads frames from one client until it ends the connection or sends a bad length; each event that reads
// (RunCommand excepted) goes to `deliver`.
void serve_connection(const service_socket::Fd& conn, const std::function<void(input::InputEvent)>& deliver,
                      const std::stop_token& stop);

// Offers the socket, serves one client at a time (a second is refused while the first is connected),
// offers it again; until `stop`.
void serve_input_socket(const InputSocket& socket, const std::stop_token& stop);

// `inject-helper`: never returns.
[[noreturn]] void run_input_helper();

} // namespace service
