#include "desktop/launcher.hpp"
#include "util/utf8.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace launcher;

namespace {

// Sets or unsets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits for a file the started program writes last; programs start detached, so there is no exit to
// wait for.
bool wait_for(const fs::path& p, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// Child processes of this process that have ended but were never collected.
int zombie_children() {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    while (auto* e = ::readdir(proc)) {
        std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(fs::path("/proc") / name / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && state == 'Z') ++count;
    }
    ::closedir(proc);
    return count;
}

// A scratch folder with stub programs on PATH: each records its arguments (NUL-separated), its working
// directory and its environment into files named after it, the argument file last.
class LauncherRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qlm-launcher-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(bin());
        fs::create_directories(home());
        fs::create_directories(out());
        // The terminal stub records, then runs what follows -e, as a terminal would.
        stub("x-terminal-emulator", "shift; exec \"$@\"");
        stub("xdg-open", "");
        stub("record", "");
        env_.set("PATH", bin().string() + ":/usr/bin:/bin");
        env_.set("USERPROFILE", home().string());
        env_.set("QLM_STUB_OUT", out().string());
        env_.set("QLM_PASSWORD", "unattended-secret");
        // The console keeps an interactive shell open after the command; here it ends at once.
        env_.set("SHELL", "/bin/true");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path bin() const { return dir_ / "bin"; }
    fs::path home() const { return dir_ / "home"; }
    fs::path out() const { return dir_ / "out"; }

    void stub(const std::string& name, const std::string& then) {
        auto p = bin() / name;
        std::ofstream f(p);
        f << "#!/bin/sh\n"
          << "o=\"$QLM_STUB_OUT/" << name << "\"\n"
          << "pwd > \"$o.cwd\"; env > \"$o.env\"\n"
          << "printf '%s\\0' \"$@\" > \"$o.tmp\"; mv \"$o.tmp\" \"$o.args\"\n"
          << then << "\n";
        f.close();
        fs::permissions(p, fs::perms::owner_all);
    }

    std::vector<std::string> args_of(const std::string& name) {
        auto p = out() / (name + ".args");
        if (!wait_for(p)) return {"<" + name + " never ran>"};
        return split_nul(read_file(p));
    }

    EnvGuard env_;
    fs::path dir_;
};

} // namespace

TEST(LauncherText, TrimsEveryUnicodeWhiteSpace) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"  notepad  ", "notepad"},
        {"\t\r\n notepad x \n", "notepad x"},
        {"\u3000\u00a0\u2003cmd\u2028\u0085", "cmd"},
        {"   ", ""},
        {"", ""},
        {"a\u00a0b", "a\u00a0b"},   // inner white space stays
        {"\xff \xff", "\xff \xff"}, // invalid bytes are not white space
        {"中文 ", "中文"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::trim_unicode(c.in), c.out) << c.in;
}

TEST(LauncherText, SplitsAtTheFirstBlankOnly) {
    struct Case {
        std::string cmd, file, params;
    };
    const std::vector<Case> cases = {
        {"notepad", "notepad", ""},
        {"notepad    notes.txt", "notepad", "notes.txt"},
        {"C:\\Program Files\\app.exe", "C:\\Program", "Files\\app.exe"},
        {"a\tb c", "a\tb", "c"},
        {"cmd  a  b  ", "cmd", "a  b"},
    };
    for (const auto& c : cases) {
        auto r = split_file_params(c.cmd);
        EXPECT_EQ(r.file, c.file) << c.cmd;
        EXPECT_EQ(r.params, c.params) << c.cmd;
    }
}

TEST(LauncherText, SplitsParametersByWindowsRules) {
    struct Case {
        std::string params;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {R"(a\\b \\\"c)", {R"(a\\b)", R"(\"c)"}},
        {R"("a\\" b)", {R"(a\)", "b"}},
        {R"("" x)", {"", "x"}},
        {R"("say ""hi""")", {R"(say "hi")"}},
        {R"(C:\dir\ "x y")", {R"(C:\dir\)", "x y"}},
        {"$(id) ;|&", {"$(id)", ";|&"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_arguments(c.params), c.args) << c.params;
}

TEST(LauncherText, WorkingDirectoryFallsBackFromProfileToHomeToRoot) {
    struct Case {
        std::optional<std::string> profile, home;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"/p", "/h", "/p"},         {"", "/h", "/h"},
        {std::nullopt, "/h", "/h"}, {"\xff", "/h", "/h"}, // not valid text: as if unset
        {std::nullopt, "", "/"},    {std::nullopt, std::nullopt, "/"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("USERPROFILE", c.profile);
        env.set("HOME", c.home);
        EXPECT_EQ(working_directory(), c.want)
            << c.profile.value_or("<unset>") << " " << c.home.value_or("<unset>");
    }
}

TEST_F(LauncherRun, ConsoleRunsTheTextInAShellInsideATerminal) {
    const std::string text =
        R"sh(printf '%s' "a;b $(pwd)" > "$QLM_STUB_OUT/console.txt"; touch "$QLM_STUB_OUT/x y")sh";
    CommandLauncherThread(text, true)();
    auto args = args_of("x-terminal-emulator");
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "-e");
    EXPECT_EQ(args[1], "/bin/sh");
    EXPECT_EQ(args[2], "-c");
    EXPECT_EQ(args[4], "sh");
    EXPECT_EQ(args[5], text); // one argument, never pasted into the script
    ASSERT_TRUE(wait_for(out() / "x y"));
    EXPECT_EQ(read_file(out() / "console.txt"), "a;b " + home().string());
    EXPECT_EQ(read_file(out() / "x-terminal-emulator.cwd"), home().string() + "\n");
    EXPECT_EQ(zombie_children(), 0);
}

TEST_F(LauncherRun, ShellPathRunsTheProgramWithoutAShell) {
    // Metacharacters reach the program as text: nothing is substituted, chained or redirected.
    const std::string marker = (out() / "injected").string();
    CommandLauncherThread("record  a;touch " + marker + " \"$(touch " + marker + ")\" `x` >out |y  ",
                          false)();
    auto args = args_of("record");
    std::vector<std::string> want = {"a;touch", marker, "$(touch " + marker + ")", "`x`", ">out", "|y"};
    EXPECT_EQ(args, want);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(home() / "out"));
    EXPECT_EQ(read_file(out() / "record.cwd"), home().string() + "\n");
    EXPECT_EQ(zombie_children(), 0);
}

TEST_F(LauncherRun, ShellPathTakesAProgramByItsPath) {
    CommandLauncherThread((bin() / "record").string() + " one", false)();
    EXPECT_EQ(args_of("record"), std::vector<std::string>{"one"});
}

TEST_F(LauncherRun, ShellPathOpensWhatIsNoProgram) {
    std::ofstream(home() / "notes.txt") << "hello";
    CommandLauncherThread("notes.txt ignored params", false)();
    EXPECT_EQ(args_of("xdg-open"), std::vector<std::string>{"notes.txt"});
}

TEST_F(LauncherRun, ChildDoesNotInheritThePassword) {
    CommandLauncherThread("record", false)();
    args_of("record");
    auto env = read_file(out() / "record.env");
    EXPECT_NE(env.find("QLM_STUB_OUT="), std::string::npos);
    EXPECT_EQ(env.find("QLM_PASSWORD"), std::string::npos);
    EXPECT_EQ(env.find("unattended-secret"), std::string::npos);
}

TEST_F(LauncherRun, NothingToStartIsDropped) {
    fs::remove(bin() / "x-terminal-emulator");
    fs::remove(bin() / "xdg-open");
    env_.set("PATH", bin().string());
    EXPECT_TRUE(command_argv("anything", true).empty());
    EXPECT_TRUE(command_argv("no-such-program", false).empty());
    CommandLauncherThread("no-such-program", false)(); // returns, starts nothing
    EXPECT_EQ(zombie_children(), 0);
}
