#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.hpp"

using namespace cli;

namespace {

Parsed run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/quillmaren");
    return parse(args);
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args)
        s += "[" + a + "]";
    return s;
}

} // namespace

TEST(CommandLine, ArgumentsToCommands) {
    struct Case {
        std::vector<std::string> args;
        std::optional<Commands> want;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"host"}, Host{}},
        {{"connect", "18446744073709551615"}, Connect{18446744073709551615u}},
        {{"connect", "0"}, Connect{0}},
        {{"connect", "+5"}, Connect{5}},
        {{"connect", "007"}, Connect{7}},
        {{"connect", "--", "42"}, Connect{42}},
        {{"id"}, Id{false}},
        {{"id", "--reset"}, Id{true}},
        {{"shot"}, Shot{"shot.png"}},
        {{"shot", "x.png"}, Shot{"x.png"}},
        {{"service", "install"}, Service{ServiceAction::Install}},
        {{"service", "uninstall"}, Service{ServiceAction::Uninstall}},
        {{"service", "run"}, Service{ServiceAction::Run}},
        {{"sas-service"}, SasService{}},
        {{"testinject"}, Testinject{}},
        {{"wallpaper-test"}, WallpaperTest{}},
        {{"clip-files-test"}, ClipFilesTest{}},
    };
    for (const auto& c : cases) {
        auto p = run(c.args);
        ASSERT_TRUE(std::holds_alternative<Cli>(p)) << joined(c.args) << ": " << std::get<Exit>(p).err;
        EXPECT_EQ(std::get<Cli>(p).command, c.want) << joined(c.args);
    }
}

TEST(CommandLine, UsageErrorsExitWithTwoOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        const char* err_part;
    };
    const Case cases[] = {
        {{"connect", "18446744073709551616"}, "invalid device ID '18446744073709551616'"},
        {{"connect", "-5"}, "invalid device ID '-5'"},
        {{"connect", "12abc"}, "invalid device ID"},
        {{"connect", "0x10"}, "invalid device ID"},
        {{"connect", " 7"}, "invalid device ID"},
        {{"connect", "7 "}, "invalid device ID"},
        {{"connect", "+"}, "invalid device ID"},
        {{"connect", "++5"}, "invalid device ID"},
        {{"connect", ""}, "invalid device ID"},
        {{"connect", "1e3"}, "invalid device ID"},
        {{"connect"}, "ID is required"},
        {{"connect", "5", "6"}, "not expected: 6"},
        {{"frobnicate"}, "frobnicate"},
        {{"HOST"}, "HOST"},
        {{"hos"}, "hos"},
        {{"host", "extra"}, "extra"},
        {{"shot", "a.png", "b.png"}, "b.png"},
        {{"service", "bogus"}, "bogus"},
        {{"id", "--rset"}, "--rset"},
        {{"--version"}, "--version"},
        {{"inject-helper"}, "inject-helper"},
        {{"SAS-SERVICE"}, "SAS-SERVICE"},
        {{"help", "nope"}, "nope"},
    };
    for (const auto& c : cases) {
        auto p = run(c.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(p)) << joined(c.args);
        const auto& ex = std::get<Exit>(p);
        EXPECT_EQ(ex.code, 2) << joined(c.args);
        EXPECT_TRUE(ex.out.empty()) << joined(c.args);
        EXPECT_NE(ex.err.find(c.err_part), std::string::npos) << joined(c.args) << ": " << ex.err;
        EXPECT_NE(ex.err.find("Usage: quillmaren"), std::string::npos) << joined(c.args) << ": " << ex.err;
    }
    // The usage text is the one of the subcommand that was being parsed.
    EXPECT_NE(std::get<Exit>(run({"connect", "-5"})).err.find("Usage: quillmaren connect"),
              std::string::npos);
}

TEST(CommandLine, ServiceWithoutActionShowsItsHelpAndFails) {
    auto p = run({"service"});
    ASSERT_TRUE(std::holds_alternative<Exit>(p));
    const auto& ex = std::get<Exit>(p);
    EXPECT_EQ(ex.code, 2);
    EXPECT_TRUE(ex.out.empty());
    EXPECT_NE(ex.err.find("Usage: quillmaren service"), std::string::npos) << ex.err;
    for (const char* s : {"install", "uninstall", "run", "Register the auto-start LocalSystem service"})
        EXPECT_NE(ex.err.find(s), std::string::npos) << s;
}

TEST(CommandLine, HelpGoesToStandardOutputWithZero) {
    const char* listed[] = {"host",           "connect",         "id",  "shot", "service", "testinject",
                            "wallpaper-test", "clip-files-test", "help"};
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        auto p = run(args);
        ASSERT_TRUE(std::holds_alternative<Exit>(p)) << joined(args);
        const auto& ex = std::get<Exit>(p);
        EXPECT_EQ(ex.code, 0);
        EXPECT_TRUE(ex.err.empty());
        EXPECT_TRUE(ex.out.starts_with("quillmaren remote desktop client\n")) << ex.out;
        for (const char* s : listed)
            EXPECT_NE(ex.out.find(std::string("\n  ") + s + " "), std::string::npos) << s;
        EXPECT_EQ(ex.out.find("sas-service"), std::string::npos) << ex.out;
        EXPECT_NE(ex.out.find("Run as host: stream this PC's screen and accept remote control"),
                  std::string::npos);
        EXPECT_NE(ex.out.find("Windows service control (requires Administrator)"), std::string::npos);
    }

    struct Case {
        std::vector<std::string> args;
        const char* out_part;
    };
    const Case cases[] = {
        {{"connect", "--help"}, "Usage: quillmaren connect"},
        {{"connect", "-h"}, "Connect to a remote PC by its numeric ID (opens a viewer window)"},
        {{"help", "connect"}, "Usage: quillmaren connect"},
        {{"service", "--help"}, "Usage: quillmaren service"},
        {{"service", "install", "-h"}, "Usage: quillmaren service install"},
        {{"help", "service", "run"}, "Run under the Service Control Manager (invoked by Windows)"},
        {{"shot", "--help"}, "shot.png"},
        {{"sas-service", "--help"},
         "Internal: run the tiny LocalSystem \"SendSAS\" relay service (installed by "
         "the MSI) so the viewer's Ctrl+Alt+Del works. Not for manual use"},
    };
    for (const auto& c : cases) {
        auto p = run(c.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(p)) << joined(c.args);
        const auto& ex = std::get<Exit>(p);
        EXPECT_EQ(ex.code, 0) << joined(c.args);
        EXPECT_TRUE(ex.err.empty()) << joined(c.args);
        EXPECT_NE(ex.out.find(c.out_part), std::string::npos) << joined(c.args) << ": " << ex.out;
    }
}

TEST(CommandLine, DeviceIdParser) {
    EXPECT_EQ(parse_device_id("18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(parse_device_id("+0"), 0u);
    EXPECT_EQ(parse_device_id("99999999999999999999"), std::nullopt);
    EXPECT_EQ(parse_device_id("-0"), std::nullopt);
    EXPECT_EQ(parse_device_id("\xd9\xa1"), std::nullopt); // Arabic-Indic digit one
}
