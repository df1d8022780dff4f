// The host-launcher service: the supervisor with a scripted console and a real user made for the test,
// the privilege drop, and `service run` handed to (or refused by) the service manager.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/service_launcher.hpp"
#include "platform/service_process.hpp"
#include "support/scratch.hpp"
#include "support/service_control.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qlm_test::ScratchDir;

namespace {

using FakeControl = qlm_test::FakeServiceControl;

class FakeSessions final : public service::SessionSource {
public:
    std::optional<service_session::ConsoleSession> active() override {
        std::lock_guard lk(mu_);
        ++looks_;
        return active_;
    }
    // How often the supervisor has asked for the console session.
    int looks() {
        std::lock_guard lk(mu_);
        return looks_;
    }
    bool closing(const std::string& id) override {
        std::lock_guard lk(mu_);
        return closing_.count(id) > 0;
    }
    void set_active(std::optional<service_session::ConsoleSession> s) {
        std::lock_guard lk(mu_);
        active_ = std::move(s);
    }
    void close(const std::string& id) {
        std::lock_guard lk(mu_);
        closing_.insert(id);
    }

private:
    std::mutex mu_;
    std::optional<service_session::ConsoleSession> active_;
    std::set<std::string> closing_;
    int looks_ = 0;
};

// A user of its own for the test, removed again at the end.
class TestUser {
public:
    TestUser() : name_("qlmsvc" + std::to_string(::getpid())) {
        const std::string cmd = "useradd -M -N -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
        if (::system(cmd.c_str()) != 0) return;
        if (passwd* pw = ::getpwnam(name_.c_str())) uid_ = pw->pw_uid;
    }
    ~TestUser() {
        const std::string cmd = "userdel " + name_ + " >/dev/null 2>&1";
        [[maybe_unused]] int rc = ::system(cmd.c_str());
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;
    std::optional<uid_t> uid() const { return uid_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::optional<uid_t> uid_;
};

std::string proc_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
    return "";
}

// The children of this process that run as `uid`, found in procfs.
std::vector<pid_t> children_as(uid_t uid) {
    std::vector<pid_t> out;
    const std::string me = std::to_string(::getpid());
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::string ppid = proc_field(pid, "PPid");
        ppid.erase(0, ppid.find_first_not_of(" \t"));
        if (ppid != me) continue;
        std::string uids = proc_field(pid, "Uid");
        std::istringstream is(uids);
        uid_t real = 0;
        if (is >> real && real == uid) out.push_back(pid);
    }
    return out;
}

using qlm_test::wait_for;

// A stand-in for the program that the user may run: it stays until it is ended.
fs::path host_script(const ScratchDir& dir) {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path script = dir / "fake-host";
    qlm_test::write_text(script, "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return script;
}

TEST(ServiceSupervisor, KeepsOneHostRunningAsTheConsoleUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test makes a user and starts a process as that user";
    TestUser user;
    ASSERT_TRUE(user.uid()) << "useradd failed";
    const uid_t uid = *user.uid();
    ScratchDir dir;
    const fs::path exe = host_script(dir);

    FakeControl control;
    FakeSessions sessions;
    std::thread loop([&] { service::supervise(control, sessions, exe); });

    // No one at the console: a whole poll passes without a child.
    ASSERT_TRUE(wait_for([&] { return control.running.load(); }, 2s));
    std::this_thread::sleep_for(service::POLL_INTERVAL + 500ms);
    EXPECT_TRUE(children_as(uid).empty());

    // Someone at a text console: nothing to show, so no child. The second look after the change has
    // begun only once the first one's start would have been made.
    sessions.set_active(service_session::ConsoleSession{"t1", uid, "", ""});
    const int looked = sessions.looks();
    ASSERT_TRUE(wait_for([&] { return sessions.looks() >= looked + 2 || !children_as(uid).empty(); }, 10s));
    EXPECT_TRUE(children_as(uid).empty()) << "a host for a text console";

    // Someone logs on at a desktop: a child as that user, with the session's environment.
    sessions.set_active(service_session::ConsoleSession{"c1", uid, ":77", "/nonexistent/xauth"});
    std::vector<pid_t> kids;
    // Found once it runs the program: between the drop of privileges and the exec it is still our copy.
    auto running_host = [](pid_t pid) { return proc_field(pid, "Name") == "\tsleep"; };
    ASSERT_TRUE(wait_for(
        [&] {
            kids = children_as(uid);
            return !kids.empty() && running_host(kids[0]);
        },
        5s));
    ASSERT_EQ(kids.size(), 1u);
    const pid_t first = kids[0];
    const std::string want_uid = std::to_string(uid);
    EXPECT_EQ(proc_field(first, "Uid"),
              "\t" + want_uid + "\t" + want_uid + "\t" + want_uid + "\t" + want_uid);
    // The user's environment only: nothing of the service's own (its NOTIFY_SOCKET, say) leaks in.
    const std::pair<std::string, std::string> env[] = {{"USER", user.name()},
                                                       {"LOGNAME", user.name()},
                                                       {"DISPLAY", ":77"},
                                                       {"XAUTHORITY", "/nonexistent/xauth"},
                                                       {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                       {"ASAN_OPTIONS", ""}};
    for (const auto& [name, value] : env)
        EXPECT_EQ(service_session::process_env_value(first, name).value_or(""), value) << name;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/cwd"), "/");

    // The child is killed: it is reaped and a new one takes its place.
    ::kill(first, SIGKILL);
    ASSERT_TRUE(wait_for(
        [&] {
            kids = children_as(uid);
            return kids.size() == 1 && kids[0] != first;
        },
        5s));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first))) << "the killed child was not reaped";
    const pid_t second = kids[0];

    // Its session closes: the child goes, and none starts while nobody is at the console.
    sessions.set_active(std::nullopt);
    sessions.close("c1");
    ASSERT_TRUE(wait_for([&] { return children_as(uid).empty(); }, 5s));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(second)));

    // A new session gets a new child; the stop ends and reaps it.
    sessions.set_active(service_session::ConsoleSession{"c2", uid, ":77", ""});
    ASSERT_TRUE(wait_for([&] { return children_as(uid).size() == 1; }, 5s));
    const pid_t third = children_as(uid)[0];
    control.stop().send();
    loop.join();
    EXPECT_TRUE(control.stopped.load());
    EXPECT_TRUE(children_as(uid).empty());
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(third))) << "the last child was not reaped";
}

// A child whose drop of privileges fails ends with 127 instead of running anything.
TEST(ServiceSupervisor, FailedPrivilegeDropEndsTheChild) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user first";
    TestUser user;
    ASSERT_TRUE(user.uid()) << "useradd failed";
    auto target = service_process::lookup_user(*user.uid());
    ASSERT_TRUE(target);
    ScratchDir dir;
    const fs::path marker = dir / "ran";
    fs::permissions(dir.path(), fs::perms::all);

    pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        // As nobody, setgroups and setuid to the test user must fail.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto pid = service_process::spawn_as_user(*target, "/usr/bin/touch", {marker.string()}, {});
        if (!pid) ::_exit(3);
        int status = 0;
        ::waitpid(*pid, &status, 0);
        ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 127 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(tester, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(marker));
}

// `service install` by someone who is not root: the unit folder refuses the file, nothing is printed and
// systemctl is not asked.
TEST(ServiceInstall, WithoutRootFailsSilently) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    ScratchDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        bool printed = false, asked = false;
        auto r = service::install_at(
            dir.path(), "/usr/bin/env",
            [&](const std::vector<std::string>&) -> Result<> {
                asked = true;
                return {};
            },
            [&](std::string_view) { printed = true; });
        if (r || printed || asked) ::_exit(3);
        const bool denied = r.error().message() == "IO error in winapi call" &&
                            r.error().causes().size() == 1 && r.error().causes()[0] == "Permission denied";
        ::_exit(denied ? 0 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no setuid, 3: succeeded or printed, 4: another error";
    EXPECT_FALSE(fs::exists(dir / "quillmaren.service"));
}

// --- `service run` against the service manager's notification socket ---------------------------------

struct AppRun {
    pid_t pid = -1;
    fs::path err;
};

AppRun start_app(const ScratchDir& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env) {
    AppRun run;
    run.err = dir / "stderr";
    std::vector<std::string> words{QLM_APP};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    auto env_words = qlm_test::changed_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_words)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&run.pid, QLM_APP, &fa, nullptr, argv.data(), envp.data()) != 0) run.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return run;
}

int wait_exit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
}

std::map<std::string, std::optional<std::string>> isolated_env(const ScratchDir& dir) {
    return {{"ProgramData", (dir / "pd").string()},
            {"APPDATA", (dir / "ad").string()},
            {"HOME", dir.path().string()},
            {"NOTIFY_SOCKET", std::nullopt},
            {"QLM_NO_UPDATE_CHECK", "1"}};
}

TEST(ServiceRun, FromAShellIsNotAService) {
    struct Case {
        std::vector<std::string> args;
        std::string prefix;
    } cases[] = {{{"service", "run"}, "Error: service: not started by the service manager"},
                 {{"sas-service"}, "Error: sas-service: not started by the service manager"}};
    for (const auto& c : cases) {
        ScratchDir dir;
        auto run = start_app(dir, c.args, isolated_env(dir));
        ASSERT_GT(run.pid, 0);
        EXPECT_EQ(wait_exit(run.pid), 1);
        // The report follows whatever the log wrote on standard error before it.
        const std::string err = qlm_test::read_text(run.err);
        EXPECT_TRUE(err.starts_with(c.prefix) || err.find("\n" + c.prefix) != std::string::npos) << err;
    }
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        char buf[256];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool ok_ = false;
};

// Ready once it runs, stopping on SIGTERM (which the kernel may hand to any of its threads), exit 0.
TEST(ServiceRun, ReportsReadyAndStopsOnSigterm) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"service", "run"}, std::vector<std::string>{"sas-service"}}) {
        ScratchDir dir;
        NotifySocket notify(dir / "notify");
        ASSERT_TRUE(notify.ok());
        auto env = isolated_env(dir);
        env["NOTIFY_SOCKET"] = (dir / "notify").string();
        auto run = start_app(dir, args, env);
        ASSERT_GT(run.pid, 0);
        EXPECT_EQ(notify.next(20s), "READY=1") << args[0] << ": " << qlm_test::read_text(run.err);
        // Several stop requests in a row are one stop.
        ::kill(run.pid, SIGTERM);
        ::kill(run.pid, SIGTERM);
        EXPECT_EQ(notify.next(10s), "STOPPING=1") << args[0];
        EXPECT_EQ(wait_exit(run.pid), 0) << args[0] << ": " << qlm_test::read_text(run.err);
    }
}

} // namespace
