#include "gui/main_window.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace gui {
namespace {

// Fire and forget: the caller never waits for the X server. A thread that cannot be started means the
// window simply stays as it is.
template <class Work> void detach(Work work) {
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
    }
}

void sleep_for(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

} // namespace

bool wake_now(platform::x11::TopWindows& windows, std::string_view title) {
    auto w = windows.find(title);
    if (!w || !windows.iconic(*w)) return false;
    windows.show_without_focus(*w);
    return true;
}

int restore_now(platform::x11::TopWindows& windows, std::string_view title,
                const std::function<void(std::chrono::milliseconds)>& pause) {
    auto w = windows.find(title);
    if (!w) return 0;
    int attempts = 0;
    while (attempts < RESTORE_ATTEMPTS) {
        windows.restore_and_focus(*w);
        ++attempts;
        if (!windows.iconic(*w)) break;
        pause(RESTORE_PAUSE);
    }
    return attempts;
}

void wake_main_window(WindowSeam seam) {
    detach([seam = std::move(seam)] {
        if (auto windows = seam.open()) wake_now(*windows, MAIN_TITLE);
    });
}

void restore_main_window(WindowSeam seam) {
    detach([seam = std::move(seam)] {
        if (auto windows = seam.open())
            restore_now(*windows, MAIN_TITLE, seam.pause ? seam.pause : sleep_for);
    });
}

void wake_main_window() {
    wake_main_window(WindowSeam{});
}

void restore_main_window() {
    restore_main_window(WindowSeam{});
}

void wake_main_window_now() {
    if (auto windows = platform::x11::open_top_windows()) wake_now(*windows, MAIN_TITLE);
}

} // namespace gui
