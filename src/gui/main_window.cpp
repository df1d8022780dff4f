#include "gui/main_window.hpp"

#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>

namespace gui {
namespace {

void sleep_for(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

// The process's own; never destroyed, since at exit its thread may be waiting on the display.
WindowWorker& process_worker() {
    static auto* worker = new WindowWorker();
    return *worker;
}

} // namespace

bool wake_now(platform::x11::TopWindows& windows, std::string_view title) {
    auto w = windows.find(title);
    if (!w || !(windows.iconic(*w) || windows.withdrawn(*w))) return false;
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

WindowWorker::WindowWorker(WindowSeam seam) : seam_(std::move(seam)) {}

WindowWorker::~WindowWorker() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WindowWorker::wake() {
    ask(false);
}

void WindowWorker::restore() {
    ask(true);
}

void WindowWorker::ask(bool restore) {
    {
        std::lock_guard lk(mu_);
        if (stop_) return;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { loop(); });
            } catch (const std::system_error&) {
                return; // the window stays as it is; the next call tries again
            }
        }
        (restore ? restore_ : wake_) = true;
    }
    cv_.notify_all();
}

bool WindowWorker::idle_within(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return !busy_ && !wake_ && !restore_; });
}

void WindowWorker::loop() {
    pthread_setname_np(pthread_self(), "main-window");
    std::unique_ptr<platform::x11::TopWindows> windows;
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return stop_ || wake_ || restore_; });
        if (stop_) break;
        const bool restore = std::exchange(restore_, false);
        wake_ = false; // a restore shows the window too
        busy_ = true;
        lk.unlock();
        if (!windows) windows = seam_.open();
        if (windows) {
            if (restore)
                restore_now(*windows, MAIN_TITLE, seam_.pause ? seam_.pause : sleep_for);
            else
                wake_now(*windows, MAIN_TITLE);
        }
        lk.lock();
        busy_ = false;
        cv_.notify_all();
    }
    lk.unlock();
    windows.reset();
}

void wake_main_window() {
    process_worker().wake();
}

void restore_main_window() {
    process_worker().restore();
}

void wake_main_window_now() {
    if (auto windows = platform::x11::open_top_windows()) wake_now(*windows, MAIN_TITLE);
}

} // namespace gui
