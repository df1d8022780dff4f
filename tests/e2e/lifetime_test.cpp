// What sessions and exits leave behind, on real processes: a `quillmaren host` that serves session after
// session must end up with the threads, descriptors and memory it started with, and a viewer must end
// with status 0 however its user closes it, every time.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/session_driver.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view VIEWER_TITLE = "quillmaren \u2014 remote";

class Lifetime : public ::testing::Test {
protected:
    std::string logs() const { return scratch_.logs(); }
    // A host on a screen of its own; its ID, empty when it printed none.
    std::string start_host(const testsupport::Rendezvous& server, const testx::Xvfb& screen,
                           const std::map<std::string, std::string>& extra_env = {}, bool probe_heap = true) {
        auto env = e2e::pc_env(root_ / "host-pc", server, screen.display_name());
        env["QLM_AUTO_ACCEPT"] = "1";
        for (const auto& [k, v] : extra_env)
            env[k] = v;
        // Resident size also counts what the allocator keeps after a free, which follows how sessions
        // happened to overlap; the probe reports the heap the host still holds.
        if (probe_heap) e2e::add_heap_probe(env, root_ / "heap");
        // The peer connection's closes are debug lines.
        env["QLM_LOG"] = "warn,quillmaren=info,quillmaren::rtc=debug";
        host_ = std::make_unique<e2e::Process>(
            std::vector<std::string>{std::string(QLM_BINARY_DIR) + "/quillmaren", "host"}, env,
            root_ / "host.log");
        return e2e::wait_for_id(root_ / "host.log", *host_, 60s);
    }

    e2e::ScratchRoot scratch_{"qlm-lifetime"};
    const fs::path& root_ = scratch_.path();
    std::unique_ptr<e2e::Process> host_;
};

// Whatever one session left would show forty times over: a thread and a few descriptors per session
// were the fault. The first sessions make what the process keeps for good (the certificate, the
// stack's and the encoder's pools), so counting starts after them.
TEST_F(Lifetime, FortySessionsLeaveTheHostWithTheThreadsDescriptorsAndMemoryItHadBefore) {
    testsupport::Rendezvous server;
    testx::Xvfb screen(320, 240);
    ASSERT_NE(screen.client(), nullptr);
    const std::string id = start_host(server, screen);
    ASSERT_FALSE(id.empty()) << logs();
    e2e::SessionDriver driver(server, (root_ / "controller-pc").string());

    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(driver.session(std::stoull(id)), "") << "warm-up session " << i << logs();
    // Read once threads and descriptors are back within `limit` and then the heap within
    // `heap_limit_kb`: a teardown's last frees can trail its bye. The heap counts only once the threads
    // are back, and as the larger of two reports in a row, since a report taken while threads end can
    // miss what they allocated. Past the deadline, the least such figure stands.
    struct Reading {
        e2e::ProcessCounts counts;
        long heap_kb = std::numeric_limits<long>::max();
    };
    auto settled = [&](const e2e::ProcessCounts& limit, long heap_limit_kb) {
        std::optional<Reading> r;
        std::optional<long> previous;
        for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
            const auto c = e2e::process_counts(host_->pid());
            if (!c) return r;
            r = Reading{*c, r ? r->heap_kb : std::numeric_limits<long>::max()};
            if (c->threads > limit.threads || c->fds > limit.fds) {
                previous.reset();
                continue;
            }
            const auto now = e2e::heap_kb(root_ / "heap");
            if (now && previous) r->heap_kb = std::min(r->heap_kb, std::max(*now, *previous));
            previous = now;
            if (r->heap_kb <= heap_limit_kb) break;
        }
        return r;
    };
    constexpr long HEAP_SLACK_KB = 2 * 1024;
    // Counted once the host has closed the last session so far: the driver returns at its bye.
    auto closed = [&](std::size_t sessions) {
        return e2e::wait_for_text(root_ / "host.log", "peer connection state: Closed", 60s, host_.get(),
                                  sessions);
    };
    ASSERT_TRUE(closed(3)) << logs();
    // Any report will do: counting starts here.
    const auto base = settled(e2e::process_counts(host_->pid()).value_or(e2e::ProcessCounts{}),
                              std::numeric_limits<long>::max() - 1);
    ASSERT_TRUE(base) << logs();
    ASSERT_NE(base->heap_kb, std::numeric_limits<long>::max()) << "the heap probe reported nothing";

    std::optional<Reading> half;
    for (int i = 1; i <= 40; ++i) {
        ASSERT_EQ(driver.session(std::stoull(id)), "") << "session " << i << logs();
        if (i == 20) {
            ASSERT_TRUE(closed(3 + 20)) << logs();
            half = settled(base->counts, base->heap_kb + HEAP_SLACK_KB);
        }
    }
    ASSERT_TRUE(half) << logs();
    ASSERT_TRUE(closed(3 + 40)) << logs();
    const auto after = settled(base->counts, half->heap_kb + HEAP_SLACK_KB);
    ASSERT_TRUE(after) << "the host ended" << logs();
    const auto& [b, h, a] = std::tie(base->counts, half->counts, after->counts);
    EXPECT_LE(a.threads, b.threads + 2) << "threads " << b.threads << " -> " << a.threads;
    EXPECT_LE(a.fds, b.fds + 4) << "descriptors " << b.fds << " -> " << a.fds;
    // The first sessions leave pools behind; the second twenty must not add what the first did.
    EXPECT_LE(after->heap_kb, half->heap_kb + HEAP_SLACK_KB)
        << "heap in use " << base->heap_kb << " -> " << half->heap_kb << " -> " << after->heap_kb
        << " kB (resident " << b.rss_kb << " -> " << h.rss_kb << " -> " << a.rss_kb << " kB)";
    host_->stop();
}

// The viewer's user closes the window, or the system ends it with SIGTERM, twenty times over: every exit
// is 0 and no sanitizer reports. A thread left running past the run time crashed a few of every eight.
TEST_F(Lifetime, TheViewerEndsWithStatusZeroEveryTimeItIsClosedOrTerminated) {
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(320, 240);
    testx::Xvfb viewer_screen(1600, 1000);
    ASSERT_NE(host_screen.client(), nullptr);
    ASSERT_NE(viewer_screen.client(), nullptr);
    const std::string id = start_host(server, host_screen);
    ASSERT_FALSE(id.empty()) << logs();

    auto env = e2e::pc_env(root_ / "controller-pc", server, viewer_screen.display_name());
    std::vector<std::string> bad;
    for (int i = 0; i < 20 && host_->running(); ++i) {
        const bool terminate = i % 4 == 3;
        const std::string name = "viewer " + std::to_string(i) + (terminate ? " (SIGTERM)" : " (closed)");
        const fs::path log = root_ / ("viewer-" + std::to_string(i) + ".log");
        e2e::Process viewer({std::string(QLM_BINARY_DIR) + "/quillmaren", "connect", id}, env, log);
        if (!e2e::wait_for_text(log, "first frame", 60s, &viewer)) {
            bad.push_back(name + ": no picture\n" + e2e::read_all(log));
            continue;
        }
        if (terminate) {
            ::kill(viewer.pid(), SIGTERM);
        } else {
            unsigned long window = 0;
            for (auto end = Clock::now() + 30s; !window && Clock::now() < end;
                 std::this_thread::sleep_for(50ms))
                window = e2e::find_window(viewer_screen.client(), VIEWER_TITLE);
            if (window) e2e::request_close(viewer_screen.client(), window);
        }
        const auto status = viewer.wait_exit(30s);
        if (status != std::optional<int>(0))
            bad.push_back(name + ": exit " + (status ? std::to_string(*status) : "none") + "\n" +
                          e2e::read_all(log).substr(0, 4000));
    }
    EXPECT_TRUE(bad.empty()) << bad.size() << " of 20 viewers did not end cleanly:\n"
                             << [&] {
                                    std::string all;
                                    for (const auto& b : bad)
                                        all += b + "\n";
                                    return all;
                                }();
    EXPECT_TRUE(host_->running()) << logs();
    host_->stop();
}

namespace {
// A thread of `pid` other than its first that does not block `sig` (the first when there is none).
pid_t other_thread_taking(pid_t pid, int sig) {
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = std::stoi(t.path().filename().string());
        if (tid == pid) continue;
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0 &&
                !(std::stoull(line.substr(7), nullptr, 16) & (1ULL << (sig - 1))))
                return tid;
    }
    return pid;
}
} // namespace

// A host ended with SIGTERM at each step of its first session's start, the GUI's and the terminal's:
// as the request is accepted, while the session is built, once its picture starts, once its controller
// is in. Each ends with status 0 and no sanitizer report; a GUI host ended while it built a session
// crashed in the stack's thread as the process went down, and a terminal host failed its exit. The
// viewer, ended with SIGTERM after it, does the same.
TEST_F(Lifetime, AHostTerminatedAsItsSessionStartsEndsWithStatusZero) {
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(320, 240);
    testx::Xvfb viewer_screen(800, 600);
    ASSERT_NE(host_screen.client(), nullptr);
    ASSERT_NE(viewer_screen.client(), nullptr);
    struct Moment {
        bool gui;
        std::string_view line; // of the host's log, after which the signal goes
    };
    const Moment moments[] = {
        {true, "accepted without asking"},
        {true, "input injector ready"},
        {true, "clipboard sync active"},
        {true, "frames channel open"},
        {true, "admitted ("},
        {false, "establishing WebRTC"},
        {false, "input injector ready"},
        {false, "clipboard sync active"},
        {false, "frames channel open"},
    };
    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    std::vector<std::string> bad;
    int n = 0;
    for (const Moment& m : moments) {
        const std::string name =
            std::string(m.gui ? "GUI" : "terminal") + " host after \"" + std::string(m.line) + "\"";
        const fs::path dir = root_ / ("run-" + std::to_string(n++));
        auto env = e2e::pc_env(dir / "host-pc", server, host_screen.display_name());
        env[m.gui ? "QLM_GUI_AUTOACCEPT" : "QLM_AUTO_ACCEPT"] = "1";
        env["QLM_NO_UPDATE_CHECK"] = "1";
        const fs::path log = dir / "host.log";
        e2e::Process host(m.gui ? std::vector<std::string>{bin} : std::vector<std::string>{bin, "host"}, env,
                          log);
        const std::string id = e2e::wait_for_online(log, &host, 60s);
        if (id.empty()) {
            bad.push_back(name + ": not on line\n" + e2e::read_all(log));
            continue;
        }
        e2e::Process viewer({bin, "connect", id},
                            e2e::pc_env(dir / "ctl-pc", server, viewer_screen.display_name()),
                            dir / "viewer.log");
        if (!e2e::wait_for_text(log, m.line, 60s, &host)) {
            bad.push_back(name + ": the line never came\n" + e2e::read_all(log));
            continue;
        }
        ::kill(host.pid(), SIGTERM);
        const auto status = host.wait_exit(30s);
        const std::string text = e2e::read_all(log);
        if (status != std::optional<int>(0) || !e2e::sanitizer_report(text).empty() ||
            text.find("fatal signal") != std::string::npos)
            bad.push_back(name + ": " + host.how_ended() + "\n" + text.substr(0, 6000));
        // Its viewer, still building the session the host left, is ended too: it went down under the
        // stack's thread, which was making the connection's keys as the process exited. The signal goes
        // to a thread other than the window's, as the kernel may pick: with its host gone and nothing
        // to draw, the window slept through it.
        ::syscall(SYS_tgkill, viewer.pid(), other_thread_taking(viewer.pid(), SIGTERM), SIGTERM);
        const auto viewer_status = viewer.wait_exit(30s);
        const std::string viewer_text = e2e::read_all(dir / "viewer.log");
        if (viewer_status != std::optional<int>(0) || !e2e::sanitizer_report(viewer_text).empty() ||
            viewer_text.find("fatal signal") != std::string::npos)
            bad.push_back(name + ", its viewer: " + viewer.how_ended() + "\n" + viewer_text.substr(0, 6000));
    }
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << n << " hosts did not end cleanly:\n"
                             << [&] {
                                    std::string all;
                                    for (const auto& b : bad)
                                        all += b + "\n";
                                    return all;
                                }();
}

// A host that dies of a signal says so where its user looks, the log file and standard error, with a
// backtrace, and still ends with that signal: a soak's host had vanished without a word. The signal
// goes once to the process, as `kill` sends it, and once to one of its threads that is not the main one.
TEST_F(Lifetime, AHostThatDiesOfASignalLogsItWithABacktrace) {
    testsupport::Rendezvous server;
    testx::Xvfb screen(320, 240);
    ASSERT_NE(screen.client(), nullptr);
    // The sanitizer would take these signals for its own report, after the line: here they end the host
    // as in a build without it.
    const std::string asan_options = "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_abort=0";
    struct Case {
        int sig;
        bool to_a_thread;
        std::string_view line;
    };
    const Case cases[] = {
        {SIGSEGV, false, "ERROR quillmaren: fatal signal SIGSEGV (Segmentation fault) sent by process "},
        {SIGBUS, true, "ERROR quillmaren: fatal signal SIGBUS (Bus error) sent by process "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::error_code ec;
        fs::remove_all(root_ / "host-pc", ec);
        const std::string id =
            start_host(server, screen, {{"ASAN_OPTIONS", asan_options}, {"NO_COLOR", "1"}}, false);
        ASSERT_FALSE(id.empty()) << logs();
        const pid_t pid = host_->pid();
        pid_t target = pid;
        // The oldest thread after the main one is one of the run time's workers, there for good.
        if (c.to_a_thread)
            for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
                if (const pid_t tid = std::stoi(task.path().filename().string());
                    tid != pid && (target == pid || tid < target))
                    target = tid;
        ASSERT_NE(c.to_a_thread, target == pid);
        ASSERT_EQ(::syscall(SYS_tgkill, pid, target, c.sig), 0);
        ASSERT_TRUE(host_->wait_exit(60s).has_value()) << logs();
        EXPECT_TRUE(host_->how_ended().starts_with(std::string("signal SIG") + sigabbrev_np(c.sig)))
            << host_->how_ended();

        fs::path file;
        for (const auto& f : fs::recursive_directory_iterator(root_ / "host-pc"))
            if (f.path().filename() == "quillmaren.log") file = f.path();
        const std::string want =
            std::string(c.line) + std::to_string(::getpid()) + " in thread " + std::to_string(target);
        for (const std::string& text : {e2e::read_all(file), e2e::read_all(root_ / "host.log")}) {
            const auto at = text.find(want);
            ASSERT_NE(at, std::string::npos) << "in " << file << " and standard error:\n" << text;
            // The frames follow the line, each naming the program or a library it runs.
            const auto frames = text.substr(at);
            EXPECT_NE(frames.find("\n  #0 "), std::string::npos) << frames;
            EXPECT_NE(frames.find("\n  #3 "), std::string::npos) << frames;
            EXPECT_NE(frames.find("quillmaren("), std::string::npos) << frames;
        }
    }
}

} // namespace
