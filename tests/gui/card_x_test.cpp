// The real program under a private X server, driven with real X input (xdotool) against our real
// rendezvous server on loopback: connect, copy, settings toggles and theme, favourites, feedback.
// Screenshots go to <build>/gui_card_x/ for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/settings.hpp"
#include "gui/remote.hpp"
#include "gui/settings_widgets.hpp"
#include "headless.hpp"
#include "media/capture.hpp"
#include "support/db_query.hpp"
#include "support/rendezvous.hpp"
#include "support/scratch.hpp"
#include "support/settings_fixture.hpp"
#include "support/ws_client.hpp"
#include "support/x11.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using settings::Settings;

namespace {

struct ToolResult {
    int code = -1;
    std::string out;
};

// Runs a tool with an argument vector under a 10 s limit; its standard output is returned.
ToolResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"timeout", "10"});
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ToolResult r;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Polls `ok` every 100 ms until it holds or `limit` passes.
// The limit only ends a failure; on a busy machine the program may take long to show its ID.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

class RealGui : public qlm_test::ScratchPc {
protected:
    void SetUp() override {
        ScratchPc::SetUp();
        fs::create_directories(shots);
        testsupport::RendezvousOptions opts;
        opts.db = (root_ / "rendezvous.db").string();
        server = std::make_unique<testsupport::Rendezvous>(opts);
        env = {{"QLM_NO_UPDATE_CHECK", ""},
               {"NO_COLOR", "1"},
               {"QLM_API_BASE", server->api_base()},
               {"QLM_WS_URL", server->ws_url()},
               {"QLM_GUI_SETTINGS_CAP", std::nullopt},
               {"QLM_GUI_THEME", std::nullopt},
               {"QLM_GUI_SHOT", std::nullopt}};
    }
    void TearDown() override {
        stop_gui();
        server.reset();
        ScratchPc::TearDown();
    }

    void start_gui() {
        std::vector<std::string> envs = qlm_test::changed_environment(env);
        std::vector<char*> envp;
        for (auto& s : envs)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = QLM_BINARY_DIR "/quillmaren";
        char* argv[] = {exe.data(), nullptr};
        const std::string out = (root_ / "gui.log").string();
        gui = ::fork();
        if (gui == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(exe.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ASSERT_TRUE(eventually([&] {
            auto r = tool({"xdotool", "search", "--name", "^Quillmaren  1\\.0\\.78$"});
            if (r.code != 0 || r.out.empty()) return false;
            window = r.out.substr(0, r.out.find('\n'));
            return true;
        })) << qlm_test::read_text(root_ / "gui.log");
        tool({"xdotool", "windowfocus", "--sync", window});
    }
    void stop_gui() {
        if (gui <= 0) return;
        ::kill(gui, SIGTERM);
        int status = 0;
        if (!eventually([&] { return ::waitpid(gui, &status, WNOHANG) == gui; }, 10s)) {
            ::kill(gui, SIGKILL);
            ::waitpid(gui, &status, 0);
        }
        gui = -1;
    }

    void click(float x, float y) {
        tool({"xdotool", "mousemove", "--window", window, std::to_string(static_cast<int>(x)),
              std::to_string(static_cast<int>(y)), "click", "1"});
        std::this_thread::sleep_for(150ms);
    }
    // Keys go to the window holding the X focus; a window that came and went may have taken it.
    void type(const std::string& text) {
        tool({"xdotool", "windowfocus", "--sync", window});
        tool({"xdotool", "type", "--delay", "20", text});
        std::this_thread::sleep_for(150ms);
    }
    std::string clipboard() { return tool({"xclip", "-o", "-selection", "clipboard"}).out; }
    // A row of the window's pixels around (x, y).
    std::vector<unsigned long> row_at(int x, int y) {
        std::vector<unsigned long> row;
        Display* d = XOpenDisplay(nullptr);
        if (!d) return row;
        if (XImage* img = XGetImage(d, std::stoul(window), x - 20, y, 40, 1, AllPlanes, ZPixmap)) {
            for (int i = 0; i < 40; ++i)
                row.push_back(XGetPixel(img, i, 0));
            XDestroyImage(img);
        }
        XCloseDisplay(d);
        return row;
    }
    // Clicks, then waits until what the click opens shows at (x2, y2): on a slow machine a second
    // click sent at once can reach the window within the same frame, before that view exists.
    void click_until_shown(float x, float y, int x2, int y2) {
        const auto before = row_at(x2, y2);
        click(x, y);
        EXPECT_TRUE(eventually([&] { return row_at(x2, y2) != before; }))
            << "nothing shown at " << x2 << "," << y2;
    }

    // The window's pixels; also written to shots/<name>.png.
    RgbaFrame shot(const std::string& name) {
        RgbaFrame f;
        Display* d = XOpenDisplay(nullptr);
        if (!d) return f;
        const Window w = std::stoul(window);
        XWindowAttributes a{};
        XGetWindowAttributes(d, w, &a);
        if (XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
            f.width = static_cast<std::uint32_t>(a.width);
            f.height = static_cast<std::uint32_t>(a.height);
            f.rgba.resize(static_cast<std::size_t>(a.width) * a.height * 4);
            for (int y = 0; y < a.height; ++y)
                for (int x = 0; x < a.width; ++x) {
                    const unsigned long px = XGetPixel(img, x, y);
                    auto* o = &f.rgba[(static_cast<std::size_t>(y) * a.width + x) * 4];
                    o[0] = static_cast<std::uint8_t>(px >> 16);
                    o[1] = static_cast<std::uint8_t>(px >> 8);
                    o[2] = static_cast<std::uint8_t>(px);
                    o[3] = 255;
                }
            XDestroyImage(img);
        }
        XCloseDisplay(d);
        (void)capture::save_png(f, shots / (name + ".png"));
        return f;
    }
    // Shots until one shows what `ok` wants: a busy machine draws the change late. The last one is kept.
    RgbaFrame shot_when(const std::string& name, const std::function<bool(const RgbaFrame&)>& ok) {
        RgbaFrame f;
        eventually([&] {
            f = shot(name);
            return ok(f);
        });
        return f;
    }
    static testx::Rgb pixel(const RgbaFrame& f, int x, int y) {
        if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= f.width ||
            static_cast<std::uint32_t>(y) >= f.height)
            return {0, 0, 0};
        const auto* p = &f.rgba[(static_cast<std::size_t>(y) * f.width + x) * 4];
        return {p[0], p[1], p[2]};
    }
    // Whether the error red is drawn in the box (its glyphs' edges blend into the background).
    static bool red_in(const RgbaFrame& f, int x0, int x1, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const auto c = pixel(f, x, y);
                if (c.r > 190 && c.g < 110 && c.b < 110) return true;
            }
        return false;
    }
    std::int64_t db_count(const std::string& sql) {
        return qlm_test::db_number(root_ / "rendezvous.db", sql);
    }
    // The own ID once the copy button, clicked where a six-digit ID (our server's) puts it, gives one.
    std::string own_id() {
        testgui::default_atlas();
        const ImVec2 sz = gui::text_size(gui::Family::Bold, 46, "000 000");
        std::string id;
        eventually([&] {
            click(32 + sz.x + 14 + 22, 102 + sz.y / 2);
            id = clipboard();
            return id.size() == 6 &&
                   std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
        });
        return id;
    }

    testx::Xvfb x{1600, 1000};
    fs::path shots = fs::path(QLM_BINARY_DIR) / "gui_card_x";
    std::unique_ptr<testsupport::Rendezvous> server;
    std::map<std::string, std::optional<std::string>> env;
    pid_t gui = -1;
    std::string window;
};

TEST_F(RealGui, ConnectCopySettingsAndFavourites) {
    const std::uint64_t host_id = rvtest::register_device(server->port(), "x-host");
    rvtest::WsClient host(server->port());
    ASSERT_EQ(host.hello("x-host").value("type", ""), "welcome");
    start_gui();

    // Copy: the grouped ID's digits land on the CLIPBOARD.
    const std::string me = own_id();
    ASSERT_EQ(me.size(), 6u) << qlm_test::read_text(root_ / "gui.log");
    shot("card");

    // Connect: the called host sees the request; the ID is first in recent_ids.
    click(500, 138);
    type(gui::format_id(host_id));
    click(571, 202);
    nlohmann::json incoming;
    ASSERT_TRUE(eventually([&] {
        auto m = host.recv_json(200ms);
        if (m.is_object() && m.value("type", "") == "incoming") incoming = m;
        return !incoming.is_null();
    }));
    EXPECT_EQ(incoming.value("from", 0ull), std::stoull(me));
    EXPECT_TRUE(eventually([&] {
        const auto r = Settings::load().recent_ids;
        return !r.empty() && r.front() == host_id;
    }));
    // The host declines, so the remote window the request opened goes again.
    host.send(nlohmann::json{{"type", "decline"}, {"session", incoming.value("session", "")}}.dump());
    EXPECT_TRUE(eventually([&] {
        auto r = tool({"xdotool", "search", "--name", "\u2014"});
        return r.code != 0 || r.out.empty();
    }));
    // The card says so in red once the main window is back; only then does a person type again.
    const auto refusal = [](const RgbaFrame& f) { return red_in(f, 400, 740, 235, 265); };
    EXPECT_TRUE(refusal(shot_when("declined", refusal))) << "no refusal shown";

    // Favourites: "+ Add" for the six-digit ID our server gave the host, then its remove button.
    click(500, 138);
    type(gui::format_id(host_id));
    click_until_shown(695, 26, 560, 69);
    click(560, 69);
    EXPECT_TRUE(
        eventually([&] { return Settings::load().favorites == std::vector<std::uint64_t>{host_id}; }));
    shot("favourite-added");
    click(689, 69);
    EXPECT_TRUE(eventually([] { return Settings::load().favorites.empty(); }));
    click(200, 300); // a press outside closes the popup

    // Settings: a toggle and the theme segments change the file and the colours.
    constexpr testx::Rgb LIGHT{246, 248, 251}, DARK{35, 42, 54};
    click(731, 26);
    const auto shows = [](testx::Rgb want) {
        return [want](const RgbaFrame& f) { return pixel(f, 100, 400) == want; };
    };
    const RgbaFrame light = shot_when("settings-light", shows(LIGHT));
    click(726 - 21, 106 + 46 + 23); // Minimize to system tray
    EXPECT_TRUE(eventually([] { return Settings::load().minimize_to_tray; }));
    const float w = (726 - 238 - 6) / 3.0f;
    click(238 + 3 + w * 1.5f, 232 + 17); // Dark
    EXPECT_TRUE(eventually([] { return Settings::load().theme == "dark"; }));
    const RgbaFrame dark = shot_when("settings-dark", shows(DARK));
    EXPECT_EQ(pixel(light, 100, 400), LIGHT);
    EXPECT_EQ(pixel(dark, 100, 400), DARK);
    click(238 + 3 + w * 0.5f, 232 + 17); // Light again
    EXPECT_TRUE(eventually([] { return Settings::load().theme == "light"; }));
}

TEST_F(RealGui, FeedbackLandsInTheDatabaseAndASecondOneTheSameDayIs429) {
    start_gui();
    ASSERT_EQ(own_id().size(), 6u);
    auto send_feedback = [&](const std::string& subject) {
        click(731, 26);               // settings
        click(100, 66 + 44 * 5 + 19); // Help & Feedback
        click(300, 218);              // subject
        type(subject);
        click(300, 300); // message
        type("It stops after a minute.");
        click(303, 379); // Send
    };
    send_feedback("Mouse freezes");
    EXPECT_TRUE(eventually(
        [&] { return db_count("SELECT count(*) FROM feedback WHERE subject = 'Mouse freezes'") == 1; }));
    EXPECT_TRUE(eventually([] { return Settings::load().last_feedback_day != 0; }));
    std::this_thread::sleep_for(300ms);
    shot("feedback-sent");

    // The same device again on the same day (its settings lost the day): the server says 429.
    stop_gui();
    Settings s = Settings::load();
    s.last_feedback_day = 0;
    ASSERT_TRUE(s.save());
    start_gui();
    ASSERT_EQ(own_id().size(), 6u);
    send_feedback("Second try");
    // The status line is drawn in the error red (its glyphs' edges blend into the background) once the
    // server's answer is in.
    const auto red_status = [](const RgbaFrame& f) { return red_in(f, 384, 720, 360, 400); };
    EXPECT_TRUE(red_status(shot_when("feedback-429", red_status)));
    EXPECT_EQ(db_count("SELECT count(*) FROM feedback"), 1);
    EXPECT_EQ(Settings::load().last_feedback_day, 0u);
}

// A paste from a clipboard owner that answers late (a busy program, a busy machine) still lands: the
// owner is stopped while the paste asks and let go two seconds later; the pasted ID is then called.
TEST_F(RealGui, APasteFromAnOwnerThatAnswersLateLands) {
    const std::uint64_t host_id = rvtest::register_device(server->port(), "x-late-host");
    rvtest::WsClient host(server->port());
    ASSERT_EQ(host.hello("x-late-host").value("type", ""), "welcome");
    start_gui();
    ASSERT_EQ(own_id().size(), 6u) << qlm_test::read_text(root_ / "gui.log");

    // The owner stays in the foreground, so its pid is the one that answers.
    const std::string id = std::to_string(host_id);
    const fs::path text = root_ / "clip.txt";
    { std::ofstream(text) << id; }
    const pid_t owner = ::fork();
    if (owner == 0) {
        ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-i", text.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(owner, 0);
    ASSERT_TRUE(eventually([&] { return clipboard() == id; })) << "xclip did not take the clipboard";

    click(500, 138);
    ::kill(owner, SIGSTOP);
    tool({"xdotool", "windowfocus", "--sync", window});
    tool({"xdotool", "keydown", "ctrl", "sleep", "0.2", "key", "v", "sleep", "0.2", "keyup", "ctrl"});
    std::this_thread::sleep_for(2s); // how late this owner answers
    ::kill(owner, SIGCONT);
    click(571, 202);
    nlohmann::json incoming;
    EXPECT_TRUE(eventually([&] {
        auto m = host.recv_json(200ms);
        if (m.is_object() && m.value("type", "") == "incoming") incoming = m;
        return !incoming.is_null();
    })) << "the pasted ID was not called; see " << shots / "late-paste.png";
    shot("late-paste");
    EXPECT_EQ(clipboard(), id) << "the paste took the clipboard away from its owner";
    ::kill(owner, SIGTERM);
    ::waitpid(owner, nullptr, 0);
}

} // namespace
