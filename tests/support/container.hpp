#pragma once
// A throwaway machine with a real systemd as PID 1: this machine's own root, read-only under a tmpfs
// overlay, booted by systemd-nspawn from a private mount namespace, with only a loopback network.
//
//   if (auto why = testsupport::Container::missing()) GTEST_SKIP() << *why;
//   testsupport::Container box;
//   ASSERT_TRUE(box.ok()) << box.logs();
//   auto r = box.run({"systemctl", "is-system-running"});
//
// Inside: our programs at APP, RENDEZVOUS and X_RECEIVER, the scripts of tests/support/container at
// SCRIPTS, and /out, the host folder out() (/out/user is writable by every user). Every command runs
// as a transient unit of the container's systemd, which bounds and reaps it. The destructor halts the
// container and removes every process, mount and cgroup it made; a construction also sweeps what a
// killed earlier run left. No user namespace: root inside is root, so this is a fixture, not a boundary.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace testsupport {

struct Bind {
    std::filesystem::path host;
    std::string inside;
    bool read_only = true;
};

struct RunOptions {
    std::optional<std::string> user;           // else root
    std::map<std::string, std::string> env;    // systemd passes nothing else of ours
    std::optional<std::chrono::seconds> limit; // run: 60 s; start: what is left of the container's life
};

struct RunResult {
    int status = -1; // the command's exit status; -1 when it could not be run or waited for
    std::string out, err;
    bool ok() const { return status == 0; }
};

struct ContainerOptions {
    std::vector<Bind> binds;
    // Shell text run once before the first boot, as root on the host side of the private mount
    // namespace, with ROOT set to the container's root folder.
    std::string prepare;
    // The container's whole life, reboots included.
    std::chrono::seconds limit{300};
};

// A user logged on at seat0 with an X display of its own, whose leader is that display's Xvfb.
struct SeatSession {
    std::string id, user, display, xauthority;
    // DISPLAY and XAUTHORITY, for a command of the session's user on that display.
    std::map<std::string, std::string> x_env() const;
};

struct Certificate {
    std::string cert, key; // paths inside
};

class Container {
public:
    static constexpr std::string_view APP = "/usr/local/bin/quillmaren";
    static constexpr std::string_view RENDEZVOUS = "/usr/local/bin/quillmaren-rendezvous";
    static constexpr std::string_view X_RECEIVER = "/usr/local/bin/qlm_x_receiver";
    static constexpr std::string_view SCRIPTS = "/qlm";

    // Why a container cannot run here (not root, no systemd-nspawn, no overlayfs, ...); nullopt when
    // it can. The only reason a container test may skip.
    static std::optional<std::string> missing();

    // Boots and waits until the system is up. A failure is reported through GoogleTest with the logs;
    // ok() is false then.
    explicit Container(ContainerOptions options = {});
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    bool ok() const { return pid1_ > 0; }
    // The host side of /out.
    const std::filesystem::path& out() const { return out_; }
    // The host's path of a file inside, through PID 1's root: no absolute symbolic link on the way.
    std::filesystem::path file(const std::string& inside) const;
    // Writes a file inside (into the overlay), replacing it.
    bool write(const std::string& inside, std::string_view text, mode_t mode = 0644) const;

    // Runs `argv` and waits for it: stdin is empty, stdout and stderr are returned.
    RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;
    // Starts `argv` as the transient unit `unit` without waiting; its output goes to /out/UNIT.log.
    bool start(const std::string& unit, const std::vector<std::string>& argv,
               const RunOptions& options = {}) const;
    // `systemctl --no-block reboot`, then waits for the new boot to be up.
    bool reboot();

    bool add_user(const std::string& name) const;
    // Opens a seat0 session for `user` on `display` (":8") and waits until logind records it active with
    // that display and the display answers. `program`, when given, starts in the session as the user
    // with the session's environment plus `env`; its output goes with Xvfb's to /out/qlm-seat-N.log.
    std::optional<SeatSession> seat_session(const std::string& user, const std::string& display,
                                            const std::vector<std::string>& program = {},
                                            const std::map<std::string, std::string>& env = {}) const;

    // A server certificate for `name` from a root only this container trusts; `name` resolves to
    // `address` inside.
    std::optional<Certificate> certificate(const std::string& name,
                                           const std::string& address = "127.0.0.1") const;
    // Our rendezvous server where the built-in endpoints look for it (quillmaren.net, 127.0.0.1:443,
    // TLS), up once it listens. Its log is rendezvous_log().
    bool start_rendezvous() const;
    std::filesystem::path rendezvous_log() const { return out_ / "qlm-rendezvous.log"; }

    // Polls `pred` every 100 ms for at most `limit`; its last answer.
    static bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit);
    // Whether the host file `path` holds `needle` (`times` times over).
    static bool holds(const std::filesystem::path& path, std::string_view needle, std::size_t times = 1);
    static std::string read(const std::filesystem::path& path);

    // The console, every log in /out, the journal of this boot and the failed units, cut to size.
    std::string logs() const;

private:
    bool boot_wait();
    // nsenter'ed systemd-run with `unit_options` for `argv`.
    std::vector<std::string> systemd_run(const std::vector<std::string>& unit_options,
                                         const std::vector<std::string>& argv,
                                         const RunOptions& options) const;
    void halt();

    std::filesystem::path scratch_, out_;
    std::string cgroup_;
    std::chrono::steady_clock::time_point end_;
    pid_t runner_ = -1;
    pid_t pid1_ = -1;
};

} // namespace testsupport
