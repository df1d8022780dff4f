#pragma once
// A files channel in memory: records what is sent, reports a buffered amount the test sets, and can
// refuse sends after a count.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/files.hpp"

namespace qlm_test {

class MemChannel : public rtc::FileChannel {
public:
    Result<> send(std::string_view bytes) override {
        std::lock_guard lk(mu);
        if (fail_after >= 0 && static_cast<int>(sent.size()) >= fail_after) return util::fail("channel closed");
        sent.emplace_back(bytes);
        if (on_send) on_send(sent.back());
        return {};
    }
    std::uint64_t buffered_amount() override { return buffered.load(); }
    void on_drained(std::uint64_t, std::function<void()> fn) override {
        std::lock_guard lk(mu);
        drained = std::move(fn);
    }
    std::vector<std::string> messages() {
        std::lock_guard lk(mu);
        return sent;
    }
    std::mutex mu;
    std::vector<std::string> sent;
    std::function<void(const std::string&)> on_send;
    std::function<void()> drained;
    std::atomic<std::uint64_t> buffered{0};
    int fail_after = -1;
};

} // namespace qlm_test
