#include "platform/service_dispatch.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

namespace service_dispatch {

void StopChannel::send() {
    {
        std::lock_guard lk(mu_);
        ++pending_;
    }
    cv_.notify_all();
}

void StopChannel::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool StopChannel::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return pending_ > 0 || closed_; })) return false;
    if (pending_ > 0) --pending_;
    return true;
}

namespace {

class NotifyControl final : public ServiceControl {
public:
    bool report_running() override { return ::sd_notify(0, "READY=1") > 0; }
    void report_stopped() override { ::sd_notify(0, "STOPPING=1"); }
    StopChannel& stop() override { return stop_; }

private:
    StopChannel stop_;
};

// The thread that reads the signalfd. SIGTERM is blocked only on it and the threads it starts, so a
// SIGTERM the kernel hands to another thread of the process (the run time's workers) is passed on to it.
std::atomic<pid_t> g_dispatcher_tid{0};

void forward_term(int) {
    const int saved = errno;
    if (pid_t tid = g_dispatcher_tid.load(); tid != 0) ::syscall(SYS_tgkill, ::getpid(), tid, SIGTERM);
    errno = saved;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<> io_failure(const char* what) {
    return util::fail("{}: {}", what, std::strerror(errno));
}

// Reads every pending SIGTERM; true when there was at least one.
bool drain_signals(int sfd) {
    bool any = false;
    signalfd_siginfo info{};
    while (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        any = true;
    return any;
}

} // namespace

Result<> run(std::string_view, const ServiceEntry& entry) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return util::fail("not started by the service manager");

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old_mask;
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &term, &old_mask); rc != 0) {
        errno = rc;
        return io_failure("cannot block SIGTERM");
    }
    g_dispatcher_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    struct sigaction forward {};
    forward.sa_handler = forward_term;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    struct sigaction old_action {};
    ::sigaction(SIGTERM, &forward, &old_action);

    auto restore = [&] {
        ::sigaction(SIGTERM, &old_action, nullptr);
        g_dispatcher_tid.store(0);
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    };

    Fd sfd{::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK)};
    Fd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (sfd.fd < 0 || done.fd < 0) {
        auto r = io_failure("cannot watch for the stop request");
        restore();
        return r;
    }

    NotifyControl control;
    // The body's thread inherits the blocked SIGTERM, so only the signalfd ever sees it.
    std::thread body([&] {
        entry(control);
        ::eventfd_write(done.fd, 1);
    });
    for (;;) {
        pollfd fds[2] = {{sfd.fd, POLLIN, 0}, {done.fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            // Without the signalfd no stop can be heard any more: let the body end rather than hang.
            control.stop().close();
            body.join();
            restore();
            return io_failure("cannot wait for the stop request");
        }
        if ((fds[0].revents & POLLIN) != 0 && drain_signals(sfd.fd)) control.stop().send();
        if ((fds[1].revents & POLLIN) != 0) break;
    }
    body.join();
    // A SIGTERM that came after the body ended must not end the process once it is unblocked, nor one
    // that another thread took and has not yet passed on: its handler may run only after the old
    // action is back. The process is ending, so a late one is ignored rather than fatal.
    drain_signals(sfd.fd);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    old_action = ignore;
    restore();
    return {};
}

} // namespace service_dispatch
