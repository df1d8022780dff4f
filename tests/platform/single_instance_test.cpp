// One copy per data folder: the lock a running copy holds, what a second claim and a probe find, and that
// neither a program the copy started nor a link planted in the folder keeps or takes the lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/single_instance.hpp"
#include "support/scratch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace si = platform::single_instance;

// true: held by this claim; false: another holds it; nullopt: an error.
std::optional<bool> held(const Result<std::optional<si::Claim>>& r) {
    if (!r) return std::nullopt;
    return r->has_value();
}

TEST(SingleInstance, OneClaimPerFolderUntilItIsReleased) {
    qlm_test::ScratchDir pc, other;
    EXPECT_FALSE(si::held(pc.path())) << "no lock file yet";
    auto first = si::claim(pc.path());
    ASSERT_EQ(held(first), true) << first.error().chain();
    EXPECT_TRUE(si::held(pc.path())) << "the probe does not see the running copy's lock";
    EXPECT_EQ(held(si::claim(pc.path())), false) << "a second copy on the same folder";
    EXPECT_TRUE(si::held(pc.path())) << "the probe or the refused claim let go of the lock";
    EXPECT_EQ(held(si::claim(other.path())), true) << "another PC's folder";
    EXPECT_FALSE(si::held(other.path())) << "a claim since released";

    // A program the copy started (an installer, a browser) outlives it without keeping the lock.
    pid_t child = -1;
    char sleep_arg[] = "30";
    char sleep_exe[] = "/bin/sleep";
    char* argv[] = {sleep_exe, sleep_arg, nullptr};
    ASSERT_EQ(posix_spawn(&child, sleep_exe, nullptr, nullptr, argv, environ), 0);
    first = std::unexpected(util::Error("released"));
    EXPECT_FALSE(si::held(pc.path())) << "the started program kept the lock";
    EXPECT_EQ(held(si::claim(pc.path())), true) << "the started program kept the lock";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(SingleInstance, AnUnusableFolderOrAPlantedLinkIsAnError) {
    qlm_test::ScratchDir pc;
    EXPECT_EQ(held(si::claim(pc / "missing")), std::nullopt);
    fs::create_symlink(pc / "elsewhere", pc / std::string(si::LOCK_NAME));
    EXPECT_EQ(held(si::claim(pc.path())), std::nullopt);
    EXPECT_FALSE(fs::exists(pc / "elsewhere")) << "the link was followed";
}

} // namespace
