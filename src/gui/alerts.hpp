#pragma once
// The alert steps' reach into the desktop: sounds, the toast, the Remote Desktop warning, the session
// check and the clock. The real ones by default; tests put recorders in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace gui {

struct AlertPlatform {
    std::function<void(std::string_view alias, bool loop)> play_alias;
    std::function<void(const std::string& file, bool loop)> play_file;
    std::function<void()> purge;
    // The ring of an incoming call, asked at every ring start; empty when the theme has none.
    std::function<std::string()> ring_file;
    // Start their own threads and return at once.
    std::function<void(std::string text)> toast;
    std::function<void()> rdp_warning;
    std::function<bool()> remote_session;
    std::function<std::chrono::steady_clock::time_point()> now;
};

AlertPlatform default_alert_platform();

// Toasts waiting to be shown, one after another, on a thread that runs while any wait: a toast raised
// while another is on its way takes its turn. At most `backlog` wait; past that the oldest waiting one
// gives way, so a flood costs a bounded amount.
inline constexpr std::size_t TOAST_BACKLOG = 16;
class ToastQueue {
public:
    explicit ToastQueue(std::function<void(std::string)> show, std::size_t backlog = TOAST_BACKLOG);
    ~ToastQueue();
    ToastQueue(const ToastQueue&) = delete;
    ToastQueue& operator=(const ToastQueue&) = delete;
    void push(std::string text);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A host session's length as the last-session note writes it: "{}h {}m", "{}m {}s" or "{}s"; a
// negative length (a clock gone backwards) is 0 seconds.
std::string session_length(std::int64_t seconds);

// The warning box shown once when the program runs inside a remote session; blocks until closed.
void show_rdp_warning();
// One toast with `text` as its body; blocks until the notification service answered.
void notify_connect(std::string text);

inline constexpr std::string_view RDP_CAPTION = "Quillmaren \u2014 Remote Desktop detected";
extern const std::string_view RDP_TEXT;

} // namespace gui
