#include "foundation/pcinfo.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "foundation/config.hpp"
#include "util/env.hpp"

namespace pcinfo {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string first_line(const fs::path& p) {
    return std::string(trim(read_text(p).substr(0, 256)));
}

// Shell-style value of os-release: either quoted (with \" \\ \$ \` escapes) or a bare word.
std::string unquote(std::string_view v) {
    if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front())
        return std::string(v);
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

} // namespace

std::string os_release_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(trim(unquote(line.substr(key.size() + 1))));
    }
    return {};
}

std::string cpu_model(std::string_view cpuinfo) {
    while (!cpuinfo.empty()) {
        auto nl = cpuinfo.find('\n');
        std::string_view line = cpuinfo.substr(0, nl);
        cpuinfo = nl == std::string_view::npos ? std::string_view() : cpuinfo.substr(nl + 1);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && trim(line.substr(0, colon)) == "model name")
            return std::string(trim(line.substr(colon + 1)));
    }
    return {};
}

std::string device_type(const fs::path& power_supply) {
    std::error_code ec;
    for (fs::directory_iterator it(power_supply, ec), end; !ec && it != end; it.increment(ec)) {
        // A mouse or headset battery has scope "Device"; only the system's own battery makes a laptop.
        if (first_line(it->path() / "type") == "Battery" && first_line(it->path() / "scope") != "Device")
            return "laptop";
    }
    return "desktop";
}

std::uint64_t ram_mb(std::uint64_t totalram, std::uint32_t mem_unit) {
    unsigned __int128 bytes = static_cast<unsigned __int128>(totalram) * (mem_unit ? mem_unit : 1);
    return static_cast<std::uint64_t>(bytes >> 20);
}

PcInfo gather_from(const Sources& src) {
    PcInfo pc;
    pc.os_family = "Linux";

    std::string release = read_text(src.os_release);
    if (release.empty()) release = read_text(src.os_release_fallback);
    pc.os = os_release_value(release, "PRETTY_NAME");
    if (pc.os.empty()) pc.os = os_release_value(release, "NAME");
    if (pc.os.empty()) pc.os = "Linux";

    utsname u{};
    pc.arch = uname(&u) == 0 ? u.machine : "x86_64";

    pc.hostname = computer_name();

    pc.cpu = cpu_model(read_text(src.cpuinfo));
    pc.app_version = std::string(config::VERSION);
    pc.device_type = device_type(src.power_supply);

    struct sysinfo si {};
    if (sysinfo(&si) == 0) pc.ram_mb = ram_mb(si.totalram, si.mem_unit);
    return pc;
}

PcInfo gather() {
    return gather_from(Sources{});
}

std::string computer_name() {
    if (auto v = util::env_text("COMPUTERNAME"); v && !v->empty()) return *v;
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

} // namespace pcinfo
