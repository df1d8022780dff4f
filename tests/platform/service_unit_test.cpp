// The host-launcher's system unit: its text, installing it once only, refusing a program a user could
// replace, and removing it, with systemctl replaced by a recorder.
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/service_unit.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using qlm_test::read_text;
using qlm_test::ScratchDir;
using qlm_test::write_text;

const char* const DESCRIPTION = "quillmaren host \u2014 streams this PC and accepts remote control";

struct Recorder {
    std::vector<std::vector<std::string>> calls;
    bool fail_on_enable = false;
    service_unit::Systemctl fn() {
        return [this](const std::vector<std::string>& args) -> Result<> {
            calls.push_back(args);
            if (fail_on_enable && args.front() == "enable")
                return util::fail("systemctl exited with status 1");
            return {};
        };
    }
};

// A program every folder above which only root can change.
const fs::path ROOT_OWNED_EXE = "/usr/bin/env";

service_unit::Unit unit_for(const fs::path& exe) {
    return {exe, "quillmaren Remote Desktop", DESCRIPTION};
}

std::string text_of(const fs::path& exe) {
    auto t = service_unit::unit_text(exe, "quillmaren Remote Desktop", DESCRIPTION);
    return t ? *t : "error: " + t.error().message();
}

TEST(ServiceUnit, TextQuotesThePathForSystemd) {
    const std::string expected = "# quillmaren host \u2014 streams this PC and accepts remote control\n"
                                 "[Unit]\n"
                                 "Description=quillmaren Remote Desktop\n"
                                 "\n"
                                 "[Service]\n"
                                 "Type=notify\n"
                                 R"(ExecStart="/opt/my apps/100%%$HOME/quillmaren" service run)"
                                 "\n"
                                 "\n"
                                 "[Install]\n"
                                 "WantedBy=multi-user.target\n";
    EXPECT_EQ(text_of("/opt/my apps/100%$HOME/quillmaren"), expected);
}

// systemd refuses a program path with a quote or a backslash, and a line feed would start a directive
// of the path's choosing: such paths are errors, not units.
TEST(ServiceUnit, PathsSystemdCannotRunAreRefused) {
    for (const char* exe :
         {"/opt/a\"b", "/opt/a'b", "/opt/a\\b", "/opt/a\nExecStartPre=/bin/evil", "/opt/a\x7f"}) {
        auto t = service_unit::unit_text(exe, "quillmaren Remote Desktop", DESCRIPTION);
        EXPECT_FALSE(t) << exe;
    }
}

// systemd itself reads the unit as meant: the program it names is the one with the odd name (a doubled
// `$` would name a file that does not exist).
TEST(ServiceUnit, SystemdAcceptsTheQuotedPath) {
    if (::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze missing";
    ScratchDir dir;
    const fs::path odd = dir / "a b%c$d";
    write_text(odd, "#!/bin/sh\n");
    fs::permissions(odd, fs::perms::owner_all);
    const fs::path unit = dir / "quillmaren.service";
    write_text(unit, text_of(odd));
    const std::string cmd =
        "systemd-analyze verify '" + unit.string() + "' >" + (dir / "out").string() + " 2>&1";
    int rc = ::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read_text(dir / "out");
}

TEST(ServiceUnit, InstallWritesOnceThenReloadsAndEnables) {
    ScratchDir dir;
    Recorder rec;
    ASSERT_TRUE(service_unit::install(dir.path(), unit_for(ROOT_OWNED_EXE), rec.fn()));
    const std::string first = read_text(dir / "quillmaren.service");
    EXPECT_EQ(first, text_of(ROOT_OWNED_EXE));
    EXPECT_EQ(rec.calls,
              (std::vector<std::vector<std::string>>{{"daemon-reload"}, {"enable", "quillmaren.service"}}));

    // The second install finds the file and changes nothing.
    rec.calls.clear();
    auto again = service_unit::install(dir.path(), unit_for("/usr/bin/true"), rec.fn());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "IO error in winapi call");
    ASSERT_EQ(again.error().causes().size(), 1u);
    EXPECT_EQ(again.error().causes()[0], "File exists");
    EXPECT_EQ(read_text(dir / "quillmaren.service"), first);
    EXPECT_TRUE(rec.calls.empty());
}

TEST(ServiceUnit, FailedEnableLeavesNoUnit) {
    ScratchDir dir;
    Recorder rec;
    rec.fail_on_enable = true;
    auto r = service_unit::install(dir.path(), unit_for(ROOT_OWNED_EXE), rec.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "systemctl enable failed");
    EXPECT_FALSE(fs::exists(dir / "quillmaren.service"));
}

TEST(ServiceUnit, RefusesAProgramAUserCouldReplace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the check wants root-owned folders";
    ScratchDir scratch;
    // A root-owned program in a folder that anyone may write, and one owned by another user.
    const fs::path open_dir = scratch / "open";
    fs::create_directory(open_dir);
    fs::permissions(open_dir, fs::perms::all);
    write_text(open_dir / "quillmaren", "x");
    const fs::path foreign = scratch / "foreign";
    write_text(foreign, "x");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    // The scratch folder itself lies in the world-writable temporary folder, so even a clean file is
    // refused; that is the rule.
    fs::create_directory(scratch / "closed");
    write_text(scratch / "closed" / "quillmaren", "x");
    const fs::path unit_dir = scratch / "units";
    fs::create_directory(unit_dir);

    for (const fs::path& exe : {open_dir / "quillmaren", foreign, scratch / "closed" / "quillmaren"}) {
        Recorder rec;
        auto r = service_unit::install(unit_dir, unit_for(exe), rec.fn());
        ASSERT_FALSE(r) << exe;
        EXPECT_NE(r.error().message().find("refusing to install"), std::string::npos) << r.error().message();
        EXPECT_FALSE(fs::exists(unit_dir / "quillmaren.service"));
        EXPECT_TRUE(rec.calls.empty());
    }
    EXPECT_TRUE(service_unit::check_root_owned(ROOT_OWNED_EXE));
}

TEST(ServiceUnit, UninstallDisablesRemovesReloads) {
    ScratchDir dir;
    Recorder rec;
    ASSERT_TRUE(service_unit::install(dir.path(), unit_for(ROOT_OWNED_EXE), rec.fn()));
    rec.calls.clear();
    ASSERT_TRUE(service_unit::uninstall(dir.path(), rec.fn()));
    EXPECT_FALSE(fs::exists(dir / "quillmaren.service"));
    EXPECT_EQ(rec.calls,
              (std::vector<std::vector<std::string>>{{"disable", "quillmaren.service"}, {"daemon-reload"}}));

    // Nothing installed: an error, and systemctl is not asked.
    rec.calls.clear();
    auto r = service_unit::uninstall(dir.path(), rec.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "IO error in winapi call");
    EXPECT_TRUE(rec.calls.empty());
}

// Without systemd as the init system the real systemctl fails, and that failure reaches the caller.
TEST(ServiceUnit, RealSystemctlFailureIsReported) {
    if (::system("command -v systemctl >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemctl missing";
    if (::access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd runs here; not asking it";
    ScratchDir dir;
    auto r = service_unit::install(dir.path(), unit_for(ROOT_OWNED_EXE), service_unit::run_systemctl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "systemctl daemon-reload failed");
    EXPECT_FALSE(fs::exists(dir / "quillmaren.service"));
}

} // namespace
