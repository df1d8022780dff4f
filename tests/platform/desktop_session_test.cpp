// The desktop-session helpers: running a tool without a shell, the colour-scheme decision, and the
// program's identity files.

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_session.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using platform::run_capture;

TEST(RunCapture, OutputStatusAndBounds) {
    EXPECT_EQ(run_capture({"/bin/echo", "hello", "world"}), "hello world\n");
    // No shell between us and the tool: its words arrive as they are.
    EXPECT_EQ(run_capture({"echo", "$HOME;", "`id`", "a b"}), "$HOME; `id` a b\n");
    EXPECT_EQ(run_capture({"/bin/true"}), "");
    EXPECT_EQ(run_capture({"/bin/false"}), std::nullopt);
    EXPECT_EQ(run_capture({"qlm-no-such-tool-anywhere"}), std::nullopt);
    EXPECT_EQ(run_capture({}), std::nullopt);
    EXPECT_EQ(run_capture({std::string("/bin/echo\0x", 11)}), std::nullopt);
    // An answer far beyond what a desktop tool says is refused, and the child is still reaped.
    EXPECT_EQ(run_capture({"head", "-c", "1000000", "/dev/zero"}), std::nullopt);
    EXPECT_EQ(run_capture({"head", "-c", "1000", "/dev/zero"}), std::string(1000, '\0'));
}

TEST(PrefersDark, OnlyPreferDark) {
    struct Case {
        const char* name;
        std::optional<std::string> output;
        bool dark;
    };
    const Case cases[] = {
        {"prefer-dark", "'prefer-dark'\n", true},
        {"prefer-dark, no line feed", "'prefer-dark'", true},
        {"default", "'default'\n", false},
        {"prefer-light", "'prefer-light'\n", false},
        {"unquoted", "prefer-dark\n", false},
        {"something after it", "'prefer-dark' x\n", false},
        {"empty", "", false},
        {"invalid UTF-8", "'prefer-dark'\xff\n", false},
        {"tool missing or failed", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        auto fake = [&](const std::vector<std::string>& argv) {
            asked = argv;
            return c.output;
        };
        EXPECT_EQ(platform::prefers_dark(fake), c.dark);
        EXPECT_EQ(asked, (std::vector<std::string>{"gsettings", "get", "org.gnome.desktop.interface",
                                                   "color-scheme"}));
    }
}

// The real runner finds the tool through PATH.
TEST(PrefersDark, RealRunnerWithAToolOnPath) {
    qlm_test::ScratchDir dir;
    qlm_test::EnvGuard env;
    for (auto [answer, dark] : {std::pair{"'prefer-dark'", true}, std::pair{"'default'", false}}) {
        SCOPED_TRACE(answer);
        qlm_test::write_text(dir / "gsettings", std::string("#!/bin/sh\necho \"") + answer + "\"\n");
        fs::permissions(dir / "gsettings", fs::perms::owner_all);
        env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
        EXPECT_EQ(platform::prefers_dark(), dark);
    }
    env.set("PATH", dir.path().string() + "/none");
    EXPECT_FALSE(platform::prefers_dark());
}

TEST(RegisterIdentity, WritesAHiddenDesktopEntry) {
    qlm_test::ScratchDir dir;
    qlm_test::EnvGuard env;
    for (bool xdg : {true, false}) {
        SCOPED_TRACE(xdg ? "XDG_DATA_HOME" : "HOME");
        fs::path apps;
        if (xdg) {
            env.set("XDG_DATA_HOME", (dir / "data").string());
            apps = dir / "data" / "applications";
        } else {
            env.unset("XDG_DATA_HOME");
            env.set("HOME", (dir / "home").string());
            apps = dir / "home" / ".local" / "share" / "applications";
        }
        EXPECT_EQ(platform::register_identity("Tallowmere.Quillmaren", "Quillmaren"),
                  "Tallowmere.Quillmaren");
        const fs::path entry = apps / "Tallowmere.Quillmaren.desktop";
        ASSERT_TRUE(fs::is_regular_file(entry));
        EXPECT_EQ(qlm_test::read_text(entry),
                  "[Desktop Entry]\nType=Application\nName=Quillmaren\nNoDisplay=true\n"
                  "StartupWMClass=Tallowmere.Quillmaren\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()),
                  1); // no temporary left
    }
}

TEST(RegisterIdentity, AnIdThatCannotNameAFileWritesNothing) {
    qlm_test::ScratchDir dir;
    qlm_test::EnvGuard env;
    env.set("XDG_DATA_HOME", dir.path().string());
    for (const char* id : {"../escape", "a/b", ""}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(platform::register_identity(id, "Quillmaren"), id);
    }
    EXPECT_FALSE(fs::exists(dir / "escape.desktop"));
    EXPECT_FALSE(fs::exists(dir / "applications"));
}

} // namespace
