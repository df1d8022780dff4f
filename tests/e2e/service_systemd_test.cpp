// The service modes under a real systemd and logind: the unit that `service install` writes, started
// by systemctl and by a boot, keeps a host running for the user at seat0's display, which a viewer
// outside the service reaches; the relay and the input helper, started by units as an installer would
// write them, act on that display. One throwaway machine per test (tests/support/container.hpp).
#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/container.hpp"
#include "support/png.hpp"
#include "support/x_receiver_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Container;
using testsupport::RunOptions;
using testsupport::RunResult;

const std::string APP(Container::APP);
const std::string UNIT_FILE = "/etc/systemd/system/quillmaren.service";
const std::string DATA = "/var/lib/quillmaren";
const std::string HOST_ARGS = APP + " host";

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

std::vector<std::string> lines_of(const std::string& text, char sep = '\n') {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l, sep);)
        out.push_back(l);
    return out;
}

struct Proc {
    std::string pid, user, args;
};

class ServiceUnderSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = Container::missing()) GTEST_SKIP() << *why;
        box_.emplace();
        ASSERT_TRUE(box_->ok());
        ASSERT_TRUE(box_->add_user("qtest"));
    }
    // Our sanitized programs report to the journal (the services and the host) or to /out.
    void TearDown() override {
        if (!box_ || !box_->ok()) return;
        // The brackets keep the pattern from matching the journal's own line about this command.
        const char* markers = "ERROR: Address[S]anitizer|runtime erro[r]:";
        EXPECT_EQ(run({"/usr/bin/journalctl", "-b", "-q", "--no-pager", "-g", markers}).out, "");
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(box_->out(), ec)) {
            const auto text = Container::read(e.path());
            for (std::string_view m : {"ERROR: AddressSanitizer", "runtime error:"})
                EXPECT_EQ(text.find(m), std::string::npos) << e.path().filename() << ":\n" << text;
        }
    }

    RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) {
        return box_->run(argv, options);
    }
    std::string systemctl(const std::string& verb, const std::string& unit = "quillmaren") {
        return first_line(run({"/usr/bin/systemctl", verb, unit}).out);
    }

    // Every process inside as pid, user and command line.
    std::vector<Proc> processes() {
        std::vector<Proc> out;
        for (const auto& l : lines_of(run({"/usr/bin/ps", "-eo", "pid=,user=,args="}).out)) {
            std::istringstream in(l);
            Proc p;
            in >> p.pid >> p.user;
            std::getline(in >> std::ws, p.args);
            if (!p.pid.empty()) out.push_back(p);
        }
        return out;
    }
    std::vector<Proc> hosts() {
        auto all = processes();
        std::erase_if(all, [](const Proc& p) { return p.args != HOST_ARGS; });
        return all;
    }
    // The one host process there is, once there is exactly one that is not `old`.
    std::optional<Proc> wait_for_host(const std::string& old = "") {
        std::optional<Proc> found;
        Container::eventually(
            [&] {
                auto h = hosts();
                if (h.size() == 1 && h[0].pid != old) found = h[0];
                return found.has_value();
            },
            60s);
        return found;
    }
    std::vector<std::string> environment_of(const std::string& pid) {
        return lines_of(run({"/bin/cat", "/proc/" + pid + "/environ"}).out, '\0');
    }

    // The ID of the first host the server has seen, once it is on line there.
    std::string wait_for_online_host() {
        std::string id;
        Container::eventually(
            [&] {
                std::smatch m;
                const auto log = Container::read(box_->rendezvous_log());
                if (std::regex_search(log, m, std::regex("device ([0-9]+) online as \"host\""))) id = m[1];
                return !id.empty();
            },
            90s);
        return id;
    }

    std::optional<Container> box_;
};

// The mean of one channel over a square of side 20 at (x, y).
int mean(const testpic::Picture& pic, int x, int y, int channel) {
    long sum = 0;
    for (int j = y; j < y + 20; ++j)
        for (int i = x; i < x + 20; ++i)
            sum += pic.rgba[(static_cast<std::size_t>(j) * pic.w + i) * 4 + channel];
    return static_cast<int>(sum / 400);
}

} // namespace

TEST_F(ServiceUnderSystemd, InstallsOnlyFromARootOwnedFolderAndABootStartsItForTheDesktopUserWhoLogsOnLater) {
    // A folder the user may change: the program there could be swapped for one that runs as root.
    ASSERT_TRUE(run({"/usr/bin/install", "-d", "-o", "qtest", "-g", "qtest", "/home/qtest/bin"}).ok());
    ASSERT_TRUE(run({"/bin/cp", APP, "/home/qtest/bin/quillmaren"}).ok());
    auto refused = run({"/home/qtest/bin/quillmaren", "service", "install"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(
        refused.err.find("refusing to install: /home/qtest/bin may be changed by users other than root"),
        std::string::npos)
        << refused.err;
    EXPECT_EQ(run({"/usr/bin/find", "/etc/systemd", "-name", "quillmaren*"}).out, "");

    auto installed = run({APP, "service", "install"});
    ASSERT_TRUE(installed.ok()) << installed.err;
    EXPECT_EQ(installed.out, "installed service 'quillmaren'\n");
    EXPECT_TRUE(fs::exists(box_->file(UNIT_FILE)));
    EXPECT_EQ(systemctl("is-enabled"), "enabled");
    EXPECT_EQ(systemctl("is-active"), "inactive");

    ASSERT_TRUE(box_->reboot());
    EXPECT_EQ(systemctl("is-active"), "active") << box_->logs();
    // Nobody has logged on yet, so there is nobody to start a host for.
    EXPECT_TRUE(hosts().empty());

    // First someone logs on at a text console of seat0: a session of class user without a display, as
    // logind records it. There is no desktop there to show.
    ASSERT_TRUE(box_->add_user("qother"));
    auto tty = run({"/usr/bin/systemd-run", "--unit=qlm-tty", "--quiet", "-p", "PAMName=login", "-p",
                    "User=qother", "-p", "RuntimeMaxSec=600", "-E", "XDG_SEAT=seat0", "-E",
                    "XDG_SESSION_CLASS=user", "-E", "XDG_SESSION_TYPE=tty", "/bin/sleep", "infinity"});
    ASSERT_TRUE(tty.ok()) << tty.err;
    ASSERT_TRUE(Container::eventually(
        [&] {
            auto r = run({"/usr/bin/loginctl", "show-user", "qother", "-p", "State"});
            return r.out == "State=active\n";
        },
        30s))
        << box_->logs();

    // Then the user of a desktop: the host is theirs.
    ASSERT_TRUE(box_->start_rendezvous());
    auto session = box_->seat_session("qtest", ":8");
    ASSERT_TRUE(session);
    auto host = wait_for_host();
    ASSERT_TRUE(host) << box_->logs();
    EXPECT_EQ(host->user, "qtest");
    EXPECT_FALSE(wait_for_online_host().empty()) << box_->logs();
}

TEST_F(ServiceUnderSystemd, StartRunsTheSeatUsersHostForAViewerReplacesItWhenKilledAndStopEndsBoth) {
    ASSERT_TRUE(run({APP, "service", "install"}).ok());
    ASSERT_TRUE(box_->start_rendezvous());
    auto session = box_->seat_session("qtest", ":8");
    ASSERT_TRUE(session);
    const RunOptions as_user{"qtest", session->x_env(), 90s};
    // What the viewer must see of the user's screen.
    ASSERT_TRUE(run({"/usr/bin/xsetroot", "-solid", "#2080c0"}, as_user).ok());

    // What a boot does.
    auto started = run({"/usr/bin/systemctl", "start", "quillmaren"});
    ASSERT_TRUE(started.ok()) << started.err << box_->logs();
    EXPECT_EQ(systemctl("is-active"), "active");
    const std::string id = wait_for_online_host();
    ASSERT_FALSE(id.empty()) << box_->logs();
    auto host = wait_for_host();
    ASSERT_TRUE(host) << box_->logs();
    EXPECT_EQ(host->user, "qtest");
    const auto env = environment_of(host->pid);
    auto has = [&](const std::string& kv) { return std::find(env.begin(), env.end(), kv) != env.end(); };
    EXPECT_TRUE(has("DISPLAY=:8"));
    EXPECT_TRUE(has("XAUTHORITY=" + session->xauthority));
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& kv) {
        return kv.starts_with("NOTIFY_SOCKET=");
    })) << "the host could report for the service";

    // A viewer outside the service, on a screen of its own; the user answers the host's prompt.
    ASSERT_TRUE(box_->start(
        "qlm-xvfb9", {"/usr/bin/Xvfb", ":9", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x720x24"}));
    ASSERT_TRUE(Container::eventually([&] { return fs::exists(box_->file("/tmp/.X11-unix/X9")); }, 30s));
    ASSERT_TRUE(box_->start("qlm-viewer", {APP, "connect", id},
                            {std::nullopt,
                             {{"DISPLAY", ":9"},
                              {"HOME", "/root"},
                              {"ProgramData", "/var/lib/qlm-viewer"},
                              {"QLM_FRAME_OUT", "/out/frame.png"}},
                             std::nullopt}));
    auto prompt = run({"/usr/bin/xdotool", "search", "--sync", "--name", "incoming connection"}, as_user);
    const std::string window = first_line(prompt.out);
    ASSERT_FALSE(window.empty()) << prompt.err << box_->logs();
    ASSERT_TRUE(
        run({"/usr/bin/xdotool", "windowfocus", "--sync", window, "key", "--window", window, "Return"},
            as_user)
            .ok());
    std::optional<testpic::Picture> pic;
    ASSERT_TRUE(Container::eventually(
        [&] { return (pic = testpic::load_png(box_->out() / "frame.png")).has_value(); }, 90s))
        << box_->logs();
    ASSERT_EQ(pic->w, 1280);
    ASSERT_EQ(pic->h, 720);
    // Corners, away from the pointer in the middle.
    for (auto [x, y] : {std::pair{40, 40}, std::pair{1220, 660}}) {
        EXPECT_NEAR(mean(*pic, x, y, 0), 0x20, 16) << x << "," << y;
        EXPECT_NEAR(mean(*pic, x, y, 1), 0x80, 16) << x << "," << y;
        EXPECT_NEAR(mean(*pic, x, y, 2), 0xc0, 16) << x << "," << y;
    }

    ASSERT_TRUE(run({"/bin/kill", "-9", host->pid}).ok());
    auto next = wait_for_host(host->pid);
    ASSERT_TRUE(next) << "no new host after the old one was killed" << box_->logs();
    EXPECT_EQ(next->user, "qtest");
    EXPECT_TRUE(Container::eventually(
        [&] { return Container::holds(box_->rendezvous_log(), "device " + id + " online as \"host\"", 2); },
        90s))
        << box_->logs();

    // Well below systemd's 90 s before it kills a service that ignores the stop.
    auto stopped = run({"/usr/bin/systemctl", "stop", "quillmaren"}, {std::nullopt, {}, 30s});
    EXPECT_TRUE(stopped.ok()) << stopped.err;
    // It ended by itself, with success, after SIGTERM.
    const auto result = run({"/usr/bin/systemctl", "show", "-p", "Result", "-p", "ExecMainCode", "-p",
                             "ExecMainStatus", "quillmaren"})
                            .out;
    for (const char* line : {"Result=success\n", "ExecMainCode=1\n", "ExecMainStatus=0\n"})
        EXPECT_NE(result.find(line), std::string::npos) << result;
    auto ours = [&] {
        auto all = processes();
        std::erase_if(all,
                      [](const Proc& p) { return p.args != HOST_ARGS && p.args != APP + " service run"; });
        return all.size();
    };
    EXPECT_EQ(ours(), 0u);

    auto removed = run({APP, "service", "uninstall"});
    EXPECT_TRUE(removed.ok()) << removed.err;
    EXPECT_EQ(removed.out, "removed service 'quillmaren'\n");
    EXPECT_EQ(run({"/usr/bin/find", "/etc/systemd", "-name", "quillmaren*"}).out, "");
    EXPECT_NE(run({"/usr/bin/systemctl", "cat", "quillmaren"}).status, 0);
    EXPECT_EQ(ours(), 0u);
}

TEST_F(ServiceUnderSystemd, RelayAndInputHelperStartedBySystemdActOnTheSeatSessionsDisplay) {
    ASSERT_TRUE(box_->add_user("qother"));
    // The units an installer would write: nothing in the program writes them.
    ASSERT_TRUE(box_->write("/etc/systemd/system/quillmaren-sas.service",
                            "[Service]\nType=notify\nExecStart=" + APP + " sas-service\n"));
    ASSERT_TRUE(box_->write("/etc/systemd/system/quillmaren-input.service",
                            "[Service]\nExecStart=" + APP + " inject-helper\n"));
    ASSERT_TRUE(run({"/usr/bin/systemctl", "daemon-reload"}).ok());

    auto session = box_->seat_session("qtest", ":8");
    ASSERT_TRUE(session);
    // An X client of the user's, which sees every key: it has the focus and covers the screen.
    ASSERT_TRUE(box_->start(
        "qlm-receiver",
        {"/bin/sh", "-c", "sleep 600 | exec " + std::string(Container::X_RECEIVER) + " 0 0 1280 720"},
        {"qtest", session->x_env(), std::nullopt}));
    const fs::path seen = box_->out() / "qlm-receiver.log";
    ASSERT_TRUE(Container::eventually([&] { return Container::holds(seen, "ready\n"); }, 60s))
        << box_->logs();

    auto started = run({"/usr/bin/systemctl", "start", "quillmaren-sas", "quillmaren-input"});
    ASSERT_TRUE(started.ok()) << started.err << box_->logs();
    const fs::path sas_log = box_->file(DATA + "/sas-service.log");
    ASSERT_TRUE(Container::eventually(
        [&] {
            return Container::holds(sas_log,
                                    "QuillmarenSAS service started (watching for Ctrl+Alt+Del triggers)\n");
        },
        60s))
        << box_->logs();

    // The trigger's writer is root.
    ASSERT_TRUE(run({"/usr/bin/touch", DATA + "/sas.trigger"}).ok());
    const std::vector<std::string> ctrl_alt_del = {"press Control_L", "press Alt_L",   "press Delete",
                                                   "release Delete",  "release Alt_L", "release Control_L"};
    auto keys = [&] { return testsupport::key_events(lines_of(Container::read(seen))); };
    EXPECT_TRUE(Container::eventually([&] { return keys() == ctrl_alt_del; }, 60s)) << Container::read(seen);
    EXPECT_FALSE(fs::exists(box_->file(DATA + "/sas.trigger")));
    EXPECT_TRUE(Container::holds(sas_log, "trigger seen -> generating Ctrl+Alt+Del (SendSAS)\n"));
    EXPECT_FALSE(Container::holds(sas_log, "trigger seen", 2));

    // One client after another: the helper serves one at a time and refuses the rest while it does,
    // so each waits until it is taken. Only root and the user at seat0 are served.
    ASSERT_TRUE(
        Container::eventually([&] { return fs::exists(box_->file("/run/quillmaren/QuillmarenInput")); }, 60s))
        << box_->logs();
    auto send = [&](const std::string& user, const std::string& text) {
        std::string answer;
        Container::eventually(
            [&] {
                answer =
                    first_line(run({"/usr/bin/python3", std::string(Container::SCRIPTS) + "/send_input.py",
                                    "/run/quillmaren/QuillmarenInput", R"({"t":"Text","s":")" + text + "\"}"},
                                   {user, {}, std::nullopt})
                                   .out);
                return !answer.starts_with("refused");
            },
            60s);
        return answer;
    };
    EXPECT_EQ(send("qother", "x"), "closed");
    EXPECT_EQ(send("root", "b"), "sent");
    EXPECT_EQ(send("qtest", "c"), "sent");
    auto typed = ctrl_alt_del;
    typed.insert(typed.end(), {"press b", "release b", "press c", "release c"});
    EXPECT_TRUE(Container::eventually([&] { return keys() == typed; }, 60s)) << Container::read(seen);
    const fs::path helper_log = box_->file(DATA + "/input-helper.log");
    EXPECT_TRUE(Container::holds(helper_log, "injected 1 events (desk attached: true)\n"));
    EXPECT_TRUE(Container::eventually(
        [&] { return Container::holds(helper_log, "injected 2 events (desk attached: true)\n"); }, 30s))
        << Container::read(helper_log);
}
