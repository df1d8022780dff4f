#pragma once
// Helpers for running the application as a user does: real processes, each with the files of a PC of
// its own, talking through our rendezvous server on loopback. Used by the end-to-end test and the
// end-to-end latency benchmark.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "support/rendezvous.hpp"
#include "support/x11.hpp"

struct _XDisplay;
typedef struct _XDisplay Display;

namespace e2e {

namespace fs = std::filesystem;

// A child process whose stdout and stderr go to `log`. Ended with SIGTERM, then SIGKILL after a bounded
// wait, so none outlives its owner. Once it has ended, a sanitizer report in its log fails the test,
// whatever its exit status: a report cut short by the exit leaves the status at 0.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log);
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0 || status_.has_value(); }
    pid_t pid() const { return pid_; }
    bool running();
    // Waits at most `timeout` for the process to end by itself: its exit code (128 + the signal when a
    // signal ended it), or nullopt while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void stop();
    // How it ended, for a report: "exit status 1", "signal SIGSEGV (Segmentation fault)" (with "after
    // SIGTERM and SIGKILL" when stop() had to kill it), or "still running".
    std::string how_ended();

private:
    void ended(int wait_status);

    pid_t pid_ = -1;
    std::optional<int> status_;
    int wait_status_ = 0;
    bool killed_ = false;
    fs::path log_;
};

// The first lines of a sanitizer's report in `text`, or empty when there is none.
std::string sanitizer_report(std::string_view text);

std::string read_all(const fs::path& p);

// The clipboard text of an X screen as another program there reads it (through `out`); empty when
// there is none.
std::string read_clipboard(const std::string& display, const fs::path& out);

// A scratch folder for one test below /tmp, removed at its end unless the test failed or QLM_E2E_KEEP is
// set (then it is named on stderr and kept).
class ScratchRoot {
public:
    explicit ScratchRoot(const std::string& prefix);
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

    const fs::path& path() const { return root_; }
    // Every *.log in it, each headed by its name and cut to `limit` characters.
    std::string logs(std::size_t limit = 20000) const;

private:
    fs::path root_;
};

// Polls `file` until it holds `needle` (`times` times over); false after `timeout`, or at once when
// `proc` has ended.
bool wait_for_text(const fs::path& file, std::string_view needle, std::chrono::milliseconds timeout,
                   Process* proc = nullptr, std::size_t times = 1);

// A simulated PC below `root`: its own data, settings, home and temporary folders, the rendezvous
// server's endpoints, host candidates on loopback only, and the X screen `display`.
// Makes a program started with `env` report its heap in use to `file` every 100 ms (its resident size
// also counts what its allocator keeps after a free, which follows the timing of a run).
void add_heap_probe(std::map<std::string, std::string>& env, const fs::path& file);
// The last report in `file`, in kB; nothing before the first.
std::optional<long> heap_kb(const fs::path& file);

std::map<std::string, std::string> pc_env(const fs::path& root, const testsupport::Rendezvous& server,
                                          const std::string& display);

// The ID a host prints in its banner, once the host is online with it: the banner comes before the
// signalling connection, and a request sent in between is refused as offline, so this waits for the
// host's own line that the server has welcomed it. Empty when that did not come within `timeout` or
// the host ended.
std::string wait_for_id(const fs::path& host_log, Process& host, std::chrono::milliseconds timeout);
// The ID of the line a program logs once the server has welcomed it ("online as N"), for a desktop GUI,
// which prints no banner. Empty when none came within `timeout` or `program` (when given) ended.
std::string wait_for_online(const fs::path& log, Process* program, std::chrono::milliseconds timeout);

// When the first line of `log` that holds `needle` was logged, by the time stamp it starts with
// ("2026-01-31T12:34:56.789012Z"); nothing without such a line.
std::optional<std::chrono::system_clock::time_point> logged_at(const fs::path& log, std::string_view needle);

// A device ID as windows show it: digits in groups of three from the right ("123 456 789").
std::string grouped(const std::string& id);

// The top-level window whose title is `title` in UTF-8 (_NET_WM_NAME, else WM_NAME), or 0.
unsigned long find_window(Display* d, std::string_view title);

// Where a window is on the screen (its top-left corner in root coordinates), its size, and whether
// it shows; nothing when it is gone.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};
std::optional<Geometry> geometry(Display* d, unsigned long w);

using testx::request_close;

} // namespace e2e
