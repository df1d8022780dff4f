// Deaths by signal, each in a child process of its own: the line (and backtrace) in the log file and on
// standard error, and the end the signal would have given without the handler.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/scratch.hpp"
#include "util/log.hpp"
#include "util/log_signals.hpp"

using qlm_test::read_text;
using qlm_test::ScratchDir;

namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

volatile int NEVER = -1;

[[gnu::noinline]] int recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth == NEVER) return 0;
    return recurse(depth + 1) + pad[0];
}

// Not null itself, which the undefined-behaviour checks would catch first.
void write_near_null() {
    volatile int* volatile p = reinterpret_cast<int*>(16);
    *p = 1;
}

void overflow_a_thread() {
    std::thread t([] {
        const util::SignalStack stack;
        recurse(0);
    });
    t.join();
}

extern "C" void previous_handler(int) {
    static const char text[] = "the earlier handler ran\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(3);
}

struct Death {
    int status = 0;
    std::string file, err;
};

struct Child {
    void (*before)() = nullptr; // before the handlers are installed
    void (*body)() = nullptr;
    bool termination = false; // with the termination handlers, and sent SIGTERM once ready
};

// Forks a child that sets up logging into `dir`, installs the handlers and runs the body.
Death die_in_child(const ScratchDir& dir, const Child& child) {
    int ready[2];
    if (::pipe(ready) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        const int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        util::init_logging(dir / "child.log");
        if (child.before) child.before();
        util::log_fatal_signals();
        if (child.termination) util::log_termination_signals();
        (void)!::write(ready[1], "r", 1);
        if (child.body) child.body();
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool is_ready = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (child.termination && is_ready) ::kill(pid, SIGTERM);
    Death d;
    ::waitpid(pid, &d.status, 0);
    d.file = read_text(dir / "child.log");
    d.err = read_text(dir / "stderr");
    return d;
}

bool killed_by(int status, int sig) {
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

} // namespace

TEST(FatalSignals, AreLoggedWithABacktraceAndStillEndTheProcess) {
    struct Case {
        const char* what;
        void (*body)();
        int sig;
        const char* line; // what the line says after its stamp
        bool sanitizer_takes_it;
    };
    const Case cases[] = {
        {"a write near address 0", write_near_null, SIGSEGV,
         "ERROR quillmaren: fatal signal SIGSEGV (Segmentation fault) at address 0x10 in thread ", true},
        {"abort()", [] { std::abort(); }, SIGABRT,
         "ERROR quillmaren: fatal signal SIGABRT (Aborted) raised by this process in thread ", false},
        {"the main thread's stack overflowing", [] { recurse(0); }, SIGSEGV,
         "ERROR quillmaren: fatal signal SIGSEGV (Segmentation fault) at address 0x", true},
        {"a thread's stack overflowing", overflow_a_thread, SIGSEGV,
         "ERROR quillmaren: fatal signal SIGSEGV (Segmentation fault) at address 0x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const Death d = die_in_child(dir, {.body = c.body});
        for (const std::string* out : {&d.file, &d.err}) {
            // The stamp first, as on every event line.
            const auto at = out->find("Z ");
            ASSERT_EQ(at, 26u) << "status " << d.status << "\nlog file:\n"
                               << d.file << "\nstandard error:\n"
                               << d.err;
            EXPECT_NE(out->find("fatal signal"), std::string::npos) << *out;
            EXPECT_NE(out->find("\n  #0 "), std::string::npos) << *out;
            EXPECT_NE(out->find("test_util"), std::string::npos) << "frames of this program\n" << *out;
        }
        EXPECT_EQ(d.file.find(c.line), 28u) << d.file;
        if (SANITIZED && c.sanitizer_takes_it) {
            // The sanitizer's own handler gets the signal next and ends the process its way.
            const auto ours = d.err.find("fatal signal"), theirs = d.err.find("ERROR: AddressSanitizer");
            EXPECT_LT(ours, theirs) << d.err;
            EXPECT_NE(theirs, std::string::npos) << d.err;
            EXPECT_FALSE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 0);
        } else {
            EXPECT_TRUE(killed_by(d.status, c.sig)) << "status " << d.status << "\n" << d.err;
        }
    }
}

TEST(FatalSignals, AHandlerThatWasThereBeforeGetsTheSignalAfterTheLine) {
    ScratchDir dir;
    const Death d = die_in_child(dir, {.before =
                                           [] {
                                               struct sigaction sa {};
                                               sa.sa_handler = previous_handler;
                                               ::sigaction(SIGBUS, &sa, nullptr);
                                           },
                                       .body = [] { ::raise(SIGBUS); }});
    EXPECT_EQ(d.file.find("ERROR quillmaren: fatal signal SIGBUS (Bus error) raised by this process"), 28u)
        << d.file;
    const auto ours = d.err.find("fatal signal SIGBUS"), theirs = d.err.find("the earlier handler ran");
    EXPECT_NE(theirs, std::string::npos) << d.err;
    EXPECT_LT(ours, theirs) << d.err;
    EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 3) << d.status << "\n" << d.err;
}

TEST(TerminationSignals, NameTheSenderAndEndTheProcessWithTheSignal) {
    ScratchDir dir;
    const Death d = die_in_child(dir, {.termination = true});
    const std::string want = "ERROR quillmaren: ended by signal SIGTERM (Terminated) sent by process " +
                             std::to_string(::getpid());
    EXPECT_EQ(d.file.find(want), 28u) << d.file;
    EXPECT_EQ(d.file.find("#0"), std::string::npos) << "no backtrace for a request from outside\n" << d.file;
    EXPECT_NE(d.err.find("ended by signal SIGTERM"), std::string::npos) << d.err;
    EXPECT_TRUE(killed_by(d.status, SIGTERM)) << d.status;
}
