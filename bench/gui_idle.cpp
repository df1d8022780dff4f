// What the desktop GUI costs while nothing happens: starts `quillmaren` (no subcommand) with no sessions
// and no tray on the current X display, lets it put its window on screen and settle, then reads its CPU time
// from /proc over a window of seconds and prints it as a share of one core. Then the same with a remote
// window that waits for the other side to accept (the demo session of QLM_GUI_DEMO_SESSION, never answered).
// The backend points at a closed loopback port, so it only retries quietly. Ends by itself.
//
//   scripts/run-in-env build-rel/bench_gui_idle [seconds]

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fields of /proc/<pid>/stat after the name, from the state on; empty once the process is gone.
std::string stat_fields(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? std::string() : text.substr(close + 2);
}

// utime + stime of a process, in clock ticks.
long long cpu_ticks(pid_t pid) {
    const std::string fields = stat_fields(pid);
    if (fields.empty()) return -1;
    std::istringstream rest(fields);
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

// Whether the process runs still (a zombie has ended).
bool running(pid_t pid) {
    const std::string fields = stat_fields(pid);
    return !fields.empty() && fields[0] != 'Z';
}

// Whether the log at `path` holds `text` yet.
bool logged(const fs::path& path, const std::string& text) {
    std::ifstream f(path);
    const std::string all((std::istreambuf_iterator<char>(f)), {});
    return all.find(text) != std::string::npos;
}

// The GUI's share of one core over `seconds`, started with `extra` set in its environment, once the
// window of `shown` ("main", "remote-") has been put on screen; negative when it could not be measured.
double measure(int seconds, const char* extra, const char* shown, const fs::path& log) {
    const std::string exe = std::string(QLM_BINARY_DIR) + "/quillmaren";
    char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
    if (extra) setenv(extra, "1", 1);
    posix_spawn_file_actions_t out;
    posix_spawn_file_actions_init(&out);
    posix_spawn_file_actions_addopen(&out, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &out, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&out);
    if (extra) unsetenv(extra);
    if (spawned != 0) {
        std::fprintf(stderr, "gui_idle: cannot start %s\n", exe.c_str());
        return -1;
    }
    // On a busy machine the start-up (fonts, the first frame of each window) can take longer than
    // any fixed pause, and measured with the rest it counted several times what the window costs.
    const std::string first = std::string("presented ") + shown;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!logged(log, first) && std::chrono::steady_clock::now() < until && running(pid))
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(4s); // what the first frames leave to do
    const long long t0 = cpu_ticks(pid);
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long t1 = cpu_ticks(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (t0 < 0 || t1 < 0) {
        std::fprintf(stderr, "gui_idle: the GUI ended early\n");
        return -1;
    }
    const double cpu = double(t1 - t0) / double(sysconf(_SC_CLK_TCK));
    return 100.0 * cpu / wall;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "gui_idle: no DISPLAY (run it through scripts/run-in-env)\n");
        return 1;
    }
    const fs::path scratch = fs::temp_directory_path() / ("qlm-gui-idle-" + std::to_string(getpid()));
    for (const char* d : {"pd", "ad", "home"})
        fs::create_directories(scratch / d);
    setenv("ProgramData", (scratch / "pd").c_str(), 1);
    setenv("APPDATA", (scratch / "ad").c_str(), 1);
    setenv("HOME", (scratch / "home").c_str(), 1);
    setenv("QLM_NO_UPDATE_CHECK", "1", 1);
    setenv("QLM_API_BASE", "http://127.0.0.1:9", 1);
    setenv("QLM_WS_URL", "ws://127.0.0.1:9/ws", 1);
    setenv("QLM_LOG", "info,quillmaren::gui::present=debug", 1); // tells when a window is on screen
    unsetenv("DBUS_SESSION_BUS_ADDRESS"); // no tray host, so no tray and its 250 ms repaint

    const fs::path log = scratch / "gui.log";
    const double idle = measure(seconds, nullptr, "main", log);
    const double waiting = idle < 0 ? -1 : measure(seconds, "QLM_GUI_DEMO_SESSION", "remote-", log);
    fs::remove_all(scratch);
    if (idle < 0 || waiting < 0) return 1;
    std::printf("idle desktop GUI over %d s: %.2f %% of one core\n", seconds, idle);
    std::printf("desktop GUI waiting for a request's answer over %d s: %.2f %% of one core\n", seconds,
                waiting);
    return 0;
}
