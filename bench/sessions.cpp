// What many sessions leave in a host: the rendezvous server, one `quillmaren host` process on an X
// screen of its own, and a controller in this process that runs session after session with it (connect,
// first picture, bye). Prints the host's threads, descriptors and resident memory from /proc before the
// first session, after twenty and after every fifty, the time a session took, and how much the
// resident memory grew from twenty sessions to the last. Ends by itself; every wait is
// bounded.
//
//   scripts/run-in-env build-rel/bench_sessions [sessions=200] [quillmaren binary]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <unistd.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/session_driver.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With QLM_SESSIONS_DETAIL set: the host's threads by name and descriptors by kind.
void print_detail(pid_t host) {
    if (!std::getenv("QLM_SESSIONS_DETAIL")) return;
    const fs::path proc = "/proc/" + std::to_string(host);
    std::map<std::string, int> threads, fds;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(proc / "task", ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++threads[name];
    }
    for (const auto& f : fs::directory_iterator(proc / "fd", ec)) {
        std::string target = fs::read_symlink(f.path(), ec).string();
        ++fds[target.substr(0, target.find_first_of(":["))];
    }
    for (const auto& [name, n] : threads)
        std::printf("    thread %-20s %d\n", name.c_str(), n);
    for (const auto& [kind, n] : fds)
        std::printf("    fd %-24s %d\n", kind.c_str(), n);
}

// The host's resident kB, or -1 when it is gone.
long print_counts(const char* when, pid_t host) {
    // The last session's close runs on in the host for a moment.
    std::this_thread::sleep_for(2s);
    auto c = e2e::process_counts(host);
    if (!c) {
        std::printf("%-22s host gone\n", when);
        return -1;
    }
    std::printf("%-22s threads %4d  fds %5d  rss %7.1f MB\n", when, c->threads, c->fds, c->rss_kb / 1024.0);
    print_detail(host);
    std::fflush(stdout);
    return static_cast<long>(c->rss_kb);
}

} // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::string bin = argc > 2 ? argv[2] : std::string(QLM_BINARY_DIR) + "/quillmaren";
    char tmpl[] = "/tmp/qlm-bench-sessions-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;

    testsupport::Rendezvous server;
    testx::Xvfb screen(640, 480);
    auto env = e2e::pc_env(root / "host-pc", server, screen.display_name());
    env["QLM_AUTO_ACCEPT"] = "1";
    const fs::path host_log = root / "host.log";
    e2e::Process host({bin, "host"}, env, host_log);
    const std::string id = e2e::wait_for_id(host_log, host, 60s);
    if (id.empty()) {
        std::fprintf(stderr, "sessions: the host printed no ID; log in %s\n", root.c_str());
        return 1;
    }
    e2e::SessionDriver driver(server, (root / "controller-pc").string());
    std::printf("binary %s, %d sessions\n", bin.c_str(), sessions);
    print_counts("start", host.pid());
    const auto t0 = Clock::now();
    int failed = 0;
    long rss_20 = -1, last_rss = -1;
    for (int i = 1; i <= sessions && host.running(); ++i) {
        if (auto why = driver.session(std::stoull(id)); !why.empty()) {
            ++failed;
            std::fprintf(stderr, "session %d: %s\n", i, why.c_str());
        }
        if (const char* pause = std::getenv("QLM_SESSIONS_PAUSE_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
        if (i % 50 == 0 || i == 20 || i == sessions) {
            const long rss = print_counts(("after " + std::to_string(i)).c_str(), host.pid());
            if (i == 20) rss_20 = rss;
            last_rss = rss;
        }
    }
    // A host that died mid-run ends the loop early: that is the worst failure, not a clean run.
    if (!host.running()) {
        ++failed;
        std::fprintf(stderr, "sessions: the host ended during the run\n");
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%d failed; %.2f s per session; host %s\n", failed, secs / sessions,
                host.running() ? "running" : "ended");
    if (rss_20 > 0 && last_rss > 0)
        std::printf("resident after %d sessions / after 20: %.2f (goal: at most 1.2)\n", sessions,
                    double(last_rss) / double(rss_20));
    host.stop();
    std::error_code ec;
    if (failed == 0 && !std::getenv("QLM_SESSIONS_DETAIL"))
        fs::remove_all(root, ec);
    else
        std::printf("log in %s\n", root.c_str());
    return failed == 0 ? 0 : 1;
}
