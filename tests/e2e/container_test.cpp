// The throwaway systemd machine the service tests run in: commands reach it as the users they name,
// it has only loopback addresses, and neither an orderly end nor a killed test leaves anything behind.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/container.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Container;
using testsupport::RunOptions;

namespace {

// Cgroups and scratch folders of the run of process `pid`, on the host.
std::vector<fs::path> leftovers_of(pid_t pid) {
    const std::string prefix = "qlm-ct-" + std::to_string(pid);
    std::vector<fs::path> out;
    for (const char* dir : {"/tmp", "/sys/fs/cgroup", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const auto name = e.path().filename().string();
            if (name.starts_with(prefix) && (name[prefix.size()] == '-' || name[prefix.size()] == '.'))
                out.push_back(e.path());
        }
    }
    return out;
}

std::string joined(const std::vector<fs::path>& paths) {
    std::string out;
    for (const auto& p : paths)
        out += p.string() + " ";
    return out;
}

} // namespace

TEST(Container, RunsCommandsAsTheirUsersOnALoopbackOnlyMachineAndLeavesNothingBehind) {
    if (auto why = Container::missing()) GTEST_SKIP() << *why;
    {
        Container box;
        ASSERT_TRUE(box.ok());
        ASSERT_TRUE(box.add_user("qtest"));
        struct Case {
            std::vector<std::string> argv;
            RunOptions options;
            int status;
            std::string out;
        };
        const std::vector<Case> cases = {
            {{"/bin/cat", "/proc/1/comm"}, {}, 0, "systemd\n"},
            {{"/usr/bin/id", "-un"}, {}, 0, "root\n"},
            {{"/usr/bin/id", "-un"}, {"qtest", {}, {}}, 0, "qtest\n"},
            // systemd would expand it; a test's argument must arrive as written.
            {{"/bin/echo", "$HOME", "${USER}", "%n"}, {}, 0, "$HOME ${USER} %n\n"},
            {{"/usr/bin/printenv", "QLM_X"}, {{}, {{"QLM_X", "a b"}}, {}}, 0, "a b\n"},
            {{"/bin/sh", "-c", "exit 3"}, {}, 3, ""},
            // Every address is a loopback one, a second interface's included.
            {{"/bin/sh", "-c", "ip -o addr show | grep -v 'scope host' || true"}, {}, 0, ""},
            {{"/bin/sh", "-c", "ip -o -4 addr show dev qlm0 | grep -o '127.0.0.2/32'"}, {}, 0, "127.0.0.2/32\n"},
            // Our program's files on this machine stay out.
            {{"/usr/bin/test", "!", "-e", "/var/lib/quillmaren"}, {}, 0, ""},
            {{"/bin/sh", "-c",
              "test -x /usr/local/bin/quillmaren && test -f /qlm/boot.sh && echo x > /out/user/f"},
             {"qtest", {}, {}},
             0,
             ""},
        };
        for (const auto& c : cases) {
            auto r = box.run(c.argv, c.options);
            EXPECT_EQ(r.status, c.status) << c.argv.front() << " " << c.argv.back() << ": " << r.err;
            EXPECT_EQ(r.out, c.out) << c.argv.front() << " " << c.argv.back();
        }
        EXPECT_EQ(Container::read(box.out() / "user" / "f"), "x\n");
    }
    EXPECT_EQ(joined(leftovers_of(::getpid())), "");

    // A test killed before its destructor ran: the next container sweeps what it left.
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        Container box;
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(joined(leftovers_of(killed)), "");
    {
        Container next;
        EXPECT_TRUE(next.ok());
        EXPECT_EQ(joined(leftovers_of(killed)), "");
    }
}
