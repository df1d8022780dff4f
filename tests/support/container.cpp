#include "support/container.hpp"
#include "support/scratch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Both the run's cgroups and its scratch folder are named PREFIX<pid>...
constexpr std::string_view CGROUP_PREFIX = "qlm-ct-";
constexpr std::string_view KEPT = "kept";
constexpr long CGROUP2_MAGIC = 0x63677270;
constexpr std::chrono::seconds RUN_LIMIT{60};
constexpr std::chrono::seconds BOOT_LIMIT{90};
constexpr std::chrono::seconds HALT_LIMIT{40};
// The client side outlives the unit's own bound by this much before it is given up.
constexpr std::chrono::seconds CLIENT_GRACE{15};

// The folders whose cgroups this fixture makes: the unified tree alone, or the named systemd tree and
// the unified one beside it on a hybrid machine.
std::vector<fs::path> hierarchies() {
    struct statfs st {};
    if (::statfs("/sys/fs/cgroup", &st) == 0 && st.f_type == CGROUP2_MAGIC) return {"/sys/fs/cgroup"};
    std::vector<fs::path> out;
    for (const char* h : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"})
        if (::statfs(h, &st) == 0) out.emplace_back(h);
    return out;
}

bool executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

// An ended process its parent has not reaped yet: still listed, but nothing left to kill.
bool zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // A process that is reaped while its file is read fails the read, which the buffer throws for.
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return true; // gone: nothing left to kill either
    }
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

std::vector<pid_t> procs_below(const fs::path& dir) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() != "cgroup.procs") continue;
        std::ifstream in(it->path());
        for (pid_t p; in >> p;)
            if (!zombie(p)) out.push_back(p);
    }
    return out;
}

// Ends every process below `dir` in each hierarchy and removes the folders, leaves first.
void remove_cgroup(const std::string& name) {
    const auto trees = hierarchies();
    for (const auto& h : trees) {
        const fs::path kill = h / name / "cgroup.kill";
        if (!fs::exists(kill)) continue;
        if (std::ofstream k(kill); k) k << "1";
    }
    for (auto end = Clock::now() + 10s; Clock::now() < end;) {
        bool any = false;
        for (const auto& h : trees)
            for (pid_t p : procs_below(h / name)) {
                ::kill(p, SIGKILL);
                any = true;
            }
        if (!any) break;
        std::this_thread::sleep_for(50ms);
    }
    for (const auto& h : trees) {
        for (auto end = Clock::now() + 10s; Clock::now() < end;) {
            std::vector<fs::path> dirs;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(h / name, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_directory()) dirs.push_back(it->path());
            std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
                return a.string().size() > b.string().size();
            });
            for (const auto& d : dirs)
                ::rmdir(d.c_str());
            ::rmdir((h / name).c_str());
            if (!fs::exists(h / name)) break;
            // A cgroup whose last process is still exiting cannot be removed yet.
            std::this_thread::sleep_for(50ms);
        }
    }
}

bool gone(pid_t owner) {
    return owner > 0 && ::kill(owner, 0) != 0 && errno != EPERM;
}

// What a run that was killed before its destructor left: cgroups and scratch folders named after a
// process that is gone. A folder kept for a failed test is marked and stays.
void sweep() {
    for (const auto& h : hierarchies()) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(h, ec)) {
            const std::string name = e.path().filename().string();
            if (!name.starts_with(CGROUP_PREFIX) || !e.is_directory()) continue;
            if (gone(std::atoi(name.c_str() + CGROUP_PREFIX.size()))) remove_cgroup(name);
        }
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/tmp", ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(CGROUP_PREFIX) || !e.is_directory() || fs::exists(e.path() / KEPT)) continue;
        if (gone(std::atoi(name.c_str() + CGROUP_PREFIX.size()))) fs::remove_all(e.path(), ec);
    }
}

struct ProcInfo {
    pid_t ppid = 0;
    std::string name;
    std::string nspid;
};

std::optional<ProcInfo> proc_info(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return std::nullopt;
    ProcInfo info;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Name:")) info.name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.starts_with("PPid:")) info.ppid = std::atoi(line.c_str() + 5);
        if (line.starts_with("NSpid:")) info.nspid = line.substr(6);
    }
    return info;
}

// The container's PID 1 below `root`: a process named systemd that is 1 in a PID namespace of its own.
pid_t find_pid1(pid_t root) {
    std::map<pid_t, ProcInfo> all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const pid_t p = std::atoi(e.path().filename().c_str());
        if (p <= 0) continue;
        if (auto info = proc_info(p)) all[p] = std::move(*info);
    }
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& [p, info] : all) {
            if (info.ppid != parent) continue;
            std::istringstream ids(info.nspid);
            std::vector<std::string> words;
            for (std::string w; ids >> w;)
                words.push_back(w);
            if (info.name == "systemd" && words.size() >= 2 && words.back() == "1") return p;
            frontier.push_back(p);
        }
    }
    return -1;
}

// Runs `argv` on the host with a plain environment, capturing both outputs; killed at `limit`.
RunResult capture(std::vector<std::string> argv, std::chrono::seconds limit) {
    RunResult r;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    std::vector<std::string> env_words{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                       "SYSTEMD_COLORS=0"};
    auto args = qlm_test::c_strings(argv);
    auto envp = qlm_test::c_strings(env_words);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return r;
    }
    const auto end = Clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    bool killed = false;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(std::min<long>(left, 1000))) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!killed && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// systemd expands $NAME in a command line it starts, so a literal dollar is doubled.
std::string unexpanded(const std::string& word) {
    std::string out;
    for (char c : word) {
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

std::string tail(const std::string& text, std::size_t limit) {
    return text.size() <= limit ? text : "...\n" + text.substr(text.size() - limit);
}

std::string display_number(const std::string& display) {
    auto n = display.substr(display.rfind(':') + 1);
    return n.substr(0, n.find('.'));
}

} // namespace

std::map<std::string, std::string> SeatSession::x_env() const {
    return {{"DISPLAY", display}, {"XAUTHORITY", xauthority}};
}

std::optional<std::string> Container::missing() {
    if (::geteuid() != 0) return "a container needs root";
    if (!executable("/usr/bin/systemd-nspawn"))
        return "systemd-nspawn is missing (Debian: systemd-container)";
    std::ifstream fss("/proc/filesystems");
    std::string all((std::istreambuf_iterator<char>(fss)), std::istreambuf_iterator<char>());
    if (all.find("\toverlay\n") == std::string::npos) return "overlayfs is missing";
    return std::nullopt;
}

Container::Container(ContainerOptions options) {
    static std::atomic<int> serial{0};
    sweep();
    end_ = Clock::now() + options.limit;

    std::string tmpl = "/tmp/qlm-ct-" + std::to_string(::getpid()) + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "no scratch folder for the container";
        return;
    }
    scratch_ = tmpl;
    out_ = scratch_ / "out";
    std::error_code ec;
    fs::create_directories(out_ / "user", ec);
    fs::permissions(out_, fs::perms(0755), ec);
    fs::permissions(out_ / "user", fs::perms(01777), ec);
    if (!options.prepare.empty()) {
        std::ofstream(scratch_ / "prepare") << "#!/bin/sh\nset -eu\n" << options.prepare << "\n";
        fs::permissions(scratch_ / "prepare", fs::perms(0700), ec);
    }

    cgroup_ = std::string(CGROUP_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    std::vector<std::string> procs;
    const auto trees = hierarchies();
    if (trees.empty()) {
        ADD_FAILURE() << "no cgroup hierarchy under /sys/fs/cgroup to keep the container's processes in";
        return;
    }
    for (const auto& h : trees) {
        if (::mkdir((h / cgroup_).c_str(), 0755) != 0) {
            ADD_FAILURE() << "cannot make cgroup " << (h / cgroup_) << ": " << std::strerror(errno);
            return;
        }
        procs.push_back((h / cgroup_ / "cgroup.procs").string());
    }

    const long limit = options.limit.count();
    std::vector<std::string> argv{"/usr/bin/unshare",
                                  "--mount",
                                  "--propagation",
                                  "private",
                                  "--",
                                  "/bin/bash",
                                  std::string(QLM_CONTAINER_DIR) + "/boot.sh",
                                  scratch_.string(),
                                  std::to_string(limit)};
    auto bind = [&](const std::string& host, std::string_view inside, bool ro) {
        argv.push_back(std::string(ro ? "--bind-ro=" : "--bind=") + host + ":" + std::string(inside));
    };
    bind(QLM_APP, APP, true);
    bind(QLM_RENDEZVOUS_APP, RENDEZVOUS, true);
    bind(QLM_X_RECEIVER, X_RECEIVER, true);
    bind(QLM_CONTAINER_DIR, SCRIPTS, true);
    for (const auto& b : options.binds)
        bind(b.host.string(), b.inside, b.read_only);

    std::vector<std::string> env_words{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    if (const char* a = std::getenv("ASAN_OPTIONS")) env_words.push_back(std::string("QLM_CT_ASAN=") + a);
    if (const char* u = std::getenv("UBSAN_OPTIONS")) env_words.push_back(std::string("QLM_CT_UBSAN=") + u);
    const std::string console = (out_ / "nspawn.log").string();
    auto args = qlm_test::c_strings(argv);
    auto envp = qlm_test::c_strings(env_words);
    runner_ = ::fork();
    if (runner_ == 0) {
        // Into the run's own cgroup first, so that everything it starts is found there.
        for (const auto& p : procs) {
            int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(126);
            ::close(fd);
        }
        ::setsid();
        // A test that dies halts its container rather than leaving it to its time limit.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = ::open("/dev/null", O_RDONLY);
        int log = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (runner_ < 0) {
        ADD_FAILURE() << "cannot start the container: " << std::strerror(errno);
        return;
    }
    if (!boot_wait()) {
        pid1_ = -1;
        // The logs follow from the destructor.
        ADD_FAILURE() << "the container did not boot";
    }
}

Container::~Container() {
    if (::testing::Test::HasFailure() && !scratch_.empty()) std::cerr << logs() << "\n";
    halt();
    if (!cgroup_.empty()) remove_cgroup(cgroup_);
    if (scratch_.empty()) return;
    if (::testing::Test::HasFailure()) {
        std::cerr << "container scratch kept at " << scratch_ << "\n";
        std::ofstream(scratch_ / KEPT) << "";
        return;
    }
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

void Container::halt() {
    if (runner_ <= 0) return;
    // The runner halts the container in order; what is left after the bound is killed with the cgroup.
    ::kill(runner_, SIGTERM);
    int status = 0;
    for (auto end = Clock::now() + HALT_LIMIT; Clock::now() < end;) {
        if (::waitpid(runner_, &status, WNOHANG) == runner_) {
            runner_ = -1;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (runner_ > 0) {
        ADD_FAILURE() << "the container did not halt within " << HALT_LIMIT.count() << " s";
        ::kill(runner_, SIGKILL);
        ::waitpid(runner_, &status, 0);
        runner_ = -1;
    }
    pid1_ = -1;
}

bool Container::boot_wait() {
    pid1_ = -1;
    const auto end = Clock::now() + BOOT_LIMIT;
    while (Clock::now() < end) {
        int status = 0;
        if (::waitpid(runner_, &status, WNOHANG) == runner_) {
            runner_ = -1;
            return false;
        }
        if ((pid1_ = find_pid1(runner_)) > 0) break;
        std::this_thread::sleep_for(50ms);
    }
    if (pid1_ <= 0) return false;
    // Right after its start PID 1 may not answer yet; --wait covers the rest of the boot.
    std::string state;
    while (Clock::now() < end) {
        auto r = capture({"/usr/bin/nsenter", "-t", std::to_string(pid1_), "-a", "--", "/usr/bin/systemctl",
                          "is-system-running", "--wait"},
                         std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()) + 1s);
        state = r.out.substr(0, r.out.find('\n'));
        // A degraded system is up; the failed units are in logs() should a test fail.
        if (state == "running" || state == "degraded") return true;
        if (state == "stopping" || ::kill(pid1_, 0) != 0) break;
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the container's system is " << (state.empty() ? "not answering" : state);
    return false;
}

fs::path Container::file(const std::string& inside) const {
    return fs::path("/proc/" + std::to_string(pid1_) + "/root") / fs::path(inside).relative_path();
}

bool Container::write(const std::string& inside, std::string_view text, mode_t mode) const {
    if (!ok()) return false;
    const auto path = file(inside);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    good = ::fchmod(fd, mode) == 0 && good;
    return ::close(fd) == 0 && good;
}

std::vector<std::string> Container::systemd_run(const std::vector<std::string>& unit_options,
                                                const std::vector<std::string>& argv,
                                                const RunOptions& options) const {
    std::vector<std::string> words{
        "/usr/bin/nsenter", "-t",     std::to_string(pid1_), "-a", "--", "/usr/bin/systemd-run",
        "--collect",        "--quiet"};
    words.insert(words.end(), unit_options.begin(), unit_options.end());
    if (options.user) words.push_back("--uid=" + *options.user);
    for (const auto& [k, v] : options.env)
        words.push_back("--setenv=" + k + "=" + v);
    words.push_back("--");
    for (const auto& a : argv)
        words.push_back(unexpanded(a));
    return words;
}

RunResult Container::run(const std::vector<std::string>& argv, const RunOptions& options) const {
    if (!ok()) return {};
    const auto limit = options.limit.value_or(RUN_LIMIT);
    return capture(systemd_run({"--wait", "--pipe", "-p", "RuntimeMaxSec=" + std::to_string(limit.count())},
                               argv, options),
                   limit + CLIENT_GRACE);
}

bool Container::start(const std::string& unit, const std::vector<std::string>& argv,
                      const RunOptions& options) const {
    if (!ok()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(end_ - Clock::now());
    const auto limit = options.limit.value_or(std::max(left, std::chrono::seconds(1)));
    const std::string log = "/out/" + unit + ".log";
    auto r = capture(systemd_run({"--unit=" + unit, "-p", "RuntimeMaxSec=" + std::to_string(limit.count()),
                                  "-p", "StandardOutput=append:" + log, "-p", "StandardError=append:" + log},
                                 argv, options),
                     RUN_LIMIT);
    if (!r.ok()) ADD_FAILURE() << "cannot start unit " << unit << ": " << r.err;
    return r.ok();
}

bool Container::reboot() {
    if (!ok()) return false;
    const pid_t old = pid1_;
    if (!run({"/usr/bin/systemctl", "--no-block", "reboot"}).ok()) return false;
    if (!eventually([&] { return ::kill(old, 0) != 0; }, BOOT_LIMIT)) return false;
    return boot_wait();
}

bool Container::add_user(const std::string& name) const {
    return run({"/usr/sbin/useradd", "-m", "-U", "-s", "/bin/sh", name}).ok();
}

std::optional<SeatSession> Container::seat_session(const std::string& user, const std::string& display,
                                                   const std::vector<std::string>& program,
                                                   const std::map<std::string, std::string>& env) const {
    const std::string unit = "qlm-seat-" + display_number(display);
    std::vector<std::string> argv{"/usr/bin/python3", std::string(SCRIPTS) + "/seat_session.py", user,
                                  display};
    for (const auto& [k, v] : env) {
        argv.push_back("--env");
        argv.push_back(k + "=" + v);
    }
    if (!program.empty()) {
        argv.push_back("--");
        argv.insert(argv.end(), program.begin(), program.end());
    }
    if (!start(unit, argv)) return std::nullopt;
    const fs::path log = out_ / (unit + ".log");
    SeatSession s{"", user, display, ""};
    const bool opened = eventually(
        [&] {
            const auto text = read(log);
            if (text.find("seat_session: ") != std::string::npos) return true;
            auto at = text.find("session ");
            if (at == std::string::npos) return false;
            auto end = text.find('\n', at);
            if (end == std::string::npos) return false;
            s.id = text.substr(at + 8, end - at - 8);
            return true;
        },
        30s);
    if (!opened || s.id.empty()) {
        ADD_FAILURE() << "no seat0 session for " << user << ":\n" << read(log);
        return std::nullopt;
    }
    auto home = run({"/usr/bin/getent", "passwd", user});
    std::vector<std::string> fields;
    std::istringstream pw(home.out);
    for (std::string f; std::getline(pw, f, ':');)
        fields.push_back(f);
    if (fields.size() < 6) return std::nullopt;
    s.xauthority = fields[5] + "/.Xauthority";
    const bool recorded = eventually(
        [&] {
            auto r = run(
                {"/usr/bin/loginctl", "show-session", s.id, "-p", "Display", "-p", "State", "-p", "Class"});
            return r.out.find("Display=" + display + "\n") != std::string::npos &&
                   r.out.find("State=active\n") != std::string::npos &&
                   r.out.find("Class=user\n") != std::string::npos;
        },
        30s);
    const bool answers = recorded && eventually(
                                         [&] {
                                             return run({"/usr/bin/xdpyinfo"}, {user, s.x_env(), 10s}).ok();
                                         },
                                         30s);
    if (!answers) {
        ADD_FAILURE() << "session " << s.id << " of " << user << " has no display " << display << ":\n"
                      << read(log);
        return std::nullopt;
    }
    return s;
}

std::optional<Certificate> Container::certificate(const std::string& name, const std::string& address) const {
    if (!run({"/bin/sh", std::string(SCRIPTS) + "/certificate.sh", "/out/pki", name, address}).ok())
        return std::nullopt;
    return Certificate{"/out/pki/" + name + ".pem", "/out/pki/" + name + ".key"};
}

bool Container::start_rendezvous() const {
    auto cert = certificate("quillmaren.net");
    if (!cert) return false;
    if (!start("qlm-rendezvous", {std::string(RENDEZVOUS), "--listen", "127.0.0.1:443", "--tls-cert",
                                  cert->cert, "--tls-key", cert->key, "--db", ":memory:"}))
        return false;
    return eventually([&] { return holds(rendezvous_log(), "listening on"); }, 30s);
}

bool Container::eventually(const std::function<bool()>& pred, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

std::string Container::read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Container::holds(const fs::path& path, std::string_view needle, std::size_t times) {
    const auto text = read(path);
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        if (++n >= times) return true;
    return false;
}

std::string Container::logs() const {
    std::ostringstream os;
    os << "--- console\n" << tail(read(out_ / "nspawn.log"), 6000) << "\n";
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out_, ec))
        if (e.path().extension() == ".log" && e.path().filename() != "nspawn.log") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        os << "--- " << f.filename().string() << "\n" << tail(read(f), 6000) << "\n";
    if (ok()) {
        os << "--- journal\n"
           << tail(run({"/usr/bin/journalctl", "-b", "--no-pager", "-n", "200"}).out, 20000);
        os << "--- failed units\n" << run({"/usr/bin/systemctl", "--failed", "--no-pager"}).out;
    }
    return os.str();
}

} // namespace testsupport
