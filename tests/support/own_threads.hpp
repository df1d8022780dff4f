#pragma once
// The threads the sessions of this process own, found by the names they give them ("qlm-...") in
// /proc/self/task, so library pools (GStreamer, GLib, the run time) do not count.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qlm_test {

inline std::vector<std::string> session_threads() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with("qlm-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Polls the list until `done` holds for it or `limit` passes; the last list read.
template <class Pred>
std::vector<std::string> wait_session_threads(Pred done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto names = session_threads();
    while (!done(names) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        names = session_threads();
    }
    return names;
}

} // namespace qlm_test
