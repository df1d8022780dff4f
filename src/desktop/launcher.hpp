#pragma once
// Starts the program a RunCommand event names, on a short thread of its own, so a slow program start
// never holds up the input that follows. Nothing is reported or logged.

#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The body of one detached launcher thread: std::thread(CommandLauncherThread{cmd, console}).detach().
// `cmd` is already trimmed and not empty.
class CommandLauncherThread {
public:
    CommandLauncherThread(std::string cmd, bool console) : cmd_(std::move(cmd)), console_(console) {}
    void operator()() const;

private:
    std::string cmd_;
    bool console_;
};

// USERPROFILE when set, valid UTF-8 and not empty, else HOME likewise, else "/".
std::string working_directory();

// The shell path's split: at the first U+0020 only (a tab does not split), both parts trimmed.
struct FileAndParams {
    std::string file;
    std::string params;
};
FileAndParams split_file_params(std::string_view cmd);

// Parameters split into arguments by the Windows command-line rules (blanks and tabs separate; double
// quotes group; backslashes escape a quote only when they precede one).
std::vector<std::string> split_arguments(std::string_view params);

// What the launcher executes for (cmd, console), resolved against PATH: argv[0] is the program's path.
// Empty when nothing can be started (no terminal or opener found).
std::vector<std::string> command_argv(std::string_view cmd, bool console);

} // namespace launcher
