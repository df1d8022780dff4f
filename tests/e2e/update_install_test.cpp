// An update as a user gets it, on a throwaway machine with a real systemd, logind, polkit and dpkg: the
// program runs in a seat0 session, finds the offer on the product's web host (our HTTPS server on the
// machine's loopback, with a certificate only that machine trusts), and "Update Now" is clicked with
// real X input. The package is a real .deb whose program only records that it was started. A polkit
// rule answers in place of an authentication agent.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/update_pipeline.hpp"
#include "support/container.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Container;
using testsupport::RunOptions;

namespace {

constexpr const char* USER = "qtest";
// A copy, not the read-only bind, so that the package can replace it.
constexpr const char* EXE = "/opt/quillmaren/bin/quillmaren";
constexpr const char* MARKER = "/opt/quillmaren/installed-1.0.79";
constexpr const char* PACKAGE_URL_PATH = "/dl/quillmaren_1.0.79_all.deb";
constexpr const char* SERVER = "/usr/local/lib/qlm/update_server.py";
// The GUI is up once its window shows; the window's title carries the running version.
constexpr const char* OLD_WINDOW = "^Quillmaren  1\\.0\\.78$";

std::string rule(const char* verdict) {
    return std::string("mkdir -p \"$ROOT/etc/polkit-1/rules.d\"\n"
                       "cat >\"$ROOT/etc/polkit-1/rules.d/49-qlm-update.rules\" <<'EOF'\n"
                       "polkit.addRule(function(action, subject) {\n"
                       "    if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"") +
           USER + "\")\n        return polkit.Result." + verdict + ";\n});\nEOF\n";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class UpdateInstall : public ::testing::Test {
protected:
    // Boots with the polkit rule answering `verdict`, puts the package on the web host and starts the
    // old program in the user's session; returns once that program has found the offer and shows its
    // window.
    void boot(const char* verdict) {
        testsupport::ContainerOptions o;
        o.binds.push_back({QLM_SOURCE_DIR "/tests/e2e/update_server.py", SERVER, true});
        o.prepare = rule(verdict);
        box = std::make_unique<Container>(o);
        ASSERT_TRUE(box->ok());
        ASSERT_TRUE(box->add_user(USER));
        ASSERT_TRUE(
            box->run({"/usr/bin/install", "-D", "-m", "0755", std::string(Container::APP), EXE}).ok());
        ASSERT_NO_FATAL_FAILURE(publish_package());

        auto cert = box->certificate("quillmaren.net");
        ASSERT_TRUE(cert);
        ASSERT_TRUE(
            box->start("qlm-update-server", {"/usr/bin/python3", SERVER, "/out/srv", cert->cert, cert->key}));
        ASSERT_TRUE(Container::eventually([&] { return Container::holds(server_log(), "listening"); }, 30s))
            << Container::read(server_log());

        // Signalling goes to a closed port: this program has nothing to say to a rendezvous server here.
        session = box->seat_session(USER, ":8", {EXE},
                                    {{"QLM_API_BASE", "http://127.0.0.1:9"},
                                     {"QLM_WS_URL", "ws://127.0.0.1:9/ws"},
                                     {"NO_COLOR", "1"},
                                     {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"},
                                     {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"}});
        ASSERT_TRUE(session);
        ASSERT_TRUE(Container::eventually(
            [&] { return Container::holds(gui_log(), "update available: 1.0.79 (have 1.0.78)"); }, 120s))
            << Container::read(gui_log());
        window = find_window();
        ASSERT_FALSE(window.empty()) << Container::read(gui_log());
        const auto pids = gui_pids();
        ASSERT_EQ(pids.size(), 1u);
        first_gui = pids[0];
    }

    // A real package built here: the program that replaces the old one records each of its starts.
    void publish_package() {
        qlm_test::ScratchDir work;
        const fs::path pkg = work / "pkg", bin = pkg / "opt/quillmaren/bin";
        fs::create_directories(pkg / "DEBIAN");
        fs::create_directories(bin);
        std::ofstream(pkg / "DEBIAN/control") << "Package: quillmaren\nVersion: 1.0.79\nArchitecture: all\n"
                                                 "Maintainer: Quillmaren tests <tests@localhost>\n"
                                                 "Description: the next release, for the update tests\n";
        std::ofstream(bin / "quillmaren")
            << "#!/bin/sh\n# QLM-FILEVERSION:1.0.79\nid -un >> /out/user/started-1.0.79\n";
        std::ofstream(pkg / "opt/quillmaren/installed-1.0.79") << "1.0.79\n";
        // Run by dpkg at the end of the install: who dpkg's parent is then, pkexec having become dpkg.
        std::ofstream(pkg / "DEBIAN/postinst")
            << "#!/bin/sh\nparent=$(ps -o ppid= -p \"$PPID\" | tr -d ' ')\n"
               "echo \"$parent $(cat /proc/$parent/comm)\" > /out/user/installer-parent\n";
        for (const auto& d : {pkg, pkg / "DEBIAN", pkg / "opt", pkg / "opt/quillmaren", bin})
            fs::permissions(d, fs::perms(0755));
        for (const auto& f : {bin / "quillmaren", pkg / "DEBIAN/postinst"})
            fs::permissions(f, fs::perms(0755));
        const fs::path srv = box->out() / "srv";
        fs::create_directories(srv / "dl");
        fs::create_directories(srv / "resource");
        const fs::path deb = srv / fs::path(PACKAGE_URL_PATH).relative_path();
        const std::string build =
            "dpkg-deb --root-owner-group --build '" + pkg.string() + "' '" + deb.string() + "' >/dev/null";
        ASSERT_EQ(std::system(build.c_str()), 0);
        std::ofstream(srv / "resource/latest.json")
            << R"({"version":"1.0.79","url":"https://quillmaren.net)" << PACKAGE_URL_PATH << R"(","sha256":")"
            << update::sha256_hex(Container::read(deb)) << R"("})";
    }

    fs::path server_log() const { return box->out() / "qlm-update-server.log"; }
    // What the first program wrote: it runs with its output beside Xvfb's.
    fs::path gui_log() const { return box->out() / "qlm-seat-8.log"; }

    RunOptions as_user(std::chrono::seconds limit = 60s) const { return {USER, session->x_env(), limit}; }

    std::string find_window() const {
        auto r = box->run({"/usr/bin/xdotool", "search", "--sync", "--name", OLD_WINDOW}, as_user(120s));
        return r.ok() ? r.out.substr(0, r.out.find('\n')) : "";
    }

    // The user's running copies of the old program (the new one runs under sh).
    std::vector<std::string> gui_pids() const {
        return lines(box->run({"/usr/bin/pgrep", "-u", USER, "-f", std::string("^") + EXE + "$"}).out);
    }

    // Without partners the button ends 12 points left of the star at 680; 16 points inside its right
    // end is on it whatever the font makes of its label. A click that came before the frame that shows
    // the offer finds nothing, so it is sent again until the download has been verified.
    void click_update_now() {
        bool verified = false;
        for (int i = 0; i < 3 && !verified; ++i) {
            ASSERT_TRUE(
                box->run({"/usr/bin/xdotool", "mousemove", "--window", window, "652", "26", "click", "1"},
                         as_user())
                    .ok());
            verified = Container::eventually(
                [&] { return Container::holds(gui_log(), "update hash verified"); }, 30s);
        }
        ASSERT_TRUE(verified) << Container::read(gui_log());
    }

    // The private folder the install wrote the package to, from its log line.
    fs::path install_folder() const {
        const std::string text = Container::read(gui_log()), line = "launching installer (silent): ";
        const auto at = text.find(line);
        if (at == std::string::npos) return {};
        const auto end = text.find('\n', at);
        return fs::path(text.substr(at + line.size(), end - at - line.size())).parent_path();
    }

    std::string read_inside(const fs::path& path) const { return box->run({"/bin/cat", path.string()}).out; }

    bool relaunch_ended() const {
        // The bracket keeps the pattern from matching the command line that asks.
        return box->run({"/usr/bin/pgrep", "-f", "Quillmaren-relaunc[h]"}).status == 1;
    }
    // Gone, or a zombie: its parent is the session's Xvfb, which reaps no one.
    bool first_gui_ended() const {
        const auto r = box->run({"/bin/ps", "-o", "stat=", "-p", first_gui});
        return r.out.empty() || r.out.front() == 'Z';
    }

    void expect_the_hand_over_in_order() const {
        const std::string text = Container::read(gui_log());
        const auto verified = text.find("update hash verified"),
                   launching = text.find("launching installer (silent): " +
                                         (install_folder() / update::PACKAGE_NAME).string());
        ASSERT_NE(verified, std::string::npos);
        ASSERT_NE(launching, std::string::npos) << text;
        EXPECT_LT(verified, launching);
        EXPECT_EQ(text.find("could not launch msiexec"), std::string::npos);
    }

    std::unique_ptr<Container> box;
    std::optional<testsupport::SeatSession> session;
    std::string window, first_gui;
};

TEST_F(UpdateInstall, UpdateNowInstallsThePackageWithPkexecAndDpkgAndStartsTheNewVersionOnce) {
    if (auto why = Container::missing()) GTEST_SKIP() << *why;
    ASSERT_NO_FATAL_FAILURE(boot("YES"));
    ASSERT_NO_FATAL_FAILURE(click_update_now());

    ASSERT_TRUE(Container::eventually([&] { return fs::exists(box->file(MARKER)); }, 120s))
        << read_inside(install_folder() / update::INSTALLER_LOG_NAME);
    const fs::path folder = install_folder();
    // The files are in place before dpkg has finished; its status comes last.
    ASSERT_TRUE(
        Container::eventually([&] { return !read_inside(folder / update::STATUS_NAME).empty(); }, 60s));
    EXPECT_EQ(read_inside(folder / update::STATUS_NAME), "0\n");
    EXPECT_EQ(box->run({"/usr/bin/dpkg-query", "-W", "quillmaren"}).out, "quillmaren\t1.0.79\n");
    EXPECT_NE(read_inside(folder / update::INSTALLER_LOG_NAME).find("Setting up quillmaren (1.0.79)"),
              std::string::npos);
    EXPECT_TRUE(Container::eventually([&] { return first_gui_ended(); }, 30s));
    expect_the_hand_over_in_order();
    // pkexec is served only while its parent lives: that parent stays until the installer has ended.
    std::istringstream parent(Container::read(box->out() / "user/installer-parent"));
    std::string parent_pid, parent_name;
    parent >> parent_pid >> parent_name;
    EXPECT_NE(parent_pid, "1");
    EXPECT_EQ(parent_name, "sh");

    ASSERT_TRUE(Container::eventually([&] { return relaunch_ended(); }, 60s));
    const fs::path started = box->out() / "user/started-1.0.79";
    ASSERT_TRUE(Container::eventually([&] { return !Container::read(started).empty(); }, 30s));
    EXPECT_EQ(Container::read(started), "qtest\n");
    EXPECT_TRUE(gui_pids().empty());
    EXPECT_EQ(lines(Container::read(server_log())),
              (std::vector<std::string>{"listening", "GET /resource/latest.json 200",
                                        std::string("GET ") + PACKAGE_URL_PATH + " 200"}));
}

TEST_F(UpdateInstall, ARefusedInstallBringsTheOldProgramBackOnceAtOnce) {
    if (auto why = Container::missing()) GTEST_SKIP() << *why;
    ASSERT_NO_FATAL_FAILURE(boot("NO"));
    ASSERT_NO_FATAL_FAILURE(click_update_now());

    // The script learns the installer's end: no two minutes of waiting for a version that never comes.
    ASSERT_TRUE(Container::eventually([&] { return first_gui_ended(); }, 30s)) << Container::read(gui_log());
    ASSERT_TRUE(Container::eventually([&] { return relaunch_ended(); }, 60s));
    expect_the_hand_over_in_order();
    const fs::path folder = install_folder();
    EXPECT_NE(read_inside(folder / update::INSTALLER_LOG_NAME).find("Not authorized"), std::string::npos)
        << read_inside(folder / update::INSTALLER_LOG_NAME);
    EXPECT_EQ(read_inside(folder / update::STATUS_NAME), "127\n");

    EXPECT_FALSE(find_window().empty()) << "the old program did not come back";
    const auto pids = gui_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_NE(pids[0], first_gui);
    EXPECT_FALSE(fs::exists(box->file(MARKER)));
    EXPECT_NE(box->run({"/usr/bin/dpkg-query", "-W", "quillmaren"}).status, 0);
    EXPECT_FALSE(fs::exists(box->out() / "user/started-1.0.79"));
}

} // namespace
