#include "foundation/pcinfo.hpp"

// The description of this PC that each side of a session sends first on "meta".

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/statvfs.h>

#include "platform/x11/display.hpp"
#include "platform/x11/monitors.hpp"

namespace pcinfo {

std::string format_uptime(std::uint64_t ms) {
    const std::uint64_t s = ms / 1000;
    const std::uint64_t d = ms / 86'400'000;
    const std::uint64_t h = (s % 86'400) / 3'600;
    const std::uint64_t m = (s % 3'600) / 60;
    if (ms >= 86'400'000) return fmt::format("{}d {}h {}m", d, h, m);
    if (s % 86'400 >= 3'600) return fmt::format("{}h {}m", h, m);
    return fmt::format("{}m", m);
}

std::uint64_t ram_gb(std::uint64_t ram_mb) {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(ram_mb) / 1024.0));
}

std::string build_meta_json(const MetaSources& src) {
    const bool disk = src.disk_free_bytes && src.disk_total_bytes;
    nlohmann::json j = {
        {"app_version", src.pc.app_version},
        {"arch", src.pc.arch},
        {"cpu", src.pc.cpu},
        {"device_type", src.pc.device_type},
        {"disk_free_gb", disk ? *src.disk_free_bytes >> 30 : 0},
        {"disk_total_gb", disk ? *src.disk_total_bytes >> 30 : 0},
        {"monitors", std::max<std::uint64_t>(src.monitors.value_or(1), 1)},
        {"name", src.name},
        {"os", src.pc.os},
        {"ram_gb", ram_gb(src.pc.ram_mb)},
        {"uptime", format_uptime(src.uptime_ms)},
    };
    // The object keeps its keys sorted bytewise; a bad byte in a source becomes U+FFFD.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::uint64_t boot_ms() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// One connection kept for the whole process: one opened and closed for every session, beside the
// encoder thread's own, corrupted the heap inside Xlib within a few dozen rapid sessions, and one per
// worker thread would add a descriptor per worker. Never closed: it serves until the process ends.
std::optional<std::uint64_t> monitor_count() {
    static std::mutex mu;
    static Display* conn = nullptr;
    std::lock_guard lk(mu);
    if (conn && platform::x11::connection_lost(conn)) {
        platform::x11::DisplayCloser{}(conn);
        conn = nullptr;
    }
    if (!conn) {
        auto d = platform::x11::open_display();
        if (!d) return std::nullopt;
        conn = d->release();
    }
    auto list = platform::x11::list_monitors(conn, false);
    if (!list) return std::nullopt;
    return list->size();
}

} // namespace


MetaSources gather_meta_sources() {
    MetaSources m;
    m.pc = gather();
    // The root file system stands in for the system volume.
    if (struct statvfs st{}; statvfs("/", &st) == 0) {
        m.disk_free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        m.disk_total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    }
    m.monitors = monitor_count();
    m.name = computer_name();
    m.uptime_ms = boot_ms();
    return m;
}

} // namespace pcinfo
