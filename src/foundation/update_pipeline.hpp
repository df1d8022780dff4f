#pragma once
// The pieces of the release check and the install, and the seams they reach the world through:
// fetching over HTTPS, the private folder, the relaunch script's start, the installer and the exit.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/update_info.hpp"
#include "util/error.hpp"

namespace update {

// The product's web host: the manifest lives there, and packages are taken from nowhere else.
inline constexpr std::string_view WEB_HOST = "quillmaren.net";
inline constexpr std::string_view MANIFEST_PATH = "/resource/latest.json";
inline constexpr std::string_view PACKAGE_NAME = "Quillmaren-update.deb";
inline constexpr std::string_view SCRIPT_NAME = "Quillmaren-relaunch.sh";
// Beside the package: the installer's exit status once it has ended ("-" when it never started), and
// what it printed.
inline constexpr std::string_view STATUS_NAME = "installer.status";
inline constexpr std::string_view INSTALLER_LOG_NAME = "installer.log";
inline constexpr std::chrono::seconds CHECK_TIMEOUT{8};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{120};
// The most a manifest or a package may hold: a few short texts, and far more than any real release.
inline constexpr std::uint64_t MANIFEST_CAP = 64 * 1024;
inline constexpr std::uint64_t PACKAGE_CAP = std::uint64_t{512} * 1024 * 1024;

// The marker the executable carries ("QLM-FILEVERSION:" and the version), read by the relaunch script.
std::string_view version_marker();

// Major, minor and patch of a version text split at '.', '-' and '+'; a missing, empty, non-decimal or
// overflowing part reads as 0, parts after the third are ignored.
std::array<std::uint32_t, 3> triple(std::string_view version);
// Whether `candidate` is newer than the running version.
bool version_gt(std::string_view candidate);

// The manifest's release: an object with the texts "version" and "url" and maybe "sha256", all trimmed.
std::optional<UpdateInfo> parse_manifest(std::string_view body);

// "https://" + host + "/" begins `url`, byte for byte.
bool from_host(std::string_view url, std::string_view host);

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// `s` as one sh word in single quotes; a quote inside becomes '\''.
std::string sh_quote(std::string_view s);
// The script that starts `exe` again once its marker names a version other than `old`, or as soon as
// `status` says the installer has ended (nothing when it says the installer never started), or after
// about two minutes whatever is there.
std::string relaunch_script(std::string_view exe, std::string_view old, std::string_view status);

// Takes the body piece by piece as it arrives; an error ends the transfer and is the fetch's error.
using Sink = std::function<Result<>(std::string_view piece)>;
struct Fetched {
    std::string url; // where the body came from, after redirects
};
// GET `url`, handing the body to `sink`; a body of more than `cap` bytes fails the fetch.
using Fetch = std::function<Result<Fetched>(const std::string& url, std::chrono::seconds timeout,
                                            std::uint64_t cap, const Sink& sink)>;
// Starts a program; true when it started.
using Launch = std::function<bool(const std::vector<std::string>& argv)>;
// Hands argv over as the installer that leaves its exit status in `status`; true when it will run.
using Installer =
    std::function<bool(const std::vector<std::string>& argv, const std::filesystem::path& status)>;

// GET over HTTPS alone, redirects included; the status is not examined. A body announced or arriving
// larger than `cap` ends the transfer there with an error saying so; the rest is never read.
Result<Fetched> fetch_https(const std::string& url, std::chrono::seconds timeout, std::uint64_t cap,
                            const Sink& sink);
// argv in a session of its own, fully detached (no zombie left behind, standard streams to /dev/null).
bool start_detached(const std::vector<std::string>& argv);
// argv (found on PATH) run by a shell in a process session of its own that stays argv's parent until
// argv ends and then writes argv's exit status to `status`; what they print goes to the installer log
// beside `status`. pkexec needs that live parent: it refuses a caller whose parent has gone. The shell
// starts argv only once this process has ended, so call it right before ending. False, and nothing
// runs, when argv's program is not found.
bool start_installer(const std::vector<std::string>& argv, const std::filesystem::path& status);
// Flushes the log and ends the process with code 0 at once.
[[noreturn]] void exit_for_installer();

struct Seams {
    std::string host = std::string(WEB_HOST);
    Fetch fetch = fetch_https;
    // The folder the install's own fresh folder is made in.
    std::function<std::optional<std::filesystem::path>()> folder;
    std::function<std::optional<std::filesystem::path>()> executable;
    Launch relaunch = start_detached;
    Installer installer = start_installer;
    std::function<void()> exit = exit_for_installer;
};

// The private per-user folder, this executable, and the rest as above.
Seams real_seams();

// The seams check_blocking() and install() use from now on; the GUI's tests point them at loopback.
void use_seams(Seams seams);

std::optional<UpdateInfo> check_blocking(const Seams& seams);
// The whole install on the calling thread; returns only when it did not hand over to the installer.
void install_blocking(const std::string& url, const std::string& sha256, const Seams& seams);

} // namespace update
