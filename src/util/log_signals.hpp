#pragma once
// Word of a death by signal. A process that dies of a signal runs none of its own code, so without this
// it ends with nothing in its log. The handlers write one event line in the log's format (and for a
// fault a backtrace) to standard error and to the log file, then let the signal end the process as it
// would have: the exit status stays the signal's, and a core, where one is made, shows the fault.
// At signal time they only use what is async-signal-safe: write(2) on descriptors opened beforehand,
// no lock, no allocation.

#include <cstddef>

namespace util {

// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT (and SIGPIPE while it still ends the process), each logged
// with a backtrace. A handler already in place for one of them (a sanitizer's) is kept: it gets the
// signal after the line. Gives the calling thread a signal stack (SignalStack) for good. Call once the
// log is set up; later calls do nothing.
void log_fatal_signals();

// SIGTERM, SIGINT, SIGHUP and SIGQUIT, only those still at the default action: the line names the
// sender. For a mode with no handling of its own; one that sets up its own later (an Asio signal set)
// replaces this. A library that takes only signals left at the default (SDL's quit event) must get
// them before this is called, or not at all.
void log_termination_signals();

// The descriptor the log file is written through (-1 while there is none) and whether the standard error
// output is coloured, for a writer that may take no lock: both read an atomic only. Kept by the log.
int log_file_descriptor();
bool log_colours_stderr();

// An alternate signal stack for the calling thread while this lives, so that a stack overflow in it can
// still be reported. None is made when the thread already has one (a sanitizer gives each thread its
// own).
class SignalStack {
public:
    SignalStack();
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    void* mem_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace util
