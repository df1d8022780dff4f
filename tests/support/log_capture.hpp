#pragma once
// Collects the events of one log target for a test.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "util/log.hpp"

namespace qlm_test {

namespace detail {

// Hands each event on to the captures open at the moment. Installed on a logger once and never
// removed: a detached worker may still be logging while a capture ends, and spdlog does not guard a
// logger's list of sinks against changes while it logs.
class CaptureFanOut final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void add(std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> s) {
        std::lock_guard lk(mutex_);
        to_.push_back(std::move(s));
    }
    void remove(const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& s) {
        std::lock_guard lk(mutex_);
        to_.erase(std::remove(to_.begin(), to_.end(), s), to_.end());
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        for (auto& s : to_)
            s->log(msg);
    }
    void flush_() override {}

private:
    std::vector<std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>> to_;
};

inline std::shared_ptr<CaptureFanOut> fan_out_of(const std::shared_ptr<spdlog::logger>& logger) {
    static std::mutex mu;
    static std::map<spdlog::logger*, std::shared_ptr<CaptureFanOut>> installed;
    std::lock_guard lk(mu);
    auto& f = installed[logger.get()];
    if (!f) {
        f = std::make_shared<CaptureFanOut>();
        logger->sinks().push_back(f);
    }
    return f;
}

} // namespace detail

class LogCapture {
public:
    explicit LogCapture(const std::string& target)
        : logger_(util::logger(target)), fan_out_(detail::fan_out_of(logger_)),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
        sink_->set_pattern("%l %v");
        fan_out_->add(sink_);
        old_level_ = logger_->level();
        logger_->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        fan_out_->remove(sink_);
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
    std::shared_ptr<detail::CaptureFanOut> fan_out_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

} // namespace qlm_test
