#pragma once
// Collects the events of one log target for a test.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "util/log.hpp"

namespace qlm_test {

class LogCapture {
public:
    explicit LogCapture(const std::string& target)
        : logger_(util::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
        old_level_ = logger_->level();
        logger_->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& s = logger_->sinks();
        s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
        logger_->set_level(old_level_);
    }
    // "warning text" lines as "<level> <text>", e.g. "warning host verification failed: ...".
    std::vector<std::string> lines() { return sink_->last_formatted(); }
    bool has(const std::string& line) {
        for (auto l : lines()) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l == line) return true;
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

} // namespace qlm_test
