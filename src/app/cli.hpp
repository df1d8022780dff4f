#pragma once
// The command-line grammar: an optional subcommand selects the run mode; none means the desktop GUI.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

struct Host {
    bool operator==(const Host&) const = default;
};
struct Connect {
    std::uint64_t id = 0;
    bool operator==(const Connect&) const = default;
};
struct Id {
    bool reset = false;
    bool operator==(const Id&) const = default;
};
struct Shot {
    std::string out = "shot.png";
    bool operator==(const Shot&) const = default;
};
enum class ServiceAction { Install, Uninstall, Run };
struct Service {
    ServiceAction action = ServiceAction::Install;
    bool operator==(const Service&) const = default;
};
struct SasService {
    bool operator==(const SasService&) const = default;
};
struct Testinject {
    bool operator==(const Testinject&) const = default;
};
struct WallpaperTest {
    bool operator==(const WallpaperTest&) const = default;
};
struct ClipFilesTest {
    bool operator==(const ClipFilesTest&) const = default;
};

using Commands =
    std::variant<Host, Connect, Id, Shot, Service, SasService, Testinject, WallpaperTest, ClipFilesTest>;

struct Cli {
    std::optional<Commands> command;
    bool operator==(const Cli&) const = default;
};

// What happens instead of a mode: help (code 0, on standard output) or a usage error (code 2, on
// standard error, with the usage text).
struct Exit {
    int code = 0;
    std::string out;
    std::string err;
};

using Parsed = std::variant<Cli, Exit>;

// `args` is the whole argument list, the program path first.
Parsed parse(const std::vector<std::string>& args);

// A device ID: decimal digits with an optional leading "+", at most 18446744073709551615; nothing else.
std::optional<std::uint64_t> parse_device_id(std::string_view text);

} // namespace cli
