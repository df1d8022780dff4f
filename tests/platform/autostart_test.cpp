// Start at logon: the entry's Exec line, and a real desktop launcher running it from an awkward path.
#include "support/settings_fixture.hpp"

#include <chrono>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/autostart.hpp"
#include "foundation/settings.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace autostart = platform::autostart;
using namespace std::chrono_literals;

class Autostart : public qlm_test::ScratchPc {
protected:
    fs::path entry() const { return root_ / "config" / "autostart" / "Quillmaren.desktop"; }
};

TEST_F(Autostart, ExecValueQuotesEveryPath) {
    struct Case {
        std::string path;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/quillmaren", R"("/usr/bin/quillmaren")"},
        {"/opt/Quill maren/q", R"("/opt/Quill maren/q")"},
        {"/opt/a\"b/q", R"("/opt/a\\"b/q")"},
        {"/opt/100%/q%u", R"("/opt/100%%/q%%u")"},
        {"/opt/$HOME/`id`/q", R"("/opt/\\$HOME/\\`id\\`/q")"},
        {"/opt/back\\slash/q", R"("/opt/back\\\\slash/q")"},
        {"/opt/tab\there/q", R"("/opt/tab\there/q")"},
        {"/opt/line\nbreak/q", R"("/opt/line\nbreak/q")"},
        {"/opt/'single' ;&|<>*?#~=/q", R"("/opt/'single' ;&|<>*?#~=/q")"},
        {"/opt/Büro/q", R"("/opt/Büro/q")"},
    };
    for (const auto& c : cases) {
        auto v = autostart::exec_value(c.path);
        ASSERT_TRUE(v) << c.path;
        EXPECT_EQ(*v, c.exec) << c.path;
    }
    for (const char* bad : {"relative/q", "", "/opt/bell\a/q", "/opt/del\x7f/q", "/opt/\xff/q"})
        EXPECT_FALSE(autostart::exec_value(bad)) << bad;
}

TEST_F(Autostart, EntryDirectoryFollowsTheXdgRules) {
    EXPECT_EQ(autostart::autostart_dir(), root_ / "config" / "autostart");
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(autostart::autostart_dir(), root_ / "home" / ".config" / "autostart");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(autostart::autostart_dir(), root_ / "home" / ".config" / "autostart");
}

bool run_bounded(std::vector<std::string> args, std::chrono::milliseconds limit) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Autostart, OnWritesTheEntryAndOffRemovesIt) {
    const fs::path exe = root_ / "Quill maren \"beta\" 100%" / "quillmaren";
    ASSERT_TRUE(autostart::enable(exe));
    EXPECT_EQ(read(entry()), "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Quillmaren\n"
                             "Exec=\"" +
                                 root_.string() +
                                 "/Quill maren \\\\\"beta\\\\\" 100%%/quillmaren\"\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(mode_of(entry()), 0644u);

    // On again replaces the entry; off removes it, and off again is harmless.
    ASSERT_TRUE(autostart::enable("/usr/bin/quillmaren"));
    EXPECT_NE(read(entry())->find("\nExec=\"/usr/bin/quillmaren\"\n"), std::string::npos);
    ASSERT_TRUE(autostart::disable());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(fs::is_empty(entry().parent_path())) << "no temporary file is left behind";
    EXPECT_TRUE(autostart::disable());
}

TEST_F(Autostart, DesktopLauncherRunsTheExactPath) {
    // Characters that would change the command if they were not escaped. (GLib's launcher checks that
    // the program exists before it undoes "%%", so a percent sign cannot be part of this run.)
    const fs::path bin = root_ / "bin dir \"q\" $HOME `false` back\\slash 'x' ;|&";
    const fs::path exe = bin / "run me.sh";
    const fs::path marker = root_ / "ran";
    write(exe, "#!/bin/sh\nprintf '%s' \"$0\" > \"$QLM_AUTOSTART_MARKER\"\n");
    fs::permissions(exe, fs::perms::owner_all);
    ::setenv("QLM_AUTOSTART_MARKER", marker.c_str(), 1);

    ASSERT_TRUE(autostart::enable(exe));
    ASSERT_TRUE(run_bounded({"gio", "launch", entry().string()}, 20s));
    for (int i = 0; i < 200 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read(marker), exe.string());
}

TEST_F(Autostart, SettingAppliesToTheRunningExecutable) {
    settings::Settings::apply_start_with_windows(true);
    auto text = read(entry());
    ASSERT_TRUE(text);
    auto exe = autostart::current_executable();
    ASSERT_TRUE(exe);
    EXPECT_NE(text->find("Exec=" + *autostart::exec_value(*exe) + "\n"), std::string::npos);
    settings::Settings::apply_start_with_windows(false);
    EXPECT_FALSE(fs::exists(entry()));
    settings::Settings::apply_start_with_windows(false); // nothing to remove: still fine
}

} // namespace
