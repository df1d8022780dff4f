#pragma once
// What the session benchmarks read of the processes they run: CPU time and resident memory from /proc,
// and the host's count of streamed pictures from its log.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include "support/e2e.hpp"

namespace bench {

struct ProcStat {
    pid_t parent = 0;
    double cpu_ms = 0; // user + system time of the process and its threads
};

inline std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')'); // the command name may hold spaces
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    ProcStat out;
    rest >> state >> out.parent;
    std::string field;
    for (int i = 5; i <= 13; ++i)
        rest >> field;
    unsigned long long utime = 0, stime = 0;
    if (!(rest >> utime >> stime)) return std::nullopt;
    out.cpu_ms = 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return out;
}

// User + system time of a process and its threads, in milliseconds.
inline std::optional<double> cpu_ms(pid_t pid) {
    auto s = proc_stat(pid);
    return s ? std::optional<double>(s->cpu_ms) : std::nullopt;
}

// The same over the process and all its descendants, for a program that a wrapper script starts.
inline std::optional<double> tree_cpu_ms(pid_t root) {
    std::map<pid_t, ProcStat> all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        if (auto s = proc_stat(pid)) all[pid] = *s;
    }
    if (!all.count(root)) return std::nullopt;
    double sum = 0;
    for (const auto& [pid, s] : all)
        for (pid_t p = pid; p > 1; p = all.count(p) ? all[p].parent : 0)
            if (p == root) {
                sum += s.cpu_ms;
                break;
            }
    return sum;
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

} // namespace bench
