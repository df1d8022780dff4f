#pragma once
// What the session benchmarks read of the processes they run: CPU time and resident memory from /proc,
// and the host's count of streamed pictures from its log.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include "support/e2e.hpp"

namespace bench {

// User + system time of a process and its threads, in milliseconds.
inline std::optional<double> cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i)
        rest >> field;
    unsigned long long utime = 0, stime = 0;
    if (!(rest >> utime >> stime)) return std::nullopt;
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

// The last "host: streamed N frames" count of a host's log, or -1.
inline long long streamed(const std::filesystem::path& host_log) {
    const std::string text = e2e::read_all(host_log);
    const std::string key = "host: streamed ";
    const auto at = text.rfind(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

// How many processes the kernel's OOM killer has ended in this process's memory cgroup (v1's
// memory.oom_control or v2's memory.events), or nothing where neither can be read: a process gone by
// SIGKILL with nobody sending it was likely one of them.
inline std::optional<long long> oom_kills() {
    std::ifstream groups("/proc/self/cgroup");
    std::filesystem::path file;
    for (std::string line; std::getline(groups, line);) {
        const auto colon = line.find(':'), second = line.find(':', colon + 1);
        if (colon == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(colon + 1, second - colon - 1),
                          path = line.substr(second + 1);
        if (controllers == "memory") file = "/sys/fs/cgroup/memory" + path + "/memory.oom_control";
        if (controllers.empty() && file.empty()) file = "/sys/fs/cgroup" + path + "/memory.events";
    }
    std::ifstream in(file);
    for (std::string key; in >> key;) {
        long long n = 0;
        if (!(in >> n)) break;
        if (key == "oom_kill") return n;
    }
    return std::nullopt;
}

inline std::string oom_kills_text() {
    const auto n = oom_kills();
    return n ? std::to_string(*n) : std::string("unknown");
}

} // namespace bench
