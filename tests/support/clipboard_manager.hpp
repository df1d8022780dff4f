#pragma once
// A clipboard manager as desktops run one, reduced to the freedesktop convention: it owns the
// CLIPBOARD_MANAGER selection; a client that asks it for SAVE_TARGETS has the listed targets of its
// CLIPBOARD copied here, and from then on this manager owns CLIPBOARD and serves the copies, so they
// outlive the client. Runs on a thread and a connection of its own on the current $DISPLAY.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace testx {

class ClipboardManager {
public:
    ClipboardManager(); // returns once it owns CLIPBOARD_MANAGER (ready() says whether it does)
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    bool ready() const { return ready_; }
    // The number of completed SAVE_TARGETS requests.
    int saves() const { return saves_; }
    // The copies kept, by target name.
    std::map<std::string, std::string> saved();

private:
    void run();

    std::atomic<bool> ready_{false}, stop_{false};
    std::atomic<int> saves_{0};
    std::mutex mu_;
    std::map<std::string, std::string> saved_;
    std::thread thread_;
};

} // namespace testx
