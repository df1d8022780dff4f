#pragma once
// A text clipboard in memory that counts its reads and records its writes.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/clipboard.hpp"

namespace qlm_test {

class MemClipboard : public clipboard::TextClipboard {
public:
    Result<std::string> read_text() override {
        std::lock_guard lk(mu);
        ++reads;
        if (!text) return util::fail("no text on the clipboard");
        return *text;
    }
    Result<> write_text(std::string_view t) override {
        std::lock_guard lk(mu);
        writes.emplace_back(t);
        text = std::string(t);
        return {};
    }
    void copy(std::optional<std::string> t) {
        std::lock_guard lk(mu);
        text = std::move(t);
    }
    std::optional<std::string> now() {
        std::lock_guard lk(mu);
        return text;
    }
    std::mutex mu;
    std::optional<std::string> text;
    std::vector<std::string> writes;
    int reads = 0;
};

} // namespace qlm_test
