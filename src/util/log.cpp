#include "util/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include "util/fs.hpp"
#include "util/log_signals.hpp"

namespace util {

namespace lv = spdlog::level;

namespace {

std::string_view level_text(lv::level_enum l) {
    switch (l) {
    case lv::trace:
        return "TRACE";
    case lv::debug:
        return "DEBUG";
    case lv::info:
        return " INFO";
    case lv::warn:
        return " WARN";
    default:
        return "ERROR";
    }
}

std::string_view level_colour(lv::level_enum l) {
    switch (l) {
    case lv::trace:
        return "\x1b[35m";
    case lv::debug:
        return "\x1b[34m";
    case lv::info:
        return "\x1b[32m";
    case lv::warn:
        return "\x1b[33m";
    default:
        return "\x1b[31m";
    }
}

class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        auto t = level_text(msg.level);
        dest.append(t.data(), t.data() + t.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    spdlog::pattern_formatter::custom_flags flags;
    flags['*'] = std::make_unique<LevelFlag>();
    return std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v", spdlog::pattern_time_type::utc, "\n", std::move(flags));
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the event is lost for this output
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

bool may_raise_sigpipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// A pipe whose reader has gone must cost the event, not the process: SIGPIPE is held back for this
// thread during the write, and one the write raised is taken off again.
void write_guarded(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    write_all(fd, data, size);
    if (!already_pending) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// One output. The line is built completely first, so it leaves in one write call.
class LineSink final : public spdlog::sinks::sink {
public:
    LineSink(int fd, bool color)
        : fd_(fd), color_(color), guard_(may_raise_sigpipe(fd)), formatter_(make_formatter()) {}

    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lk(mu_);
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        if (!color_ || msg.color_range_end <= msg.color_range_start) {
            out(buf.data(), buf.size());
            return;
        }
        static constexpr std::string_view RESET = "\x1b[0m";
        auto colour = level_colour(msg.level);
        std::string line;
        line.reserve(buf.size() + colour.size() + RESET.size());
        line.append(buf.data(), msg.color_range_start);
        line.append(colour);
        line.append(buf.data() + msg.color_range_start, msg.color_range_end - msg.color_range_start);
        line.append(RESET);
        line.append(buf.data() + msg.color_range_end, buf.size() - msg.color_range_end);
        out(line.data(), line.size());
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    void out(const char* data, std::size_t size) {
        if (guard_)
            write_guarded(fd_, data, size);
        else
            write_all(fd_, data, size);
    }

    std::mutex mu_;
    int fd_;
    bool color_;
    bool guard_;
    std::unique_ptr<spdlog::formatter> formatter_;
};

// What every logger writes into; the outputs are fixed once at set-up.
class PipelineSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        std::shared_ptr<spdlog::sinks::sink> err, file;
        {
            std::lock_guard lk(mu_);
            err = stderr_;
            file = file_;
        }
        if (err) err->log(msg);
        if (file) file->log(msg);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void set_outputs(std::shared_ptr<spdlog::sinks::sink> err, std::shared_ptr<spdlog::sinks::sink> file) {
        std::lock_guard lk(mu_);
        stderr_ = std::move(err);
        file_ = std::move(file);
    }

private:
    std::mutex mu_;
    std::shared_ptr<spdlog::sinks::sink> stderr_;
    std::shared_ptr<spdlog::sinks::sink> file_;
};

bool colour_wanted() {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0';
}

struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    LogFilter filter = LogFilter::default_filter();
    std::shared_ptr<PipelineSink> sink = [] {
        auto s = std::make_shared<PipelineSink>();
        s->set_outputs(make_line_sink(STDERR_FILENO, colour_wanted()), nullptr);
        return s;
    }();
    bool initialised = false;
};

std::atomic<int> LOG_FILE_FD{-1};
std::atomic<bool> STDERR_COLOURED{false};

Registry& registry() {
    static Registry* r = new Registry; // never destroyed: threads may log while the process exits
    return *r;
}

std::optional<lv::level_enum> parse_level(std::string_view s) {
    std::string low(s);
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    if (low == "trace") return lv::trace;
    if (low == "debug") return lv::debug;
    if (low == "info") return lv::info;
    if (low == "warn") return lv::warn;
    if (low == "error") return lv::err;
    if (low == "off") return lv::off;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.' || c == '/';
    });
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view spec) {
    LogFilter f;
    bool any = false;
    while (true) {
        auto comma = spec.find(',');
        auto part = trim_blanks(spec.substr(0, comma));
        if (!part.empty()) {
            any = true;
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (auto l = parse_level(part)) {
                    f.fallback_ = *l;
                } else if (valid_target(part)) {
                    f.directives_.emplace_back(std::string(part), lv::trace);
                } else {
                    return std::nullopt;
                }
            } else {
                auto target = trim_blanks(part.substr(0, eq));
                auto level = parse_level(trim_blanks(part.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                f.directives_.emplace_back(std::string(target), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // A later directive for the same target replaces an earlier one; longest target first for matching.
    std::vector<std::pair<std::string, lv::level_enum>> unique;
    for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it)
        if (std::none_of(unique.begin(), unique.end(), [&](const auto& d) { return d.first == it->first; }))
            unique.push_back(*it);
    std::stable_sort(unique.begin(), unique.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    f.directives_ = std::move(unique);
    return f;
}

LogFilter LogFilter::default_filter() {
    return *parse(DEFAULT);
}

lv::level_enum LogFilter::level_for(std::string_view target) const {
    for (const auto& [prefix, level] : directives_)
        if (target.starts_with(prefix)) return level;
    return fallback_;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    l->set_level(r.filter.level_for(target));
    r.loggers.emplace(std::string(target), l);
    return l;
}

int open_log_file(const std::filesystem::path& path, std::string* why) {
    auto refuse = [&](int fd, std::string reason) {
        if (fd >= 0) ::close(fd);
        if (why) *why = std::move(reason);
        return -1;
    };
    // Not truncated at the open: a file that turns out not to be ours is left as it was. O_NONBLOCK
    // keeps a planted FIFO from holding the start.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return refuse(-1, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(fd, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(fd, "it is not a regular file");
    // A file someone else put in a shared folder would hand them every line.
    if (st.st_uid != ::geteuid()) return refuse(fd, fmt::format("it belongs to user {}", st.st_uid));
    if (st.st_nlink != 1) return refuse(fd, "it has other names (hard links)");
    if (!make_private(fd) || ::ftruncate(fd, 0) != 0) return refuse(fd, std::strerror(errno));
    return fd;
}

int log_file_descriptor() {
    return LOG_FILE_FD.load(std::memory_order_relaxed);
}

bool log_colours_stderr() {
    return STDERR_COLOURED.load(std::memory_order_relaxed);
}

std::shared_ptr<spdlog::sinks::sink> make_line_sink(int fd, bool color) {
    return std::make_shared<LineSink>(fd, color);
}

void init_logging(const std::optional<std::filesystem::path>& log_file) {
    auto& r = registry();
    std::unique_lock lk(r.mu);
    if (r.initialised) return;
    r.initialised = true;

    const char* spec = std::getenv("QLM_LOG");
    r.filter =
        spec ? LogFilter::parse(spec).value_or(LogFilter::default_filter()) : LogFilter::default_filter();
    for (auto& [target, l] : r.loggers)
        l->set_level(r.filter.level_for(target));

    std::shared_ptr<spdlog::sinks::sink> file;
    std::string why;
    if (log_file) {
        int fd = open_log_file(*log_file, &why);
        if (fd >= 0) file = make_line_sink(fd, false); // stays open for the life of the process
        if (fd >= 0) LOG_FILE_FD.store(fd);
    }
    const bool refused = log_file && !file;
    STDERR_COLOURED.store(colour_wanted());
    r.sink->set_outputs(make_line_sink(STDERR_FILENO, STDERR_COLOURED.load()), std::move(file));
    lk.unlock();
    if (refused)
        logger("quillmaren")
            ->warn("the log file {} is not used ({}): this run logs to standard error only",
                   log_file->string(), why);
}

void write_stream(int fd, std::string_view text) {
    if (may_raise_sigpipe(fd))
        write_guarded(fd, text.data(), text.size());
    else
        write_all(fd, text.data(), text.size());
}

bool log_enabled(std::string_view target, lv::level_enum level) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    return r.filter.enabled(target, level);
}

void log_text(std::string_view target, lv::level_enum level, std::string_view text) {
    if (!log_enabled(target, level)) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    logger(target)->log(level, "{}", text);
}

} // namespace util
