#pragma once
// The one error value of the system: a message plus the chain of causes below it.

#include <expected>
#include <fmt/format.h>
#include <string>
#include <utility>
#include <vector>

namespace util {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    // Causes from the nearest to the root one.
    const std::vector<std::string>& causes() const { return causes_; }

    // Wraps this error in a higher-level message; the old message becomes the first cause.
    Error context(std::string outer) const& {
        Error e = *this;
        return std::move(e).context(std::move(outer));
    }
    Error context(std::string outer) && {
        causes_.insert(causes_.begin(), std::move(message_));
        message_ = std::move(outer);
        return std::move(*this);
    }

    // "msg: cause: root" on one line, for log events.
    std::string chain() const {
        std::string out = message_;
        for (const auto& c : causes_) {
            out += ": ";
            out += c;
        }
        return out;
    }

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// The "Error: ..." report that main prints for a failed mode, ending with a line feed.
std::string report(const Error& e);

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

} // namespace util

template <class T = void> using Result = std::expected<T, util::Error>;

namespace util {
// Adds context to a failed result, passes a good one through.
template <class T> Result<T> with_context(Result<T>&& r, std::string outer) {
    if (!r) return std::unexpected(std::move(r.error()).context(std::move(outer)));
    return std::move(r);
}
} // namespace util
