// One copy per data folder: the lock a running copy holds, what a second claim finds, and that neither
// a program the copy started nor a link planted in the folder keeps or takes the lock.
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
    auto first = si::claim(pc.path());
    ASSERT_EQ(held(first), true) << first.error().chain();
    EXPECT_EQ(held(si::claim(pc.path())), false) << "a second copy on the same folder";
    EXPECT_EQ(held(si::claim(other.path())), true) << "another PC's folder";

    // A program the copy started (an installer, a browser) outlives it without keeping the lock.
    pid_t child = -1;
    char sleep_arg[] = "30";
    char sleep_exe[] = "/bin/sleep";
    char* argv[] = {sleep_exe, sleep_arg, nullptr};
    ASSERT_EQ(posix_spawn(&child, sleep_exe, nullptr, nullptr, argv, environ), 0);
    first = std::unexpected(util::Error("released"));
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
