#include "platform/wallpaper.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>

#include <unistd.h>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace wallpaper {

std::atomic<bool> ENABLED{true};
Saved SAVED;

namespace {

constexpr std::size_t BMP_SIZE = 246;

constexpr std::array<char, BMP_SIZE> make_bitmap() {
    std::array<char, BMP_SIZE> b{};
    auto put = [&b](std::size_t at, std::uint32_t v, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i)
            b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    b[0] = 'B';
    b[1] = 'M';
    put(2, BMP_SIZE, 4);
    put(10, 54, 4);  // pixel data offset
    put(14, 40, 4);  // information header size
    put(18, 8, 4);   // width
    put(22, 8, 4);   // height, rows bottom-up
    put(26, 1, 2);   // planes
    put(28, 24, 2);  // bits per pixel
    put(34, 192, 4); // pixel data size
    put(38, 2835, 4);
    put(42, 2835, 4);
    return b; // the pixels stay 0: black
}

constexpr std::array<char, BMP_SIZE> BITMAP = make_bitmap();

std::mutex g_profile_mu;
std::optional<fs::path> g_profile_dir;

// Field 22 of a /proc/<pid>/stat line: the process's start. The name in parentheses before it may hold
// spaces and parentheses, so the fields are counted from the last ')'.
std::string start_ticks(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return {};
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3; field <= 22; ++field) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return {};
        rest.remove_prefix(begin);
        const auto end = std::min(rest.find(' '), rest.size());
        if (field == 22) return std::string(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return {};
}

// The stat line of a process, whoever it belongs to; empty when there is no such process.
std::string proc_stat(std::string_view pid) {
    std::ifstream in("/proc/" + std::string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    return line;
}

// "HKCU\..." as reg prints it back.
std::string full_key(std::string_view key) {
    constexpr std::string_view SHORT = "HKCU\\";
    if (key.starts_with(SHORT)) return "HKEY_CURRENT_USER\\" + std::string(key.substr(SHORT.size()));
    return std::string(key);
}

} // namespace

std::string_view blank_bitmap() {
    return {BITMAP.data(), BITMAP.size()};
}

bool is_blank_wallpaper(std::string_view path) {
    if (path.size() < BLANK_IMAGE.size()) return false;
    auto tail = path.substr(path.size() - BLANK_IMAGE.size());
    return std::equal(tail.begin(), tail.end(), BLANK_IMAGE.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

std::optional<std::string> parse_reg_query(std::string_view output) {
    const std::string text = util::repair_utf8(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.find("WallPaper") == std::string_view::npos) continue;
        const auto at = line.find("REG_SZ");
        if (at == std::string_view::npos) return std::nullopt;
        const std::string_view value = util::trim_unicode(line.substr(at + 6));
        if (value.empty() || is_blank_wallpaper(value)) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::string reg_query(const fs::path& dir, std::string_view key, std::string_view name) {
    auto text = util::read_file_nofollow(dir / "registry.json");
    if (!text) return {};
    auto doc = util::json::parse_strict(*text);
    if (!doc || !doc->is_object()) return {};
    auto k = doc->find(std::string(key));
    if (k == doc->end() || !k->is_object()) return {};
    auto v = k->find(std::string(name));
    if (v == k->end()) return {};
    std::string type = "REG_SZ", data;
    if (v->is_string()) {
        data = v->get<std::string>();
    } else if (v->is_object() && v->contains("type") && (*v)["type"].is_string() && v->contains("data") &&
               (*v)["data"].is_string()) {
        type = (*v)["type"].get<std::string>();
        data = (*v)["data"].get<std::string>();
    } else {
        return {};
    }
    return "\r\n" + full_key(key) + "\r\n    " + std::string(name) + "    " + type + "    " + data +
           "\r\n\r\n";
}

void set_profile_dir(fs::path dir) {
    std::lock_guard lk(g_profile_mu);
    g_profile_dir = std::move(dir);
}

std::optional<std::string> registry_wallpaper() {
    std::optional<fs::path> dir;
    {
        std::lock_guard lk(g_profile_mu);
        dir = g_profile_dir;
    }
    if (dir)
        if (auto value = parse_reg_query(reg_query(*dir, "HKCU\\Control Panel\\Desktop", "WallPaper")))
            return value;
    return recorded_wallpaper();
}

// Both directions apply the picture under the lock, so a restore can never overtake the blank it undoes.
void session_changed_on(const Desktop& desktop, bool active) {
    if (active && !ENABLED.load(std::memory_order_relaxed)) return;
    std::lock_guard lk(SAVED.mu);
    if (!active) {
        auto saved = std::exchange(SAVED.value, std::nullopt);
        if (!saved) return;
        if (!saved->empty()) {
            desktop.set(*saved);
            return;
        }
        // Nothing known to put back means no wallpaper, never the black picture for good; but a
        // background that has replaced our blank meanwhile stays.
        auto stored = desktop.stored();
        if (stored || is_blank_wallpaper(desktop.current())) desktop.set(stored.value_or(""));
        return;
    }
    if (SAVED.value) return;
    std::string current = desktop.current();
    if (is_blank_wallpaper(current)) current = desktop.stored().value_or("");
    const auto folder = desktop.folder();
    if (!folder || !util::write_file_atomic(*folder, BLANK_IMAGE, blank_bitmap(), 0600)) return;
    SAVED.value = std::move(current);
    desktop.set((*folder / BLANK_IMAGE).string());
}

void session_changed(bool active) {
    session_changed_on(Desktop{}, active);
}

std::string this_process() {
    static const std::string self = [] {
        return std::to_string(::getpid()) + " " + start_ticks(proc_stat("self"));
    }();
    return self;
}

bool process_runs(std::string_view who) {
    const auto space = who.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == who.size()) return false;
    const std::string_view pid = who.substr(0, space);
    if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return start_ticks(proc_stat(pid)) == who.substr(space + 1);
}

void repair_blank_wallpaper(const Desktop& desktop) {
    if (!is_blank_wallpaper(desktop.current()) || desktop.blank_live()) return;
    desktop.set(desktop.stored().value_or(""));
}

} // namespace wallpaper
