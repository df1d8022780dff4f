#pragma once
// A test program that dies of a sanitizer's report runs no destructor: the X servers, servers and
// peers it started would live on, hold CTest's output pipe until the test's timeout and load the
// machine for the tests after it. Whatever starts a process calls this first; from then on such a
// death takes this program's descendants with it.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace testsupport {

namespace orphans_detail {

// The parent of `pid`, from the field after the command's closing parenthesis; 0 when gone.
inline pid_t parent_of(pid_t pid) {
    char path[64], text[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return 0;
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* close = nullptr;
    for (const char* p = text; *p; ++p)
        if (*p == ')') close = p;
    int ppid = 0;
    if (!close || std::sscanf(close + 1, " %*c %d", &ppid) != 1) return 0;
    return ppid;
}

inline void kill_descendants() {
    // Collected whole before any is killed: a killed parent's children move to another parent.
    static pid_t pid[16384], parent[16384];
    static bool ours[16384];
    int n = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long v = std::strtol(e->d_name, &end, 10);
            if (v <= 0 || *end || n == 16384) continue;
            pid[n] = static_cast<pid_t>(v);
            parent[n] = parent_of(pid[n]);
            ours[n] = false;
            ++n;
        }
        closedir(d);
    }
    const pid_t self = getpid();
    for (bool grew = true; grew;) {
        grew = false;
        for (int i = 0; i < n; ++i) {
            if (ours[i]) continue;
            bool below = parent[i] == self;
            for (int j = 0; j < n && !below; ++j)
                below = ours[j] && pid[j] == parent[i];
            if (below) ours[i] = grew = true;
        }
    }
    for (int i = 0; i < n; ++i)
        if (ours[i]) kill(pid[i], SIGKILL);
}

} // namespace orphans_detail

inline void kill_children_when_dying() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(orphans_detail::kill_descendants);
    });
}

} // namespace testsupport
