#pragma once
// What the backend and the GUI may do to the main window from any thread: both return at once and
// leave the work to one long-lived worker thread with one connection to the display.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/config.hpp"
#include "platform/x11/main_window_x.hpp"

namespace gui {

namespace detail {
inline constexpr std::string_view TITLE_LEAD = "Quillmaren  "; // two blanks
inline constexpr auto MAIN_TITLE_CHARS = [] {
    std::array<char, TITLE_LEAD.size() + config::VERSION.size()> t{};
    std::copy(config::VERSION.begin(), config::VERSION.end(),
              std::copy(TITLE_LEAD.begin(), TITLE_LEAD.end(), t.begin()));
    return t;
}();
} // namespace detail

// The main window's title with a program version.
inline std::string main_title(std::string_view version) {
    return std::string(detail::TITLE_LEAD) + std::string(version);
}
// The title of this build's main window, by which other threads and processes find it.
inline constexpr std::string_view MAIN_TITLE{detail::MAIN_TITLE_CHARS.data(),
                                             detail::MAIN_TITLE_CHARS.size()};
inline constexpr int RESTORE_ATTEMPTS = 15;
inline constexpr std::chrono::milliseconds RESTORE_PAUSE{30};

// Shows the main window if it is minimised, without activating it.
void wake_main_window();
// Up to 15 times: restore it and bring it to the front, 30 ms apart while it stays minimised.
void restore_main_window();

// The wake's work on the calling thread, for a caller about to end (a second copy of the program).
void wake_main_window_now();

// The seams of the worker: where the windows come from (opened on the worker thread, once, and again
// only while that failed) and how the pause between attempts is spent (empty: a plain sleep).
struct WindowSeam {
    std::function<std::unique_ptr<platform::x11::TopWindows>()> open = platform::x11::open_top_windows;
    std::function<void(std::chrono::milliseconds)> pause;
};

// Does the wakes and restores on a thread of its own, started with the first call. A call only sets a
// flag, so any number of calls made while one is at work cost one wake and one restore more; a pending
// restore does what a wake would as well.
class WindowWorker {
public:
    explicit WindowWorker(WindowSeam seam = {});
    // Ends the thread once the job at hand is done.
    ~WindowWorker();
    WindowWorker(const WindowWorker&) = delete;
    WindowWorker& operator=(const WindowWorker&) = delete;

    void wake();
    void restore();
    // Whether, within `limit`, nothing is pending or at work any more.
    bool idle_within(std::chrono::milliseconds limit);

private:
    void ask(bool restore);
    void loop();

    WindowSeam seam_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool wake_ = false, restore_ = false, busy_ = false, stop_ = false;
    std::thread thread_;
};

// The work itself, on the calling thread. wake: whether the window was found minimised or hidden and shown.
// restore: how many attempts were made (0 when there is no such window).
bool wake_now(platform::x11::TopWindows& windows, std::string_view title);
int restore_now(platform::x11::TopWindows& windows, std::string_view title,
                const std::function<void(std::chrono::milliseconds)>& pause);

} // namespace gui
