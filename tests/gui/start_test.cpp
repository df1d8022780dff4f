// The GUI start-up: settings as they are on disk, the demo presets, the window icon, and the real
// program under the private X server (window title and class, the screenshot hook, no display).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gui/run.hpp"
#include "gui/shell.hpp"
#include "support/scratch.hpp"
#include "support/settings_fixture.hpp"
#include "support/x11.hpp"

extern char** environ;

namespace fs = std::filesystem;
using qlm_test::EnvGuard;

namespace {

class SettingsLoad : public qlm_test::ScratchPc {};

} // namespace

TEST_F(SettingsLoad, UnusableFilesGiveDefaultsAndStayAsTheyAre) {
    struct Case {
        const char* what;
        std::optional<std::string> bytes;
        bool loaded; // the file's values rather than the defaults
    };
    const Case cases[] = {
        {"no file", std::nullopt, false},
        {"bad syntax", R"({"theme": "dark",)", false},
        {"wrong type", R"({"theme": "dark", "minimize_to_tray": "yes"})", false},
        {"trailing text", R"({"theme": "dark", "minimize_to_tray": true} x)", false},
        {"two values", R"({"theme": "dark"} {})", false},
        {"not UTF-8", "{\"theme\": \"d\xff\"}", false},
        {"valid, white space around", " \n{\"theme\": \"dark\", \"minimize_to_tray\": true}\n ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(data_dir());
        if (c.bytes) write(settings_file(), *c.bytes);
        const settings::Settings s = gui::load_settings();
        if (c.loaded) {
            EXPECT_EQ(s.theme, "dark");
            EXPECT_TRUE(s.minimize_to_tray);
        } else {
            EXPECT_EQ(s, settings::Settings{});
        }
        EXPECT_EQ(read(settings_file()), c.bytes); // never written, never removed
    }
}

TEST(DemoPresets, EachAloneTogetherAndUnset) {
    const char* const ALL[] = {"QLM_GUI_DEMO_INCOMING", "QLM_GUI_DEMO_CONTROLLED", "QLM_GUI_DEMO_AC",
                               "QLM_GUI_DEMO_RECV",     "QLM_GUI_DEMO_SESSION",    "QLM_GUI_DEMO_ONLINE"};
    struct Case {
        std::vector<std::pair<const char*, const char*>> set;
        std::function<void(const backend::UiShared&, const settings::Settings&)> check;
    };
    const std::vector<std::uint64_t> RECENT{1, 2};
    const Case cases[] = {
        {{},
         [&](const backend::UiShared& u, const settings::Settings& s) {
             EXPECT_FALSE(u.incoming || u.controlled_by || u.receiving || u.connected || !u.sessions.empty());
             EXPECT_EQ(s.recent_ids, RECENT);
         }},
        {{{"QLM_GUI_DEMO_INCOMING", ""}},
         [](const backend::UiShared& u, const settings::Settings&) {
             EXPECT_EQ(u.incoming, (std::pair<std::string, std::uint64_t>{"demo", 717284}));
             EXPECT_FALSE(u.controlled_by);
         }},
        {{{"QLM_GUI_DEMO_CONTROLLED", "1"}},
         [](const backend::UiShared& u, const settings::Settings&) {
             EXPECT_EQ(u.controlled_by, 54654654u);
             EXPECT_FALSE(u.receiving);
         }},
        {{{"QLM_GUI_DEMO_AC", ""}},
         [](const backend::UiShared&, const settings::Settings& s) {
             EXPECT_EQ(s.recent_ids, (std::vector<std::uint64_t>{123456, 123987, 120044, 129500}));
         }},
        {{{"QLM_GUI_DEMO_CONTROLLED", ""}, {"QLM_GUI_DEMO_RECV", ""}},
         [](const backend::UiShared& u, const settings::Settings&) {
             EXPECT_EQ(u.controlled_by, 54654654u);
             EXPECT_EQ(u.receiving, (backend::Receiving{"Quarterly-Report.pdf", 1'700'000, 2'500'000}));
         }},
        {{{"QLM_GUI_DEMO_SESSION", ""}},
         [](const backend::UiShared& u, const settings::Settings&) {
             ASSERT_EQ(u.sessions.size(), 1u);
             const auto& v = u.sessions[0];
             EXPECT_EQ(v.id, 621115u);
             EXPECT_FALSE(v.live);
             ASSERT_TRUE(v.frames && v.need_password);
             EXPECT_EQ(v.frames->load(), 0u);
             EXPECT_FALSE(v.need_password->load());
             EXPECT_FALSE(v.frame.snapshot());
         }},
        {{{"QLM_GUI_DEMO_ONLINE", ""}},
         [](const backend::UiShared& u, const settings::Settings&) { EXPECT_TRUE(u.connected); }},
        // Not UTF-8: not set.
        {{{"QLM_GUI_DEMO_ONLINE", "\xc3"}, {"QLM_GUI_DEMO_AC", "\xff"}},
         [&](const backend::UiShared& u, const settings::Settings& s) {
             EXPECT_FALSE(u.connected);
             EXPECT_EQ(s.recent_ids, RECENT);
         }},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        for (const char* v : ALL)
            env.unset(v);
        std::string trace;
        for (const auto& [k, v] : c.set) {
            env.set(k, v);
            trace += std::string(k) + " ";
        }
        SCOPED_TRACE(trace);
        auto ui = std::make_shared<backend::Guarded<backend::UiShared>>();
        auto st = std::make_shared<backend::Guarded<settings::Settings>>();
        st->value.recent_ids = RECENT;
        gui::apply_demo_presets(ui, st);
        c.check(ui->value, st->value);
    }
}

TEST(Icon, EmbeddedPictureAndDamagedData) {
    auto icon = gui::load_icon();
    EXPECT_EQ(icon->width, 256u);
    EXPECT_EQ(icon->height, 256u);
    EXPECT_EQ(icon->rgba.size(), 262'144u);

    const auto png = gui::app_logo_png();
    std::vector<std::uint8_t> damaged(png.begin(), png.end());
    damaged.resize(damaged.size() / 2);
    for (const auto& bytes : {std::vector<std::uint8_t>{}, damaged, std::vector<std::uint8_t>(64, 0x89)}) {
        const gui::Icon i = gui::decode_icon(bytes);
        EXPECT_TRUE(i.rgba.empty());
        EXPECT_EQ(i.width, 0u);
        EXPECT_EQ(i.height, 0u);
    }
    const auto spec = gui::main_window_spec(icon);
    EXPECT_EQ(spec.title, "Quillmaren  1.0.78");
    EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(760, 350));
    EXPECT_FALSE(spec.resizable);
    EXPECT_TRUE(spec.drops);
}

// --- the program itself -------------------------------------------------------------------------

namespace {

// A loopback port that accepts and counts connections, to show whether the backend ever started; or,
// closed, one that refuses at once.
struct Listener {
    explicit Listener(bool open = true) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (!open) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    bool contacted() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    int fd = -1;
    int port = 0;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override { use_api(refused); }
    void use_api(const Listener& api) {
        env = {{"ProgramData", (dir / "pd").string()},
               {"APPDATA", (dir / "ad").string()},
               {"HOME", (dir / "home").string()},
               {"XDG_DATA_HOME", (dir / "share").string()},
               {"TMPDIR", dir.path().string()},
               {"QLM_NO_UPDATE_CHECK", ""},
               {"NO_COLOR", "1"},
               {"QLM_API_BASE", "http://127.0.0.1:" + std::to_string(api.port)},
               {"QLM_WS_URL", "ws://127.0.0.1:" + std::to_string(api.port) + "/ws"}};
    }
    // Starts the program with `env` (an empty optional unsets); its output goes to a file.
    pid_t start() {
        std::vector<std::string> envs = qlm_test::changed_environment(env);
        std::vector<char*> envp;
        for (auto& s : envs)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = QLM_BINARY_DIR "/quillmaren";
        char* argv[] = {exe.data(), nullptr};
        const std::string out = (dir / "stderr.txt").string();
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(exe.c_str(), argv, envp.data());
            ::_exit(127);
        }
        return pid;
    }
    // The exit code, or -1 when it did not end within a minute (it is then killed).
    static int wait_exit(pid_t pid) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output() const { return qlm_test::read_text(dir / "stderr.txt"); }

    qlm_test::ScratchDir dir;
    Listener refused{false};
    std::map<std::string, std::optional<std::string>> env;
};

std::optional<std::string> text_property(Display* d, Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actual, &format, &n, &left, &data) != Success ||
        !data)
        return std::nullopt;
    std::string s(reinterpret_cast<char*>(data), n * static_cast<unsigned long>(format / 8));
    XFree(data);
    return s;
}

// Top-level windows (children of the root, and one level below for reparenting managers).
std::vector<Window> top_levels(Display* d) {
    Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return out;
    out.assign(kids, kids + n);
    if (kids) XFree(kids);
    return out;
}

// The main window once it carries its title, looked for up to `limit`.
std::optional<Window> main_window_of(Display* d, std::chrono::seconds limit) {
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    for (const auto until = std::chrono::steady_clock::now() + limit;;) {
        for (Window w : top_levels(d))
            if (text_property(d, w, net_wm_name, utf8) == "Quillmaren  1.0.78") return w;
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

// The app creator runs once, when the main window already exists and before its first frame.
TEST(Shell, CreatorRunsOnceWithTheWindowBeforeTheFirstFrame) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr) << "run under scripts/run-in-env";
    auto shell = gui::Shell::open(gui::main_window_spec(gui::load_icon()), "Tallowmere.Quillmaren");
    ASSERT_TRUE(shell) << shell.error().chain();
    const std::string other_title = "Quillmaren 1.0.78 \u2014 621 115";
    std::optional<std::string> other_wm_name;
    int created = 0, frames = 0, created_at_first_frame = -1;
    bool window_there = false;
    auto done = (*shell)->run([&](gui::Shell&) -> gui::Shell::Frame {
        ++created;
        XSync(d, False);
        for (Window w : top_levels(d))
            if (text_property(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False)) ==
                "Quillmaren  1.0.78")
                window_there = true;
        return [&](gui::Toolkit& tk, gui::WindowIo& io) {
            if (frames++ == 0) created_at_first_frame = created;
            gui::WindowSpec other{};
            other.id = "other";
            other.title = other_title;
            other.width = 200;
            other.height = 100;
            tk.window(other, [](gui::WindowIo&) {});
            if (frames == 3) {
                XSync(d, False);
                for (Window w : top_levels(d))
                    if (text_property(d, w, XInternAtom(d, "_NET_WM_NAME", False),
                                      XInternAtom(d, "UTF8_STRING", False)) == other_title)
                        other_wm_name = other_title;
                io.commands.push_back(gui::WinCmd::Close);
            }
            tk.request_repaint(std::chrono::milliseconds(0));
        };
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(created_at_first_frame, 1);
    EXPECT_TRUE(window_there);
    EXPECT_EQ(frames, 3);
    // A title outside ASCII reaches the window manager's name as UTF-8, whatever the program's locale.
    EXPECT_EQ(other_wm_name, other_title);
    shell->reset();
    XCloseDisplay(d);
}

TEST_F(Program, ScreenshotHookWritesTheMainWindowAndExits) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/run-in-env";
    env["QLM_GUI_SHOT"] = (dir / "main.png").string();
    EXPECT_EQ(wait_exit(start()), 0) << output();
    const std::string bytes = qlm_test::read_text(dir / "main.png");
    const gui::Icon shot =
        gui::decode_icon({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_EQ(shot.width, 760u);
    EXPECT_EQ(shot.height, 350u);
    // The toolkit wrote no file of its own, and the settings were not rewritten.
    EXPECT_FALSE(fs::exists(dir.path() / "imgui.ini"));
    EXPECT_FALSE(fs::exists(dir / "pd/quillmaren/settings.json"));
}

TEST_F(Program, MainWindowTitleAndClass) {
    // A display of its own: on a shared one another test's program has the same title.
    testx::Xvfb screen{1024, 768};
    Display* d = screen.client();
    const pid_t pid = start();
    const std::optional<Window> found = main_window_of(d, std::chrono::seconds(60));
    ASSERT_TRUE(found) << output();
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(d, *found, &hint));
    EXPECT_STREQ(hint.res_class, "Tallowmere.Quillmaren");
    XFree(hint.res_name);
    XFree(hint.res_class);
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(d, *found, &attrs));
    EXPECT_EQ(std::pair(attrs.width, attrs.height), std::pair(760, 350));
    // A termination request closes the main window like its close button: a clean exit.
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0) << output();
}

// The X server going away (a logout) ends the program once, with a line saying why: every thread that
// meets the loss must not run the exit handlers at once.
TEST_F(Program, ADisplayThatGoesAwayEndsTheProgramWithOneLine) {
    testx::Xvfb screen{1024, 768};
    const pid_t pid = start();
    ASSERT_TRUE(main_window_of(screen.client(), std::chrono::seconds(60))) << output();
    screen.kill_server();
    EXPECT_EQ(wait_exit(pid), 1) << output();
    EXPECT_NE(output().find("went away; ending"), std::string::npos) << output();
    EXPECT_EQ(output().find("Sanitizer"), std::string::npos) << output();
}

TEST_F(Program, NoDisplayFailsBeforeTheBackendStarts) {
    Listener api;
    use_api(api);
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    EXPECT_EQ(wait_exit(start()), 1);
    EXPECT_TRUE(output().find("Error: gui: ") != std::string::npos) << output();
    // The backend would register with the API at once; nothing reached it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(api.contacted());
}

// --- the tray, on a private display with an XEmbed tray host ------------------------------------------

namespace {

bool viewable(Display* d, Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The first viewable window below `top` whose WM_NAME is `name`.
std::optional<Window> find_named(Display* d, Window top, const char* name) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, top, &root, &parent, &kids, &n)) return std::nullopt;
    std::vector<Window> children(kids, kids + n);
    if (kids) XFree(kids);
    for (Window w : children) {
        char* wm_name = nullptr;
        const bool match = XFetchName(d, w, &wm_name) && wm_name && std::string(wm_name) == name;
        if (wm_name) XFree(wm_name);
        if (match && viewable(d, w)) return w;
        if (auto below = find_named(d, w, name)) return below;
    }
    return std::nullopt;
}

// A viewable override-redirect top-level of a useful size: the popup menu.
bool popup_shown(Display* d) {
    for (Window w : top_levels(d)) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, w, &a) && a.override_redirect && a.map_state == IsViewable &&
            a.width > 40 && a.height > 40)
            return true;
    }
    return false;
}

// The limit only ends a failure; a busy machine may take long to show a window or an icon.
template <class Pred> bool eventually(Pred p, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class TrayProgram : public Program {
protected:
    testx::Xvfb server{1024, 768};
    Display* d = server.client();
    pid_t host = -1;

    void SetUp() override {
        Program::SetUp();
        fs::create_directories(dir / "pd/quillmaren");
        qlm_test::write_text(dir / "pd/quillmaren/settings.json", R"({"minimize_to_tray": true})");
    }
    void TearDown() override {
        if (host > 0) {
            ::kill(host, SIGTERM);
            ::waitpid(host, nullptr, 0);
        }
    }
    void start_tray_host() {
        if (std::system("command -v trayer >/dev/null 2>&1") != 0) GTEST_SKIP() << "trayer is not installed";
        const char* argv[] = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                              "--width", "120", "--height", "32", nullptr};
        ASSERT_EQ(posix_spawnp(&host, "trayer", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
        const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
        ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(d, selection) != None; }))
            << "trayer did not take the tray selection";
    }
    std::optional<Window> main_window() {
        for (Window w : top_levels(d))
            if (text_property(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False)) ==
                "Quillmaren  1.0.78")
                return w;
        return std::nullopt;
    }
    // Opens the icon's menu with a click and picks its `row`th item with the keyboard.
    void choose_from_tray(Window icon, int row) {
        Window child = 0;
        int x = 0, y = 0;
        XTranslateCoordinates(d, icon, DefaultRootWindow(d), 8, 8, &x, &y, &child);
        ASSERT_TRUE(eventually([&] {
            if (popup_shown(d)) return true;
            // Paced like a hand: the icon sees the pointer arrive before the press.
            XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            XTestFakeButtonEvent(d, 1, True, CurrentTime);
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            XTestFakeButtonEvent(d, 1, False, CurrentTime);
            XSync(d, False);
            return eventually([&] { return popup_shown(d); }, std::chrono::seconds(30));
        })) << "the tray menu did not open";
        for (int i = 0; i <= row; ++i)
            key(XK_Down);
        key(XK_Return);
    }
    void key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    bool running(pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == 0;
    }
};

} // namespace

TEST_F(TrayProgram, MenuShowBringsBackTheHiddenWindowAndQuitEndsTheProgram) {
    start_tray_host();
    const pid_t pid = start();
    std::optional<Window> main, icon;
    ASSERT_TRUE(eventually([&] { return (main = main_window()) && viewable(d, *main); })) << output();
    ASSERT_TRUE(eventually([&] { return (icon = find_named(d, DefaultRootWindow(d), "Quillmaren")).has_value(); }))
        << "no tray icon\n" << output();

    // Minimise-to-tray: the close button hides the window and the program stays.
    testx::request_close(d, *main);
    EXPECT_TRUE(eventually([&] { return !viewable(d, *main); })) << output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(running(pid)) << output();

    choose_from_tray(*icon, 0); // Show
    EXPECT_TRUE(eventually([&] { return viewable(d, *main); })) << output();

    choose_from_tray(*icon, 1); // Quit, although minimise-to-tray is on
    EXPECT_EQ(wait_exit(pid), 0) << output();
}

// A termination request or Ctrl+C ends the program cleanly although minimise-to-tray would only hide
// the window on its close button.
TEST_F(TrayProgram, ASignalEndsTheProgramThoughMinimiseToTrayIsOn) {
    start_tray_host();
    auto icon_shown = [&] { return find_named(d, DefaultRootWindow(d), "Quillmaren").has_value(); };
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        const pid_t pid = start();
        std::optional<Window> main;
        ASSERT_TRUE(eventually([&] { return (main = main_window()) && viewable(d, *main); })) << output();
        ASSERT_TRUE(eventually(icon_shown)) << "no tray icon\n" << output();
        ::kill(pid, sig);
        EXPECT_EQ(wait_exit(pid), 0) << output();
        // The next row must not meet this program's windows.
        ASSERT_TRUE(eventually([&] { return !main_window() && !icon_shown(); }));
    }
}

TEST_F(TrayProgram, WithoutATrayHostTheCloseButtonStillCloses) {
    const pid_t pid = start();
    std::optional<Window> main;
    ASSERT_TRUE(eventually([&] { return (main = main_window()) && viewable(d, *main); })) << output();
    // Nothing could bring a hidden window back, so the close button closes.
    testx::request_close(d, *main);
    EXPECT_EQ(wait_exit(pid), 0) << output();
    EXPECT_NE(output().find("no tray"), std::string::npos) << output();
}
