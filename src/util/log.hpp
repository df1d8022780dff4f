#pragma once
// Logging targets: one spdlog logger per module target ("quillmaren::rtc"), all feeding the one
// process-wide pipeline; the filter decides each target's level.
//
// Event line: "2025-03-04T05:06:07.123456Z  INFO quillmaren::rtc: message", UTC, level right-aligned in
// five columns, written to standard error (coloured unless NO_COLOR is non-empty) and to the log file
// (never coloured), one write call per event and output.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace util {

// The logger of a target; created on first use with the level the filter gives that target. Loggers
// handed out before the pipeline is set up keep working and follow it.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Comma-separated directives: "target=level" (the longest target that prefixes an event's target
// wins), a bare level for every other target, or a bare target meaning all its levels. Levels: trace,
// debug, info, warn, error, off (any case).
class LogFilter {
public:
    static constexpr std::string_view DEFAULT = "warn,quillmaren=info";

    // nullopt when the text is not a list of directives (blank text included).
    static std::optional<LogFilter> parse(std::string_view spec);
    static LogFilter default_filter();

    spdlog::level::level_enum level_for(std::string_view target) const;
    bool enabled(std::string_view target, spdlog::level::level_enum level) const {
        return level >= level_for(target) && level_for(target) != spdlog::level::off;
    }

private:
    spdlog::level::level_enum fallback_ = spdlog::level::off;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> directives_; // longest target first
};

// Sets up the pipeline once (later calls do nothing): the filter from QLM_LOG (default when unset or
// unparsable), standard error, and `log_file` opened as by open_log_file when given and possible.
void init_logging(const std::optional<std::filesystem::path>& log_file);

// Creates or truncates the file for appending, never through a symlink, and only a regular file of
// our own with no other name, which is made private; -1 when it cannot, with the reason in `why`.
// O_APPEND keeps every write at the current end, so a second process's truncation leaves no hole.
int open_log_file(const std::filesystem::path& path, std::string* why = nullptr);

// One output with the event-line format, for the pipeline and for tests. Does not own `fd`.
std::shared_ptr<spdlog::sinks::sink> make_line_sink(int fd, bool color);

// Writes all of `text` to `fd` (standard output or error); a reader that has gone costs the text,
// never the process (no death by SIGPIPE).
void write_stream(int fd, std::string_view text);

// For C libraries that log through their own text interface (GLib, GStreamer): map their domain to a
// target such as "glib::<domain>" or "gstreamer::<category>", ask first (cheap), then hand the text over.
bool log_enabled(std::string_view target, spdlog::level::level_enum level);
void log_text(std::string_view target, spdlog::level::level_enum level, std::string_view text);

} // namespace util
