// The application's start-up as a real process: fast paths, logging, configuration, exit codes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/wallpaper.hpp"
#include "support/scratch.hpp"

extern char** environ;

namespace fs = std::filesystem;
using qlm_test::read_text;
using qlm_test::ScratchDir;
using qlm_test::write_text;

namespace {

struct Outcome {
    int code = -1;
    std::string out, err;
};

// Runs the application with `args` and the environment changed by `env` (an empty value unsets).
Outcome run_app(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::string> envs = qlm_test::changed_environment(env);
    std::vector<char*> envp, argv;
    for (auto& s : envs)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = QLM_BINARY_DIR "/quillmaren";
    argv.push_back(exe.data());
    std::vector<std::string> args_copy = args;
    for (auto& a : args_copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Outcome o;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* bufs[2] = {&o.out, &o.err};
    int open_fds = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                bufs[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    if (open_fds > 0) ::kill(pid, SIGKILL);
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir / "tmp");
        env = {{"ProgramData", (dir / "pd").string()},
               {"APPDATA", (dir / "ad").string()},
               {"TMPDIR", (dir / "tmp").string()},
               {"HOME", (dir / "home").string()},
               {"XDG_DATA_HOME", std::nullopt},
               {"QLM_LOG", std::nullopt},
               {"QLM_DEVICE_UUID", std::nullopt},
               {"NO_COLOR", "1"},
               // Whatever a mode does, it stays on this machine.
               {"QLM_API_BASE", "http://127.0.0.1:9"},
               {"QLM_WS_URL", "ws://127.0.0.1:9/ws"}};
    }
    Outcome run(const std::vector<std::string>& args) { return run_app(args, env); }
    fs::path data() const { return dir / "pd" / "quillmaren"; }
    fs::path log() const { return data() / "quillmaren.log"; }
    std::string first_log_line() const {
        std::string text = read_text(log());
        return text.substr(0, text.find('\n'));
    }
    void block(const fs::path& p) {
        fs::create_directories(p.parent_path());
        write_text(p, "x");
    }

    ScratchDir dir;
    std::map<std::string, std::optional<std::string>> env;
};

constexpr std::string_view START_LINE = "quillmaren: Quillmaren v1.0.78 starting";

// Whether user 65534 can open `path` for reading, asked of a child that has become that user.
bool readable_by_nobody(const fs::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST_F(Startup, SasServiceFastPathTouchesNothing) {
    auto o = run({"sas-service"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Error: sas-service: not started by the service manager\n");
    EXPECT_TRUE(o.out.empty());
    EXPECT_FALSE(fs::exists(dir / "pd"));
    EXPECT_FALSE(fs::exists(dir / "ad"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(Startup, OtherSpellingsGoThroughTheParserAndRecreateTheLog) {
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all);
    write_text(log(), "left over from an earlier run\n");
    auto o = run({"SAS-SERVICE"});
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("SAS-SERVICE"), std::string::npos);
    EXPECT_TRUE(first_log_line().ends_with(START_LINE)) << first_log_line();
    EXPECT_EQ(read_text(log()).find("left over"), std::string::npos);

    // The fast path looks at the first argument only.
    o = run({"host", "sas-service"});
    EXPECT_EQ(o.code, 2);
}

TEST_F(Startup, HelpAndUsageExitCodes) {
    auto o = run({"--help"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("connect"), std::string::npos);
    EXPECT_EQ(o.out.find("sas-service"), std::string::npos);
    EXPECT_TRUE(first_log_line().ends_with(START_LINE)) << first_log_line();

    struct Case {
        std::vector<std::string> args;
        const char* err_part;
    };
    const Case cases[] = {
        {{"service"}, "Usage: quillmaren service"},
        {{"connect", "-5"}, "invalid device ID '-5'"},
        {{"connect", "18446744073709551616"}, "invalid device ID"},
        {{"nope"}, "nope"},
    };
    for (const auto& c : cases) {
        o = run(c.args);
        EXPECT_EQ(o.code, 2) << c.args[0];
        EXPECT_TRUE(o.out.empty()) << c.args[0];
        EXPECT_NE(o.err.find(c.err_part), std::string::npos) << o.err;
        // Configuration and logging come first.
        EXPECT_TRUE(first_log_line().ends_with(START_LINE));
        EXPECT_TRUE(fs::exists(data() / "device.id"));
    }
}

// A service mode started from a shell, not by the service manager.
TEST_F(Startup, ServiceModesOutsideTheServiceManagerFailCleanly) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {{"service", "run"}, "Error: service: not started by the service manager\n"},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        EXPECT_EQ(o.code, 1) << c.err;
        // Standard error ends with the report; the start line came before it.
        EXPECT_TRUE(o.err.ends_with(c.err)) << o.err;
    }
}

// Whoever reads device.id can register its UUID with a key of their own and take over the device's ID.
// The folder was made beforehand where every user reaches it (a package, a mkdir under umask 022): the
// first start makes it private; a second start, after an older version left it and device.id readable
// again, keeps the UUID and makes both private once more.
TEST_F(Startup, TheDeviceCredentialIsPrivateInAFolderOthersCouldRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another user";
    std::string tmpl = "/tmp/qlm-shared.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path shared = tmpl, data = shared / "pd" / "quillmaren";
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{shared};
    fs::create_directories(data);
    for (const auto& p : {shared, shared / "pd", data})
        ::chmod(p.c_str(), 0755);
    write_text(data / "probe", "x");
    ::chmod((data / "probe").c_str(), 0644);
    ASSERT_TRUE(readable_by_nobody(data / "probe")) << "this test could not see a leak";
    env["ProgramData"] = (shared / "pd").string();

    std::string uuid;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "a new install" : "an install an older version left readable");
        auto o = run({"--help"});
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(mode_of(data), 0700u);
        for (const char* name : {"device.id", "device.key"}) {
            EXPECT_EQ(mode_of(data / name), 0600u) << name;
            EXPECT_FALSE(readable_by_nobody(data / name)) << name;
        }
        EXPECT_FALSE(readable_by_nobody(data / "probe"));
        if (start == 0) uuid = read_text(data / "device.id");
        EXPECT_EQ(read_text(data / "device.id"), uuid) << "the device keeps its identity";
        ::chmod(data.c_str(), 0755);
        ::chmod((data / "device.id").c_str(), 0644);
    }
}

// With no data folder of its own the log would go to the shared temporary folder, where another user
// has planted a file for everybody to write: it is left alone, and the run says where it logs instead.
TEST_F(Startup, ALogFilePlantedForThisUserIsLeftAloneAndTheRunSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
    block(data());
    block(dir / "ad" / "quillmaren");
    block(dir / "tmp" / ("quillmaren-" + std::to_string(::geteuid())));
    const fs::path planted = dir / "tmp" / "quillmaren.log";
    write_text(planted, "planted");
    ::chmod(planted.c_str(), 0666);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    auto o = run({"--help"});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("the log file " + planted.string() +
                         " is not used (it belongs to user 65534): this run logs to standard error only"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(START_LINE), std::string::npos) << o.err;
    EXPECT_EQ(read_text(planted), "planted");
}

TEST_F(Startup, NoDataDirectoryMeansEvenHelpFails) {
    block(data());
    block(dir / "ad" / "quillmaren");
    block(dir / "tmp" / ("quillmaren-" + std::to_string(::geteuid())));
    auto o = run({"--help"});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.out.empty());
    EXPECT_TRUE(o.err.ends_with("Error: could not persist device id in any data directory\n")) << o.err;
    // Logging fell back to the bare temporary directory.
    const std::string text = read_text(dir / "tmp" / "quillmaren.log");
    EXPECT_TRUE(text.substr(0, text.find('\n')).ends_with(START_LINE)) << text;
}

TEST_F(Startup, AFolderWhereTheDeviceKeyBelongsIsNamedAtEveryStart) {
    fs::create_directories(data() / "device.key");
    for (int start = 0; start < 2; ++start) {
        auto o = run({"--help"});
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_NE(read_text(log()).find("device key " + (data() / "device.key").string() +
                                        " is a folder: a new key that cannot be stored is used until exit; "
                                        "controllers that pinned the old key will refuse this host until they "
                                        "forget it"),
                  std::string::npos)
            << "start " << start << ":\n" << read_text(log());
        EXPECT_TRUE(fs::is_directory(data() / "device.key"));
    }
}

TEST_F(Startup, ColourRulesAndFilter) {
    env["NO_COLOR"] = "";
    auto o = run({"--help"});
    EXPECT_NE(o.err.find("\x1b["), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(START_LINE), std::string::npos);
    EXPECT_EQ(read_text(log()).find('\x1b'), std::string::npos);

    env["NO_COLOR"] = std::nullopt;
    o = run({"--help"});
    EXPECT_NE(o.err.find("\x1b["), std::string::npos);

    env["NO_COLOR"] = "1";
    o = run({"--help"});
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(START_LINE), std::string::npos);

    env["QLM_LOG"] = "quillmaren=loud"; // unparsable: the default filter
    o = run({"--help"});
    EXPECT_NE(o.err.find(START_LINE), std::string::npos);

    env["QLM_LOG"] = "warn";
    o = run({"--help"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err.find(START_LINE), std::string::npos) << o.err;
    EXPECT_EQ(read_text(log()), ""); // re-created, and nothing passed the filter
}

TEST_F(Startup, AVanishedReaderCostsTheTextNotTheProcess) {
    // Standard error is a pipe nobody reads any more: writes fail with EPIPE instead of killing us.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 2);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        for (const auto& [k, v] : env) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        ::execl(QLM_BINARY_DIR "/quillmaren", "quillmaren", "connect", "-5", nullptr);
        ::_exit(127);
    }
    ::close(p[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 2); // the usage error, reported into the void
    EXPECT_TRUE(first_log_line().ends_with(START_LINE));
}

TEST(WallpaperRepair, OnlyTheBlankImageIsReplaced) {
    struct Case {
        std::string current;
        std::optional<std::string> stored;
        std::optional<std::string> set_to;
    };
    const Case cases[] = {
        {"/tmp/quillmaren_blank.bmp", "/home/u/sea.jpg", "/home/u/sea.jpg"},
        {"C:\\TEMP\\QUILLMAREN_BLANK.BMP", "/home/u/sea.jpg", "/home/u/sea.jpg"},
        {"quillmaren_blank.bmp", "/w.png", "/w.png"},
        {"/tmp/quillmaren_blank.bmp", std::nullopt, ""}, // no wallpaper rather than the black picture
        {"/tmp/quillmaren_blank.bmp.old", "/w.png", std::nullopt},
        {"uillmaren_blank.bmp", "/w.png", std::nullopt}, // 19 characters
        {"/home/u/sea.jpg", "/w.png", std::nullopt},
        {"", "/w.png", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string> set_to;
        wallpaper::Desktop d{[&] { return c.current; }, [&] { return c.stored; },
                             [&](const std::string& p) { set_to = p; }};
        wallpaper::repair_blank_wallpaper(d);
        EXPECT_EQ(set_to, c.set_to) << c.current;
    }
}
