#pragma once
// The host-launcher service as a systemd system unit: the unit text, its installation into a unit folder
// and its removal, with systemctl behind a seam.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace service_unit {

inline constexpr std::string_view UNIT_NAME = "quillmaren.service";
inline constexpr std::string_view DEFAULT_UNIT_DIR = "/etc/systemd/system";

// systemctl with these arguments (without the program name); fails unless it exits with 0.
using Systemctl = std::function<Result<>(const std::vector<std::string>& args)>;
// Runs /bin/systemctl (or systemctl on PATH).
Result<> run_systemctl(const std::vector<std::string>& args);

// The program's path as the first word of an ExecStart line: in double quotes, `%` as `%%`. systemd
// expands no variables in that word, so `$` stays as it is (doubled it would name another file), and it
// refuses a program path with a quote, a backslash or a control character, so such a path is an error.
Result<std::string> exec_path_word(std::string_view path);

// The unit file that runs `<exe> service run` as root, ready before it reports in (Type=notify), enabled
// for the multi-user target. Fails for a path systemd cannot run.
Result<std::string> unit_text(const std::filesystem::path& exe, std::string_view display_name,
                              std::string_view description);

// Succeeds only when `exe` and every folder above it belong to root and are writable by nobody else:
// a root service must not run a program that a user can replace.
Result<> check_root_owned(const std::filesystem::path& exe);

struct Unit {
    std::filesystem::path exe;
    std::string display_name;
    std::string description;
};

// Creates `dir`/quillmaren.service (never over an existing file), then daemon-reload and enable. A
// failure leaves no unit file behind. Errors: "IO error in winapi call" with the system error as cause.
Result<> install(const std::filesystem::path& dir, const Unit& unit, const Systemctl& systemctl);

// disable, remove the unit file, daemon-reload. Fails when no unit is installed.
Result<> uninstall(const std::filesystem::path& dir, const Systemctl& systemctl);

} // namespace service_unit
