#pragma once
// The description of this PC used for registration, the peer meta record and diagnostics.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pcinfo {

struct PcInfo {
    std::string os_family;   // "Linux"
    std::string os;          // PRETTY_NAME of os-release
    std::string arch;        // uname machine
    std::string hostname;    // COMPUTERNAME when set, else the host name
    std::string cpu;         // first "model name" of cpuinfo, or empty
    std::string app_version; // the program version
    std::string device_type; // "laptop" or "desktop"
    std::uint64_t ram_mb = 0;
    bool operator==(const PcInfo&) const = default;
};

// Where the description is read from; tests point these at fake trees.
struct Sources {
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path os_release_fallback = "/usr/lib/os-release";
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path power_supply = "/sys/class/power_supply";
};

// Reads every source anew; never fails (each field has its fall-back).
PcInfo gather();
PcInfo gather_from(const Sources& src);

// The value of `key` in os-release text (quotes and backslash escapes removed); empty when absent.
std::string os_release_value(std::string_view text, std::string_view key);
// The first "model name" value of cpuinfo text, trimmed; empty when absent.
std::string cpu_model(std::string_view cpuinfo);
// "laptop" when the power-supply class has a system battery (type Battery, scope not Device).
std::string device_type(const std::filesystem::path& power_supply);
// Total memory in MiB from sysinfo's fields.
std::uint64_t ram_mb(std::uint64_t totalram, std::uint32_t mem_unit);

// COMPUTERNAME when set to a valid, non-empty text, else the host name.
std::string computer_name();

// ---- the description each side of a session sends first on "meta" ------------------------------------

struct MetaSources {
    PcInfo pc;
    std::optional<std::uint64_t> disk_free_bytes; // both nullopt when the query failed
    std::optional<std::uint64_t> disk_total_bytes;
    std::optional<std::uint64_t> monitors; // nullopt when they could not be listed
    std::string name;
    std::uint64_t uptime_ms = 0;
};

std::string format_uptime(std::uint64_t ms);
std::uint64_t ram_gb(std::uint64_t ram_mb);
// The eleven members, compact, keys in byte order; invalid UTF-8 is replaced, never thrown on.
std::string build_meta_json(const MetaSources& src);
MetaSources gather_meta_sources();

} // namespace pcinfo
