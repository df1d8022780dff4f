#include "support/e2e.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/orphans.hpp"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const fs::path& log)
    : log_(log) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env)
        merged[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : merged)
        envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envs)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy)
        args.push_back(s.data());
    args.push_back(nullptr);
    testsupport::kill_children_when_dying();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

bool Process::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended(status);
    return false;
}

void Process::ended(int wait_status) {
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    wait_status_ = wait_status;
    status_ = status;
    pid_ = -1;
    if (auto report = sanitizer_report(read_all(log_)); !report.empty())
        ADD_FAILURE() << "sanitizer report in " << log_.string() << " (exit status " << status << "):\n"
                      << report;
}

std::string sanitizer_report(std::string_view text) {
    for (std::string_view marker :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
        auto at = text.find(marker);
        if (at == std::string_view::npos) continue;
        auto start = text.rfind('\n', at);
        start = start == std::string_view::npos ? 0 : start + 1;
        return std::string(text.substr(start, 2000));
    }
    return {};
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    for (auto end = Clock::now() + timeout; running() && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    if (running()) return std::nullopt;
    return status_;
}

void Process::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(10s)) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    killed_ = true;
    ended(status);
}

std::string Process::how_ended() {
    if (running()) return "still running";
    if (!status_) return "never started";
    if (WIFEXITED(wait_status_)) return "exit status " + std::to_string(WEXITSTATUS(wait_status_));
    const int sig = WTERMSIG(wait_status_);
    const char* abbrev = sigabbrev_np(sig);
    const char* descr = sigdescr_np(sig);
    std::string text = "signal " + (abbrev ? "SIG" + std::string(abbrev) : std::to_string(sig)) + " (" +
                       (descr ? descr : "unknown") + ")";
    if (WCOREDUMP(wait_status_)) text += ", core dumped";
    if (killed_) text += " after SIGTERM and SIGKILL";
    return text;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string read_clipboard(const std::string& display, const fs::path& out) {
    const std::string cmd = "DISPLAY=" + display +
                            " timeout 20 xclip -selection clipboard -o -t UTF8_STRING > '" + out.string() +
                            "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_all(out);
}

void add_heap_probe(std::map<std::string, std::string>& env, const fs::path& file) {
    env["LD_PRELOAD"] = QLM_HEAP_PROBE;
    env["QLM_HEAP_PROBE"] = file.string();
    // The probe loads ahead of the sanitizer's runtime, which would refuse that.
    auto& asan = env["ASAN_OPTIONS"];
    if (asan.empty()) asan = "detect_leaks=0";
    asan += ":verify_asan_link_order=0";
}

std::optional<long> heap_kb(const fs::path& file) {
    std::ifstream in(file);
    long bytes = 0;
    if (!(in >> bytes)) return std::nullopt;
    return bytes / 1024;
}

ScratchRoot::ScratchRoot(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data())) root_ = tmpl;
    EXPECT_FALSE(root_.empty()) << "no scratch folder";
}

ScratchRoot::~ScratchRoot() {
    if (root_.empty()) return;
    std::error_code ec;
    if (::testing::Test::HasFailure() || std::getenv("QLM_E2E_KEEP"))
        std::cerr << "scratch kept at " << root_ << "\n";
    else
        fs::remove_all(root_, ec);
}

std::string ScratchRoot::logs(std::size_t limit) const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec))
        if (e.path().extension() == ".log")
            all += "\n--- " + e.path().filename().string() + ":\n" + read_all(e.path()).substr(0, limit);
    return all;
}

bool wait_for_text(const fs::path& file, std::string_view needle, std::chrono::milliseconds timeout,
                   Process* proc, std::size_t times) {
    auto count = [&] {
        const std::string text = read_all(file);
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos && n < times;
             at = text.find(needle, at + 1))
            ++n;
        return n;
    };
    for (auto end = Clock::now() + timeout;;) {
        if (count() >= times) return true;
        if (Clock::now() >= end || (proc && !proc->running())) return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::map<std::string, std::string> pc_env(const fs::path& root, const testsupport::Rendezvous& server,
                                          const std::string& display) {
    std::map<std::string, std::string> env;
    for (const char* dir : {"ProgramData", "APPDATA", "HOME", "TMPDIR"}) {
        fs::create_directories(root / dir);
        env[dir] = (root / dir).string();
    }
    env["QLM_API_BASE"] = server.api_base();
    env["QLM_WS_URL"] = server.ws_url();
    env["QLM_ICE_ADDRESSES"] = "127.0.0.1";
    env["DISPLAY"] = display;
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    return env;
}

std::string wait_for_id(const fs::path& host_log, Process& host, std::chrono::milliseconds timeout) {
    for (auto end = Clock::now() + timeout; Clock::now() < end && host.running();) {
        std::string out = read_all(host_log);
        auto at = out.find("your ID: ");
        if (at != std::string::npos) {
            auto digits = out.substr(at + 9);
            auto len = digits.find_first_not_of("0123456789");
            // Only a whole line: the number may still be on its way.
            if (len != std::string::npos && len > 0) {
                std::string id = digits.substr(0, len);
                if (out.find("online as " + id + "\n") != std::string::npos) return id;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

std::string wait_for_online(const fs::path& log, Process* program, std::chrono::milliseconds timeout) {
    constexpr std::string_view ONLINE = "online as ";
    for (auto end = Clock::now() + timeout; Clock::now() < end && (!program || program->running());) {
        const std::string text = read_all(log);
        if (const auto at = text.find(ONLINE); at != std::string::npos) {
            const auto from = at + ONLINE.size();
            const auto len = text.find_first_not_of("0123456789", from);
            // Only a whole number: the rest may still be on its way.
            if (len != std::string::npos && len > from) return text.substr(from, len - from);
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

std::optional<std::chrono::system_clock::time_point> logged_at(const fs::path& log, std::string_view needle) {
    const std::string text = read_all(log);
    const auto at = text.find(needle);
    if (at == std::string::npos) return std::nullopt;
    const auto start = text.rfind('\n', at);
    const std::string line = text.substr(start == std::string::npos ? 0 : start + 1, at);
    std::tm tm{};
    long micros = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

std::string grouped(const std::string& id) {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i != 0 && (id.size() - i) % 3 == 0) out.push_back(' ');
        out.push_back(id[i]);
    }
    return out;
}

namespace {

std::string utf8_title(Display* d, Window w) {
    Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
        if (type == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    // SDL may set only WM_NAME, with the UTF-8 bytes as they are.
    char* name = nullptr;
    if (title.empty() && XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// A window manager puts each top-level window into a frame of its own, so the search goes down a few
// levels.
Window find_below(Display* d, Window parent, std::string_view title, int depth) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, parent, &root, &up, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i)
        if (utf8_title(d, children[i]) == title) found = children[i];
    for (unsigned i = 0; i < n && !found && depth > 1; ++i)
        found = find_below(d, children[i], title, depth - 1);
    if (children) XFree(children);
    return found;
}

} // namespace

unsigned long find_window(Display* d, std::string_view title) {
    return find_below(d, DefaultRootWindow(d), title, 3);
}

std::optional<Geometry> geometry(Display* d, unsigned long w) {
    XWindowAttributes a{};
    if (!w || !XGetWindowAttributes(d, w, &a)) return std::nullopt;
    Window child = 0;
    Geometry g;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    g.viewable = a.map_state == IsViewable;
    return g;
}

} // namespace e2e
