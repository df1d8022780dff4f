#include "util/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace util {

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>& registry() {
    static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> r;
    return r;
}

// Default filter "warn,quillmaren=info" until the pipeline is set up.
spdlog::level::level_enum default_level(std::string_view target) {
    if (target == "quillmaren" || target.starts_with("quillmaren::")) return spdlog::level::info;
    return spdlog::level::warn;
}

} // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::lock_guard lk(registry_mutex());
    auto& r = registry();
    if (auto it = r.find(target); it != r.end()) return it->second;
    static auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto l = std::make_shared<spdlog::logger>(std::string(target), sink);
    l->set_level(default_level(target));
    r.emplace(std::string(target), l);
    return l;
}

} // namespace util
