#include "util/log_signals.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include <execinfo.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>


namespace util {

namespace {

enum class SignalKind {
    Fault,   // logged with a backtrace; a handler that was there before gets the signal next
    Request, // an end asked for from outside: logged only when nothing else handles it
};

struct WatchedSignal {
    int sig;
    SignalKind kind;
    bool only_at_default; // left alone when the program or a library already handles it
    bool installed = false;
    struct sigaction previous {};
};

// SIGPIPE is a fault of this process's own writes (the log's writes hold it back), so its backtrace
// names the writer; but where something ignores it, it ends nothing.
WatchedSignal WATCHED[] = {
    {SIGSEGV, SignalKind::Fault, false},  {SIGBUS, SignalKind::Fault, false},
    {SIGFPE, SignalKind::Fault, false},   {SIGILL, SignalKind::Fault, false},
    {SIGABRT, SignalKind::Fault, false},  {SIGPIPE, SignalKind::Fault, true},
    {SIGTERM, SignalKind::Request, true}, {SIGINT, SignalKind::Request, true},
    {SIGHUP, SignalKind::Request, true},  {SIGQUIT, SignalKind::Request, true},
};

// The thread writing a report; others that die meanwhile wait for it to end the process.
std::atomic<pid_t> REPORTER{0};

pid_t current_tid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool at_default(const struct sigaction& a) {
    return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_DFL;
}

bool is_handler(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) || (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
}

// A line built in place: no allocation, cut at its capacity.
class SignalLine {
public:
    void add(std::string_view s) {
        const std::size_t n = std::min(s.size(), sizeof buf_ - n_);
        std::memcpy(buf_ + n_, s.data(), n);
        n_ += n;
    }
    void number(std::uint64_t v, int width = 0) {
        char d[20];
        int k = 0;
        do {
            d[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && k < 20);
        while (k < width && k < 20)
            d[k++] = '0';
        while (k > 0)
            add(std::string_view(&d[--k], 1));
    }
    void hex(std::uintptr_t v) {
        char d[2 * sizeof v];
        int k = 0;
        do {
            d[k++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v != 0);
        add("0x");
        while (k > 0)
            add(std::string_view(&d[--k], 1));
    }
    std::string_view view() const { return {buf_, n_}; }
    void write_to(int fd) const {
        const char* p = buf_;
        std::size_t left = n_;
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    char buf_[768];
    std::size_t n_ = 0;
};

// The event line's time stamp, "2025-03-04T05:06:07.123456Z", without the C library's calendar (not
// safe in a handler): days to a civil date after H. Hinnant's algorithm.
void add_stamp(SignalLine& t) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t secs = now.tv_sec;
    std::int64_t z = secs / 86400 + 719468;
    const std::int64_t sod = secs % 86400;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    t.number(static_cast<std::uint64_t>(year), 4);
    t.add("-");
    t.number(static_cast<std::uint64_t>(month), 2);
    t.add("-");
    t.number(static_cast<std::uint64_t>(day), 2);
    t.add("T");
    t.number(static_cast<std::uint64_t>(sod / 3600), 2);
    t.add(":");
    t.number(static_cast<std::uint64_t>(sod / 60 % 60), 2);
    t.add(":");
    t.number(static_cast<std::uint64_t>(sod % 60), 2);
    t.add(".");
    t.number(static_cast<std::uint64_t>(now.tv_nsec / 1000), 6);
    t.add("Z");
}

// Where the signal interrupted the thread: the frame the backtrace starts at, so the handler's own
// frames stay out of it. 0 where unknown.
std::uintptr_t interrupted_at(const void* ctx) {
    if (!ctx) return 0;
    const auto* uc = static_cast<const ucontext_t*>(ctx);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

bool is_fault_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

void describe_signal(SignalLine& t, const WatchedSignal& w, const siginfo_t* info) {
    t.add(w.kind == SignalKind::Fault ? "fatal signal SIG" : "ended by signal SIG");
    const char* abbrev = ::sigabbrev_np(w.sig);
    const char* descr = ::sigdescr_np(w.sig);
    t.add(abbrev ? abbrev : "?");
    t.add(" (");
    t.add(descr ? descr : "unknown");
    t.add(")");
    if (info && info->si_code > 0 && is_fault_signal(w.sig)) {
        t.add(" at address ");
        t.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    } else if (info && info->si_code <= 0) {
        if (info->si_pid == ::getpid()) {
            t.add(" raised by this process");
        } else {
            t.add(" sent by process ");
            t.number(static_cast<std::uint64_t>(info->si_pid));
        }
    }
    t.add(" in thread ");
    t.number(static_cast<std::uint64_t>(current_tid()));
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0') {
        t.add(" \"");
        t.add(name);
        t.add("\"");
    }
    if (w.kind == SignalKind::Fault) t.add("; backtrace:");
}

void write_line(int fd, bool colour, std::string_view message) {
    SignalLine line;
    add_stamp(line);
    line.add(colour ? " \x1b[31mERROR\x1b[0m quillmaren: " : " ERROR quillmaren: ");
    line.add(message);
    line.add("\n");
    line.write_to(fd);
}

void write_report(const WatchedSignal& w, const siginfo_t* info, const void* ctx) {
    SignalLine message;
    describe_signal(message, w, info);

    void* frames[64];
    int count = 0, first = 0;
    if (w.kind == SignalKind::Fault) {
        count = ::backtrace(frames, 64);
        if (const std::uintptr_t pc = interrupted_at(ctx); pc != 0)
            for (int i = 0; i < count; ++i)
                if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
                    first = i;
                    break;
                }
    }

    // A broken pipe on standard error must not end the process with SIGPIPE in place of this signal:
    // SIGPIPE is held back in here, and one these writes raised is taken off again.
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool pipe_was_pending = sigismember(&pending, SIGPIPE) == 1;

    // The file first: standard error may be a pipe nobody drains.
    const int outputs[2] = {log_file_descriptor(), STDERR_FILENO};
    for (const int fd : outputs) {
        if (fd < 0) continue;
        write_line(fd, fd == STDERR_FILENO && log_colours_stderr(), message.view());
        for (int i = first; i < count; ++i) {
            SignalLine head;
            head.add("  #");
            head.number(static_cast<std::uint64_t>(i - first));
            head.add(" ");
            head.write_to(fd);
            ::backtrace_symbols_fd(&frames[i], 1, fd);
        }
    }

    if (!pipe_was_pending) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
}

// The signal goes where it would have gone without us: the handler that was there before, then the
// default action. Raised while this handler holds it back, it is taken once the handler returns, in
// the context the kernel gave it, so a core shows the fault itself.
void pass_on(const WatchedSignal& w, int sig, siginfo_t* info, void* ctx) {
    if (w.kind == SignalKind::Fault && is_handler(w.previous)) {
        if (w.previous.sa_flags & SA_SIGINFO)
            w.previous.sa_sigaction(sig, info, ctx);
        else
            w.previous.sa_handler(sig);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void on_signal(int sig, siginfo_t* info, void* ctx) {
    const int saved_errno = errno;
    const WatchedSignal* w = nullptr;
    for (const WatchedSignal& c : WATCHED)
        if (c.sig == sig) w = &c;
    if (!w) return;
    const pid_t me = current_tid();
    pid_t idle = 0;
    if (REPORTER.compare_exchange_strong(idle, me)) {
        write_report(*w, info, ctx);
    } else if (idle != me) {
        // Another thread is reporting and then ends the process; should it hang, this one ends it.
        const timespec tick{0, 100'000'000};
        for (int i = 0; i < 100; ++i)
            ::nanosleep(&tick, nullptr);
    }
    pass_on(*w, sig, info, ctx);
    errno = saved_errno;
}

void install_handlers(SignalKind kind) {
    for (WatchedSignal& w : WATCHED) {
        if (w.kind != kind || w.installed) continue;
        struct sigaction now {};
        if (::sigaction(w.sig, nullptr, &now) != 0) continue;
        if (w.only_at_default && !at_default(now)) continue;
        w.previous = now;
        struct sigaction sa {};
        sa.sa_sigaction = on_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // A request or a broken pipe that comes while a report is written waits for its end.
        sigemptyset(&sa.sa_mask);
        for (const WatchedSignal& other : WATCHED)
            if (other.kind == SignalKind::Request) sigaddset(&sa.sa_mask, other.sig);
        sigaddset(&sa.sa_mask, SIGPIPE);
        if (::sigaction(w.sig, &sa, nullptr) == 0) w.installed = true;
    }
}

} // namespace

void log_fatal_signals() {
    static const bool done = [] {
        // backtrace() loads the unwinder on its first call, which a handler cannot do safely.
        void* one[1];
        ::backtrace(one, 1);
        static SignalStack* main_thread_stack = new SignalStack; // the main thread's, for good
        (void)main_thread_stack;
        install_handlers(SignalKind::Fault);
        return true;
    }();
    (void)done;
}

void log_termination_signals() {
    static const bool done = [] {
        install_handlers(SignalKind::Request);
        return true;
    }();
    (void)done;
}

SignalStack::SignalStack() {
    stack_t now{};
    if (::sigaltstack(nullptr, &now) != 0 || !(now.ss_flags & SS_DISABLE)) return;
    const long page = ::sysconf(_SC_PAGESIZE);
    const long least = ::sysconf(_SC_SIGSTKSZ);
    if (page <= 0) return;
    std::size_t usable = std::max<std::size_t>(64 * 1024, least > 0 ? static_cast<std::size_t>(least) : 0);
    usable = (usable + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
             static_cast<std::size_t>(page);
    const std::size_t total = usable + static_cast<std::size_t>(page);
    void* mem =
        ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    // A guard page below it: a handler that overruns this stack faults instead of writing on.
    ::mprotect(mem, static_cast<std::size_t>(page), PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + page;
    ss.ss_size = usable;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(mem, total);
        return;
    }
    mem_ = mem;
    size_ = total;
}

SignalStack::~SignalStack() {
    if (!mem_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mem_, size_);
}

} // namespace util
