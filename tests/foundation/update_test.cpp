// The update: version comparison, the manifest, the install pipeline with recording fetch and launch
// seams, the relaunch script run for real, and the whole road over HTTPS to a loopback server whose
// certificate comes from a test root.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "backend/state.hpp"
#include "foundation/i18n.hpp"
#include "foundation/update.hpp"
#include "foundation/update_pipeline.hpp"
#include "gui/app.hpp"
#include "gui/card_app.hpp"
#include "gui/headless.hpp"
#include "gui/settings_widgets.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm_test::EnvGuard;
using qlm_test::ScratchDir;

namespace {

TEST(Version, ComparesTheFirstThreeNumbersWithTheRunningOne) {
    const std::pair<const char*, bool> cases[] = {
        {"1.0.79", true},          {"1.1", true},       {"2", true},
        {" 1 . 0 . 80 ", true},    {"1.0.78", false},   {"1.0.78-beta", false},
        {"1.0.78+7", false},       {"1.0.78.9", false}, {"v1.0.90", false},
        {"1.0.4294967296", false}, {"", false},         {"1.0.77", false},
        {"0.9.99", false},         {"1.-1.0", false},   {"1.0.4294967295", true},
    };
    for (const auto& [v, newer] : cases)
        EXPECT_EQ(update::version_gt(v), newer) << '"' << v << '"';
    EXPECT_EQ(update::triple("3-4+5.6"), (std::array<std::uint32_t, 3>{3, 4, 5}));
    EXPECT_EQ(update::triple("1..x"), (std::array<std::uint32_t, 3>{1, 0, 0}));
}

TEST(Manifest, NeedsTextVersionAndUrlAndTrimsAll) {
    using update::UpdateInfo;
    const std::pair<const char*, std::optional<UpdateInfo>> cases[] = {
        {R"({"version":" 1.0.79 ","url":" https://h/p.deb\n","sha256":"\tAB "})",
         UpdateInfo{"1.0.79", "https://h/p.deb", "AB"}},
        {R"({"version":"1.0.79","url":"u"})", UpdateInfo{"1.0.79", "u", ""}},
        {R"({"version":"1.0.79","url":"u","sha256":7,"other":[1]})", UpdateInfo{"1.0.79", "u", ""}},
        {R"({"url":"u"})", std::nullopt},
        {R"({"version":"1.0.79","url":5})", std::nullopt},
        {R"({"version":1,"url":"u"})", std::nullopt},
        {R"(["version","url"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, info] : cases)
        EXPECT_EQ(update::parse_manifest(body), info) << body;
}

TEST(Relaunch, QuotesThePathTheShWay) {
    EXPECT_EQ(update::sh_quote("/opt/q/quillmaren"), "'/opt/q/quillmaren'");
    EXPECT_EQ(update::sh_quote("/it's/$HOME `x`"), "'/it'\\''s/$HOME `x`'");
    EXPECT_EQ(update::sh_quote(""), "''");
}

// The executable carries its version where the script finds it; the prefix never stands without it
// (the debug information may hold a second copy of the whole marker).
TEST(Relaunch, TheExecutableCarriesItsVersionMarker) {
    std::ifstream in(QLM_BINARY_DIR "/quillmaren", std::ios::binary | std::ios::ate);
    std::string bin(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bin.data(), static_cast<std::streamsize>(bin.size()));
    ASSERT_FALSE(bin.empty());
    EXPECT_EQ(update::version_marker(), "QLM-FILEVERSION:1.0.78");
    const std::string prefix = "QLM-FILEVERSION:";
    std::vector<std::string> found;
    for (auto at = bin.find(prefix); at != std::string::npos; at = bin.find(prefix, at + 1))
        found.push_back(bin.substr(at, prefix.size() + 7));
    ASSERT_FALSE(found.empty());
    for (const auto& f : found)
        EXPECT_EQ(f, std::string("QLM-FILEVERSION:1.0.78\0", 23));
}

// A fake executable in a folder whose name holds a quote: the script starts it only once its marker
// names another version, and only once.
TEST(Relaunch, TheScriptStartsTheNewExecutableOnceItsVersionChanges) {
    ScratchDir scratch;
    const fs::path dir = scratch / "it's \"here\" $x";
    fs::create_directories(dir);
    const fs::path exe = dir / "quillmaren", started = scratch / "started";
    auto fake = [&](const char* version) {
        const fs::path tmp = dir / "next";
        std::ofstream(tmp) << "#!/bin/sh\n# QLM-FILEVERSION:" << version << "\necho " << version << " >> '"
                           << started.string() << "'\n";
        fs::permissions(tmp, fs::perms::owner_all);
        fs::rename(tmp, exe); // as an installer replaces the file
    };
    fake("1.0.78");
    const fs::path script = scratch / "relaunch.sh";
    std::ofstream(script) << update::relaunch_script(exe.string(), "1.0.78", (scratch / "status").string());

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", script.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(1500ms); // three rounds with the old version
    EXPECT_FALSE(fs::exists(started));
    fake("1.0.79");
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the script did not end";
    for (int i = 0; i < 100 && qlm_test::read_text(started).empty(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(qlm_test::read_text(started), "1.0.79\n");
}

// Runs argv and waits, within `bound`, until it and everything it started have ended: the runner
// is a subreaper, so what argv leaves behind comes back to it to be reaped. False when the bound passed.
bool run_to_the_end(const std::vector<std::string>& argv, std::chrono::seconds bound) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t runner = ::fork();
    if (runner == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        while (::wait(nullptr) > 0 || errno == EINTR) {
        }
        ::_exit(0);
    }
    if (runner < 0) return false;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (::waitpid(runner, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(-runner, SIGKILL);
            ::waitpid(runner, nullptr, 0);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Once the installer has ended the script decides at once, and starts at most one program.
TEST(Relaunch, TheInstallersEndDecidesWithoutWaitingTwoMinutes) {
    struct Case {
        const char* what;
        const char* status;  // what the installer's end left
        const char* on_disk; // the executable's version by then
        const char* started;
    };
    const Case cases[] = {
        {"a refused install brings the old program back", "127\n", "1.0.78", "1.0.78\n"},
        {"an installer that never started leaves the running program alone", "-\n", "1.0.78", ""},
        {"an installed new version is started", "0\n", "1.0.79", "1.0.79\n"},
        {"an install that kept the version starts what is there", "0\n", "1.0.78", "1.0.78\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path exe = scratch / "quillmaren", started = scratch / "started",
                       status = scratch / "installer.status", script = scratch / "relaunch.sh";
        std::ofstream(exe) << "#!/bin/sh\n# QLM-FILEVERSION:" << c.on_disk << "\necho " << c.on_disk
                           << " >> '" << started.string() << "'\n";
        fs::permissions(exe, fs::perms::owner_all);
        std::ofstream(status) << c.status;
        std::ofstream(script) << update::relaunch_script(exe.string(), "1.0.78", status.string());
        ASSERT_TRUE(run_to_the_end({"/bin/sh", script.string()}, 60s)) << "the script is still waiting";
        EXPECT_EQ(qlm_test::read_text(started), c.started);
    }
}

// --- the install pipeline with recording seams -------------------------------------------------

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        seams.host = "quillmaren.net";
        seams.fetch = [this](const std::string& url, std::chrono::seconds timeout, std::uint64_t cap,
                             const update::Sink& sink) -> Result<update::Fetched> {
            fetched.push_back(url);
            timeouts.push_back(timeout);
            caps.push_back(cap);
            if (fail_fetch) return util::fail("connection refused");
            if (auto taken = sink(body); !taken) return std::unexpected(taken.error());
            return update::Fetched{redirected.empty() ? url : redirected};
        };
        seams.folder = [this]() -> std::optional<fs::path> { return dir.path(); };
        seams.executable = [this]() -> std::optional<fs::path> { return exe; };
        seams.relaunch = [this](const std::vector<std::string>& argv) {
            relaunched.push_back(argv);
            return true;
        };
        seams.installer = [this](const std::vector<std::string>& argv, const fs::path& status) {
            installed.push_back(argv);
            statuses.push_back(status);
            return installer_starts;
        };
        seams.exit = [this] { ++exits; };
    }
    // The folder the install made, empty when none.
    std::vector<fs::path> made() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            out.push_back(e.path());
        return out;
    }

    ScratchDir dir;
    update::Seams seams;
    std::string body = "the package";
    std::string redirected;
    bool fail_fetch = false, installer_starts = true;
    std::optional<fs::path> exe = fs::path("/opt/it's/quillmaren");
    std::vector<std::string> fetched;
    std::vector<std::chrono::seconds> timeouts;
    std::vector<std::uint64_t> caps;
    std::vector<std::vector<std::string>> relaunched, installed;
    std::vector<fs::path> statuses;
    int exits = 0;
    qlm_test::LogCapture log{"quillmaren::update"};
};

TEST_F(Install, AddressesOffTheHostAreRefusedBeforeAnyFetch) {
    const char* urls[] = {"http://quillmaren.net/p.deb",
                          "https://quillmaren.net.example.org/p.deb",
                          "https://QUILLMAREN.NET/p.deb",
                          "https://quillmaren.net",
                          "https://quillmaren.net:443/p",
                          "https://user@quillmaren.net/p",
                          ""};
    for (const char* url : urls) {
        update::install_blocking(url, update::sha256_hex(body), seams);
        EXPECT_TRUE(log.has(std::string("warning refusing update from unexpected URL: ") + url)) << url;
    }
    EXPECT_TRUE(fetched.empty());
    EXPECT_TRUE(made().empty());
}

TEST_F(Install, RefusesWhatItCannotVerifyAfterTheDownload) {
    const std::string url = "https://quillmaren.net/dl/p.deb";
    // A manifest without a digest to check by: refused before anything is fetched.
    for (const std::string& none : {std::string(), std::string("ab"), std::string(64, 'g')}) {
        update::install_blocking(url, none, seams);
        EXPECT_TRUE(log.has("warning update manifest has no sha256 — refusing to install")) << none;
    }
    EXPECT_TRUE(fetched.empty());

    const std::string good = update::sha256_hex(body);
    std::string upper = good;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& wrong : {update::sha256_hex("other"), upper}) {
        update::install_blocking(url, wrong, seams);
        EXPECT_TRUE(log.has("warning update hash mismatch (manifest " + wrong + ", got " + good +
                            ") — refusing to install"));
    }
    EXPECT_EQ(fetched, (std::vector<std::string>{url, url}));
    EXPECT_EQ(timeouts, (std::vector<std::chrono::seconds>{120s, 120s}));
    EXPECT_EQ(caps, (std::vector<std::uint64_t>{512u << 20, 512u << 20}));

    fail_fetch = true;
    update::install_blocking(url, good, seams);
    EXPECT_TRUE(log.has("warning update download failed: connection refused"));

    // A redirect that left the host.
    fail_fetch = false;
    redirected = "https://elsewhere.example/p.deb";
    update::install_blocking(url, good, seams);
    EXPECT_TRUE(log.has("warning refusing update from unexpected URL: https://elsewhere.example/p.deb"));

    EXPECT_TRUE(made().empty());
    EXPECT_TRUE(installed.empty());
    EXPECT_TRUE(relaunched.empty());
    EXPECT_EQ(exits, 0);
}

TEST_F(Install, AVerifiedPackageGoesToTheInstallerFromAFreshPrivateFolder) {
    update::install_blocking("https://quillmaren.net/dl/p.deb", update::sha256_hex(body), seams);
    const auto folders = made();
    ASSERT_EQ(folders.size(), 1u);
    const fs::path folder = folders[0], package = folder / "Quillmaren-update.deb",
                   script = folder / "Quillmaren-relaunch.sh";
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(qlm_test::read_text(package), body);
    EXPECT_EQ(qlm_test::read_text(script), update::relaunch_script("/opt/it's/quillmaren", "1.0.78",
                                                                   (folder / "installer.status").string()));
    for (const auto& f : {package, script})
        EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_read | fs::perms::owner_write) << f;

    EXPECT_EQ(relaunched, (std::vector<std::vector<std::string>>{{"/bin/sh", script.string()}}));
    EXPECT_EQ(installed, (std::vector<std::vector<std::string>>{{"pkexec", "dpkg", "-i", package.string()}}));
    EXPECT_EQ(statuses, std::vector<fs::path>{folder / "installer.status"});
    EXPECT_FALSE(fs::exists(folder / "installer.status")); // the installer's to write
    EXPECT_EQ(exits, 1);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(log.has("info update hash verified"));
    EXPECT_TRUE(log.has("info launching installer (silent): " + package.string()));

    // A second install gets a folder of its own: nothing of the first is reused.
    update::install_blocking("https://quillmaren.net/dl/p.deb", update::sha256_hex(body), seams);
    EXPECT_EQ(made().size(), 2u);
}

TEST_F(Install, WithoutAnExecutablePathOrAnInstallerTheProcessGoesOn) {
    exe.reset();
    installer_starts = false;
    update::install_blocking("https://quillmaren.net/dl/p.deb", update::sha256_hex(body), seams);
    EXPECT_TRUE(relaunched.empty());
    EXPECT_EQ(installed.size(), 1u);
    EXPECT_TRUE(log.has("warning could not launch msiexec"));
    EXPECT_EQ(exits, 0);
    // What tells a relaunch script that this program goes on.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(qlm_test::read_text(statuses[0]), "-\n");

    // No private folder: nothing is written anywhere else.
    seams.folder = [] { return std::optional<fs::path>(); };
    installed.clear();
    update::install_blocking("https://quillmaren.net/dl/p.deb", update::sha256_hex(body), seams);
    EXPECT_TRUE(log.has("warning update write failed: no private folder for the update"));
    EXPECT_TRUE(installed.empty());
}

TEST_F(Install, TheCheckAsksTheHostsManifestUnlessSwitchedOff) {
    EnvGuard env;
    env.unset("QLM_NO_UPDATE_CHECK");
    body = R"({"version":"1.0.79","url":"https://quillmaren.net/p.deb","sha256":"ab"})";
    EXPECT_EQ(update::check_blocking(seams),
              (update::UpdateInfo{"1.0.79", "https://quillmaren.net/p.deb", "ab"}));
    EXPECT_EQ(fetched, std::vector<std::string>{"https://quillmaren.net/resource/latest.json"});
    EXPECT_EQ(timeouts, std::vector<std::chrono::seconds>{8s});
    EXPECT_EQ(caps, std::vector<std::uint64_t>{64u << 10});
    EXPECT_TRUE(log.has("info update available: 1.0.79 (have 1.0.78)"));

    body = R"({"version":"1.0.78","url":"https://quillmaren.net/p.deb"})";
    EXPECT_EQ(update::check_blocking(seams), std::nullopt);
    fail_fetch = true;
    EXPECT_EQ(update::check_blocking(seams), std::nullopt);

    fetched.clear();
    for (const char* v : {"", "1"}) {
        env.set("QLM_NO_UPDATE_CHECK", v);
        EXPECT_EQ(update::check_blocking(seams), std::nullopt);
    }
    EXPECT_TRUE(fetched.empty());
}

// The real detached start: the program runs in a session of its own and leaves no child behind.
TEST(Launch, DetachedProgramsRunInTheirOwnSession) {
    ScratchDir dir;
    const fs::path out = dir / "sid";
    ASSERT_TRUE(update::start_detached({"/bin/sh", "-c",
                                        "cut -d' ' -f6 /proc/$$/stat > '" + out.string() + ".tmp'; mv '" +
                                            out.string() + ".tmp' '" + out.string() + "'"}));
    for (int i = 0; i < 100 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(50ms);
    const std::string sid = qlm_test::read_text(out);
    ASSERT_FALSE(sid.empty());
    EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1); // no child of ours is left
}

// pkexec refuses to serve a caller whose parent has gone, so the installer gets a shell that stays
// its parent; and it runs only once the caller has ended. The caller here is a child that hands
// over and ends, as the GUI does.
TEST(Launch, TheInstallerRunsAfterTheCallerUnderALiveShellAndLeavesItsStatus) {
    ScratchDir dir;
    const fs::path status = dir / "installer.status", seen = dir / "seen";
    const pid_t caller = ::fork();
    if (caller == 0) {
        // The parent's name and pid, and the caller's state ("Z" or gone once it has ended).
        const std::string program =
            "s=$(sed 's/.*) //' /proc/" + std::to_string(::getpid()) +
            "/stat 2>/dev/null | cut -c1); echo \"$(cat /proc/$PPID/comm) $PPID ${s:-gone}\" > '" +
            seen.string() + ".new'; mv '" + seen.string() + ".new' '" + seen.string() +
            "'; echo said; exit 3";
        ::_exit(update::start_installer({"/bin/sh", "-c", program}, status) ? 0 : 1);
    }
    ASSERT_GT(caller, 0);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(caller, &wstatus, 0), caller);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the hand-over failed";
    for (int i = 0; i < 1200 && !fs::exists(status); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(qlm_test::read_text(status), "3\n");
    std::istringstream words(qlm_test::read_text(seen));
    std::string name, caller_state;
    long parent = 0;
    words >> name >> parent >> caller_state;
    EXPECT_EQ(name, "sh");
    EXPECT_NE(parent, 1);
    EXPECT_NE(parent, static_cast<long>(::getpid()));
    EXPECT_TRUE(caller_state == "Z" || caller_state == "gone") << caller_state;
    EXPECT_EQ(qlm_test::read_text(dir / "installer.log"), "said\n");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1); // no child of ours is left

    // A program that is not there: no hand-over, nothing written.
    const fs::path other = dir / "other.status";
    EXPECT_FALSE(update::start_installer({"/nonexistent/pkexec"}, other));
    EXPECT_FALSE(fs::exists(other));
}

// --- HTTPS on loopback ----------------------------------------------------------------------------

class Loopback : public Install {
protected:
    void SetUp() override {
        Install::SetUp();
        env.unset("QLM_NO_UPDATE_CHECK");
        env.set("SSL_CERT_FILE", pki.root.string());
        for (const char* p : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.unset(p);
        seams.host = server.host();
        seams.fetch = update::fetch_https;
    }
    void TearDown() override { update::use_seams(update::real_seams()); }
    std::string url(const std::string& path) const { return "https://" + server.host() + path; }
    void offer(const std::string& package) {
        server.set("/resource/latest.json", {R"({"version":"1.0.80","url":")" + url("/dl/p.deb") +
                                                 R"(","sha256":")" + update::sha256_hex(package) + R"("})",
                                             {}});
        server.set("/dl/p.deb", {package, {}});
    }

    EnvGuard env;
    qlm_test::TestPki pki;
    qlm_test::HttpsServer server{pki};
};

TEST_F(Loopback, ANewerManifestLeadsToTheVerifiedPackageAtTheInstaller) {
    const std::string package(300000, 'q');
    offer(package);
    auto info = update::check_blocking(seams);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.0.80");
    update::install_blocking(info->url, info->sha256, seams);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(qlm_test::read_text(installed[0].back()), package);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/resource/latest.json", "/dl/p.deb"}));
}

TEST_F(Loopback, RedirectsKeepToHttpsAndToTheHost) {
    const std::string package = "pkg";
    offer(package);
    const std::string sha = update::sha256_hex(package);
    // Within the host: followed.
    server.set("/moved.deb", {"", url("/dl/p.deb")});
    update::install_blocking(url("/moved.deb"), sha, seams);
    EXPECT_EQ(installed.size(), 1u);

    // To plain http, or to another name of the same server: refused.
    const std::string port = server.host().substr(server.host().find(':') + 1);
    server.set("/to-http.deb", {"", "http://localhost:" + port + "/dl/p.deb"});
    update::install_blocking(url("/to-http.deb"), sha, seams);
    EXPECT_EQ(log.lines().empty(), false);
    bool download_failed = false;
    for (const auto& l : log.lines())
        download_failed |= l.starts_with("warning update download failed: ");
    EXPECT_TRUE(download_failed);
    server.set("/to-ip.deb", {"", "https://127.0.0.1:" + port + "/dl/p.deb"});
    update::install_blocking(url("/to-ip.deb"), sha, seams);
    EXPECT_TRUE(
        log.has("warning refusing update from unexpected URL: https://127.0.0.1:" + port + "/dl/p.deb"));
    EXPECT_EQ(installed.size(), 1u);
}

TEST_F(Loopback, AServerOutsideTheTrustedRootsIsNoUpdate) {
    offer("pkg");
    env.set("SSL_CERT_FILE", (dir / "none.pem").string());
    EXPECT_EQ(update::check_blocking(seams), std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}

// The GUI's check thread and the install the home card starts, through the process-wide seams.
TEST_F(Loopback, TheGuiCheckStoresTheOfferAndTheInstallRunsOnItsOwnThread) {
    offer("pkg");
    std::atomic<int> installs{0};
    seams.installer = [&](const std::vector<std::string>&, const fs::path&) {
        ++installs;
        return true;
    };
    seams.relaunch = [](const std::vector<std::string>&) { return true; };
    seams.exit = [] {};
    update::use_seams(seams);

    auto ui = std::make_shared<backend::Guarded<backend::UiShared>>();
    int repaints = 0;
    gui::update_check(ui, false, [&] { ++repaints; }); // the user's switch is off: no request
    EXPECT_TRUE(server.requests().empty());
    gui::update_check(ui, true, [&] { ++repaints; });
    std::optional<update::UpdateInfo> offered;
    {
        std::lock_guard lk(ui->mu);
        offered = ui->value.update;
    }
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->version, "1.0.80");
    EXPECT_EQ(repaints, 1);

    update::install(offered->url, offered->sha256);
    for (int i = 0; i < 200 && installs == 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(installs, 1);
}

// The whole way a user updates: the start-up check finds the offer on the loopback server, the home card
// shows "Update Now", and its click fetches, verifies and hands the package to the installer.
// A click on the card's button: the package goes to the installer once verified. A manifest that names
// no digest is refused before the package is asked for, with the line that says why.
TEST_F(Loopback, TheCardsUpdateButtonFetchesVerifiesAndHandsThePackageOn) {
    // Outside the loop: an install thread may still be leaving the installer when a round ends.
    std::mutex mu;
    std::vector<std::string> handed; // what the installer found at the path it was given
    for (const bool digest : {true, false}) {
        SCOPED_TRACE(digest ? "with a digest" : "without a digest");
        const std::string package(200000, 'u');
        offer(package);
        if (!digest)
            server.set("/resource/latest.json",
                       {R"({"version":"1.0.80","url":")" + url("/dl/p.deb") + R"("})", {}});
        {
            std::lock_guard lk(mu);
            handed.clear();
        }
        seams.installer = [&](const std::vector<std::string>& argv, const fs::path&) {
            std::lock_guard lk(mu);
            handed.push_back(qlm_test::read_text(argv.back()));
            return true;
        };
        seams.relaunch = [](const std::vector<std::string>&) { return true; };
        seams.exit = [] {};
        update::use_seams(seams);
        const auto requests_before = server.requests().size();

        testgui::AppHarness h;
        gui::update_check(h.app->shared, true, [] {});
        {
            std::lock_guard lk(h.app->shared->mu);
            h.app->update = h.app->shared->value.update; // what the frame copies each frame
        }
        ASSERT_TRUE(h.app->update);
        i18n::set_lang("en");
        testgui::Context ctx;
        gui::Snapshot snap;
        snap.connected = true;
        auto frame = [&](ImVec2 at, bool down) {
            ctx.begin(at, down);
            h.app->card_ui(snap, 0, 0, 760, 350);
            ctx.end();
        };
        // Without partners the button sits 12 points left of the star.
        const ImVec2 sz = gui::text_size(gui::Family::Bold, 12, "Update Now");
        const ImVec2 at(680 - 12 - (sz.x + 26) / 2, 26);
        frame(at, false);
        frame(at, true);
        frame(at, false);
        EXPECT_TRUE(h.app->updating);
        const std::string refusal = "warning update manifest has no sha256 — refusing to install";
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lk(mu);
                if (!handed.empty() || log.has(refusal)) break;
            }
            std::this_thread::sleep_for(50ms);
        }
        const auto requests = server.requests();
        const std::vector<std::string> asked(requests.begin() + static_cast<long>(requests_before),
                                             requests.end());
        std::lock_guard lk(mu);
        if (digest) {
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_EQ(handed[0], package);
            EXPECT_EQ(asked, (std::vector<std::string>{"/resource/latest.json", "/dl/p.deb"}));
        } else {
            EXPECT_TRUE(log.has(refusal));
            EXPECT_TRUE(handed.empty());
            EXPECT_EQ(asked, (std::vector<std::string>{"/resource/latest.json"})) << "no download";
        }
    }
}

// --- a hostile web host in a process of its own -----------------------------------------------------

// tests/e2e/update_server.py on a free loopback port: what it sends is made there, so only what the
// update keeps of it shows in this process's memory.
class WebHost {
public:
    WebHost(const qlm_test::TestPki& pki, const fs::path& root, const fs::path& log) {
        const std::string script = QLM_SOURCE_DIR "/tests/e2e/update_server.py";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(), pki.cert.c_str(),
                    pki.key.c_str(), "127.0.0.1:0", nullptr);
            ::_exit(127);
        }
        const std::string said = "listening 127.0.0.1:";
        for (auto end = std::chrono::steady_clock::now() + 30s; pid_ > 0 && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(50ms)) {
            const std::string text = qlm_test::read_text(log);
            const auto at = text.find(said), eol = text.find('\n', at);
            if (at != std::string::npos && eol != std::string::npos) {
                host_ = text.substr(at + said.size() - 10, eol - at - said.size() + 10);
                break;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        }
    }
    ~WebHost() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;
    // "127.0.0.1:<port>", empty when the server did not come up.
    const std::string& host() const { return host_; }

private:
    pid_t pid_ = -1;
    std::string host_;
};

long status_kb(const char* field) {
    std::istringstream in(qlm_test::read_text("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// How far above its resident size before `f` this process's resident memory rose while `f` ran, in KiB.
template <class F> long peak_growth_kb(F&& f) {
    const long before = status_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
    f();
    return status_kb("VmHWM:") - before;
}

// Far below what any of the bodies below would take if it were held.
constexpr long GROWTH_BOUND_KB = 16 * 1024;

class HostileHost : public Install {
protected:
    void SetUp() override {
        Install::SetUp();
        env.unset("QLM_NO_UPDATE_CHECK");
        env.set("SSL_CERT_FILE", pki.root.string());
        for (const char* p : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env.unset(p);
        fs::create_directories(root / "resource");
        fs::create_directories(root / "dl");
        server = std::make_unique<WebHost>(pki, root, files / "server.log");
        ASSERT_FALSE(server->host().empty()) << qlm_test::read_text(files / "server.log");
        seams.host = server->host();
        seams.fetch = update::fetch_https;
    }
    std::string url(const std::string& path) const { return "https://" + server->host() + path; }
    void put(const std::string& path, const std::string& body) { qlm_test::write_text(root / path, body); }
    // `path` stands for `size` bytes that the server makes as it sends them.
    void generate(const std::string& path, std::uint64_t size, bool announced) {
        put(path + ".generated", std::to_string(size) + (announced ? " announced" : ""));
    }
    std::string manifest(std::size_t padding) const {
        return R"({"version":"1.0.80","url":")" + url("/dl/p.deb") + R"(","sha256":"ab","notes":")" +
               std::string(padding, 'n') + R"("})";
    }
    void figure(const std::string& what, long kb) {
        std::cout << "[ figure   ] " << what << ": peak RSS growth " << kb << " KiB\n";
    }

    EnvGuard env;
    qlm_test::TestPki pki;
    ScratchDir files;
    fs::path root = files / "srv";
    std::unique_ptr<WebHost> server;
};

TEST_F(HostileHost, AManifestOverItsCapIsNoUpdateAndIsNotHeld) {
    struct Case {
        const char* what;
        std::function<void()> serve;
    };
    const Case cases[] = {
        {"1 MiB manifest", [&] { put("resource/latest.json", manifest(1 << 20)); }},
        {"endless manifest", [&] { generate("resource/latest.json", std::uint64_t{256} << 20, false); }},
        {"huge announced manifest", [&] { generate("resource/latest.json", std::uint64_t{256} << 20, true); }},
    };
    // A manifest just under the cap is read as ever (and the first exchange sets up what every one uses).
    put("resource/latest.json", manifest(60000));
    auto info = update::check_blocking(seams);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.0.80");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(root / "resource/latest.json");
        fs::remove(root / "resource/latest.json.generated");
        c.serve();
        const long kb = peak_growth_kb([&] { info = update::check_blocking(seams); });
        figure(c.what, kb);
        EXPECT_FALSE(info);
        EXPECT_LT(kb, GROWTH_BOUND_KB);
    }
#ifndef QLM_UPDATE_BEFORE_CAPS
    // The fetch says why, and hands on no more than the cap.
    std::uint64_t taken = 0;
    auto got = update::fetch_https(url("/resource/latest.json"), 8s, update::MANIFEST_CAP,
                                   [&](std::string_view piece) -> Result<> {
                                       taken += piece.size();
                                       return {};
                                   });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "error reading body of url (" + url("/resource/latest.json") +
                                       "): larger than 65536 bytes");
    EXPECT_LE(taken, update::MANIFEST_CAP);
#endif
}

TEST_F(HostileHost, APackageGoesToItsFileAsItArrivesAndAnEndlessOneLeavesNothing) {
    // A good package of 32 MiB is installed without being held.
    std::string package(32u << 20, '\0');
    for (std::size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i * 2654435761u >> 13);
    put("dl/p.deb", package);
    const std::string sha = update::sha256_hex(package);
    package = std::string();
    long kb = peak_growth_kb([&] { update::install_blocking(url("/dl/p.deb"), sha, seams); });
    figure("32 MiB package", kb);
    EXPECT_LT(kb, GROWTH_BOUND_KB);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(update::sha256_hex(qlm_test::read_text(installed[0].back())), sha);
    EXPECT_EQ(exits, 1);
    fs::remove_all(made().at(0));

    // 256 MiB that never end as the package should: refused, and its folder goes.
    generate("dl/endless.deb", std::uint64_t{256} << 20, false);
    kb = peak_growth_kb([&] { update::install_blocking(url("/dl/endless.deb"), sha, seams); });
    figure("endless package (256 MiB sent)", kb);
    EXPECT_LT(kb, GROWTH_BOUND_KB);
    EXPECT_TRUE(log.has("warning update hash mismatch (manifest " + sha + ", got " +
                        update::sha256_hex(std::string(256u << 20, 'q')) + ") — refusing to install"));
    EXPECT_TRUE(made().empty());
    EXPECT_EQ(installed.size(), 1u);
#ifndef QLM_UPDATE_BEFORE_CAPS
    // More than the cap announced: refused before any of it is read, nothing left behind.
    generate("dl/huge.deb", std::uint64_t{600} << 20, true);
    update::install_blocking(url("/dl/huge.deb"), sha, seams);
    EXPECT_TRUE(log.has("warning update download failed: error reading body of url (" + url("/dl/huge.deb") +
                        "): larger than 536870912 bytes"));
    EXPECT_TRUE(made().empty());

    // Not announced: counted as it comes, and no more than the cap reaches the file.
    std::uint64_t taken = 0;
    auto got = update::fetch_https(url("/dl/endless.deb"), 120s, 1 << 20, [&](std::string_view piece) -> Result<> {
        taken += piece.size();
        return {};
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(),
              "error reading body of url (" + url("/dl/endless.deb") + "): larger than 1048576 bytes");
    EXPECT_LE(taken, 1u << 20);
    // A sink's refusal ends the transfer with its own error.
    got = update::fetch_https(url("/dl/endless.deb"), 120s, update::PACKAGE_CAP,
                              [](std::string_view) -> Result<> { return util::fail("disk full"); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "disk full");
#endif
}

} // namespace
