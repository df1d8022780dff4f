// Wake and restore of the main window: the attempt policy against a scripted window, then the real
// X calls against windows on a private X server (no window manager, so "minimised" is a WM_STATE the
// test writes and nothing ever clears), and against openbox and fluxbox when they are installed.

#include <gtest/gtest.h> // before Xlib, whose None macro it would meet

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/sinks.hpp"
#include "gui/app.hpp"
#include "gui/main_window.hpp"
#include "support/scratch.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
using platform::x11::TopWindows;

// A window whose minimised state follows a script: iconic() answers from `iconic_after[k]` after k
// restore attempts (the last entry repeats).
struct ScriptedWindows : TopWindows {
    bool exists = true;
    std::vector<bool> iconic_after{true};
    bool hidden_to_tray = false;
    int finds = 0, shows = 0, restores = 0;

    std::optional<Id> find(std::string_view title) override {
        ++finds;
        EXPECT_EQ(title, gui::MAIN_TITLE);
        return exists ? std::optional<Id>(42) : std::nullopt;
    }
    bool iconic(Id) override {
        size_t k = std::min<size_t>(restores, iconic_after.size() - 1);
        return iconic_after[k];
    }
    bool withdrawn(Id) override { return hidden_to_tray; }
    void show_without_focus(Id) override { ++shows; }
    void restore_and_focus(Id) override { ++restores; }
};

// The title other processes find the window by follows the program's version, whatever it is.
TEST(MainTitle, IsBuiltFromTheVersion) {
    EXPECT_EQ(gui::main_title("2.0.1"), "Quillmaren  2.0.1");
    EXPECT_EQ(gui::MAIN_TITLE, gui::main_title(config::VERSION));
}

TEST(RestorePolicy, AttemptsAndPauses) {
    struct Case {
        const char* name;
        bool exists;
        std::vector<bool> iconic_after;
        int attempts, pauses; // a pause follows every attempt that left the window minimised
    };
    const Case cases[] = {
        {"stays minimised", true, {true}, 15, 15},
        {"restored by the first attempt", true, {true, false}, 1, 0},
        {"restored by the third attempt", true, {true, true, true, false}, 3, 2},
        {"not minimised at all still gets one restore", true, {false}, 1, 0},
        {"no such window", false, {true}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWindows w;
        w.exists = c.exists;
        w.iconic_after = c.iconic_after;
        std::vector<std::chrono::milliseconds> pauses;
        EXPECT_EQ(gui::restore_now(w, gui::MAIN_TITLE, [&](auto d) { pauses.push_back(d); }), c.attempts);
        EXPECT_EQ(w.restores, c.attempts);
        EXPECT_EQ(static_cast<int>(pauses.size()), c.pauses);
        for (auto p : pauses)
            EXPECT_EQ(p, 30ms);
        EXPECT_EQ(w.shows, 0);
    }
}

TEST(WakePolicy, ShowsOnlyAMinimisedOrHiddenWindow) {
    struct Case {
        const char* name;
        bool exists, iconic, withdrawn;
        int shows;
    };
    for (const auto& c :
         {Case{"minimised", true, true, false, 1}, Case{"hidden to the tray", true, false, true, 1},
          Case{"normal", true, false, false, 0}, Case{"no such window", false, true, false, 0}}) {
        SCOPED_TRACE(c.name);
        ScriptedWindows w;
        w.exists = c.exists;
        w.iconic_after = {c.iconic};
        w.hidden_to_tray = c.withdrawn;
        EXPECT_EQ(gui::wake_now(w, gui::MAIN_TITLE), c.shows == 1);
        EXPECT_EQ(w.shows, c.shows);
        EXPECT_EQ(w.restores, 0);
    }
}

// The callers return before anything touches the display: the worker is held at its very first step
// (opening the windows) until the caller is back.
TEST(WindowThreads, CallerReturnsBeforeAnyXCall) {
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "wake");
        std::promise<void> caller_back;
        auto done = std::make_shared<std::promise<int>>();
        auto result = done->get_future();
        auto back = caller_back.get_future().share();
        gui::WindowSeam seam;
        seam.open = [back, done, restore]() -> std::unique_ptr<TopWindows> {
            back.wait();
            auto w = std::make_unique<ScriptedWindows>();
            if (restore)
                done->set_value(gui::restore_now(*w, gui::MAIN_TITLE, [](auto) {}));
            else
                done->set_value(gui::wake_now(*w, gui::MAIN_TITLE) ? 1 : 0);
            return nullptr; // the real call then does nothing more
        };
        seam.pause = [](auto) {};
        gui::WindowWorker worker(seam);
        if (restore)
            worker.restore();
        else
            worker.wake();
        caller_back.set_value(); // reached: the call did not wait for the worker
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), restore ? 15 : 1);
    }
}

int own_threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// A flood of calls while the worker is busy costs one thread and one connection in all, and leaves one
// wake (folded into the pending restore) behind, not one per call.
TEST(WindowThreads, AFloodOfCallsIsOneThreadOneConnectionAndOnePendingJob) {
    struct Held : TopWindows {
        std::shared_future<void> release;
        std::shared_ptr<std::promise<void>> entered;
        std::shared_ptr<std::atomic<int>> finds, shows, restores;
        std::optional<Id> find(std::string_view) override {
            if (++*finds == 1) {
                entered->set_value();
                release.wait();
            }
            return 42;
        }
        bool iconic(Id) override { return true; }
        void show_without_focus(Id) override { ++*shows; }
        void restore_and_focus(Id) override { ++*restores; }
    };
    std::promise<void> release;
    auto held = release.get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    auto at_work = entered->get_future();
    auto opens = std::make_shared<std::atomic<int>>(0);
    auto finds = std::make_shared<std::atomic<int>>(0);
    auto shows = std::make_shared<std::atomic<int>>(0);
    auto restores = std::make_shared<std::atomic<int>>(0);
    gui::WindowSeam seam;
    seam.open = [=]() -> std::unique_ptr<TopWindows> {
        ++*opens;
        auto w = std::make_unique<Held>();
        w->release = held;
        w->entered = entered;
        w->finds = finds;
        w->shows = shows;
        w->restores = restores;
        return w;
    };
    seam.pause = [](auto) {};
    const int threads_before = own_threads();
    {
        gui::WindowWorker worker(seam);
        worker.wake();
        EXPECT_EQ(at_work.wait_for(10s), std::future_status::ready); // not fatal: the worker must be let go
        for (int i = 0; i < 5000; ++i) {
            worker.wake();
            if (i % 2) worker.restore();
        }
        EXPECT_LE(own_threads(), threads_before + 1);
        release.set_value();
        ASSERT_TRUE(worker.idle_within(10s));
        EXPECT_EQ(opens->load(), 1);
        EXPECT_EQ(finds->load(), 2) << "the first wake and one restore for all the calls after it";
        EXPECT_EQ(shows->load(), 1);
        EXPECT_EQ(restores->load(), 15);
        // Work that comes later is done on the same connection.
        worker.wake();
        ASSERT_TRUE(worker.idle_within(10s));
        EXPECT_EQ(finds->load(), 3);
        EXPECT_EQ(opens->load(), 1);
    }
    // A joined thread may still be counted for a moment while the kernel finishes its exit.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         own_threads() > threads_before && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(own_threads(), threads_before) << "the worker's thread ends with it";
}

// --- real X ---------------------------------------------------------------------------------------

class XWindows : public ::testing::Test {
protected:
    testx::Xvfb server{640, 480};
    Display* d = server.client();

    Atom atom(const char* name) { return XInternAtom(d, name, False); }

    Window make_window(const std::string& title, bool net_name = true) {
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 100, 80, 0, 0, 0);
        if (net_name)
            XChangeProperty(d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()),
                            static_cast<int>(title.size()));
        else
            XStoreName(d, w, title.c_str());
        XSync(d, False);
        return w;
    }
    // What a window manager writes when it iconifies a window.
    void fake_iconic(Window w) {
        long state[2] = {3 /* IconicState */, 0};
        XChangeProperty(d, w, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(state), 2);
        XSync(d, False);
    }
    void map_and_focus(Window w) {
        XMapWindow(d, w);
        XSync(d, False);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    bool viewable(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, w, &a);
        return a.map_state == IsViewable;
    }
    Window focus() {
        Window f = 0;
        int revert = 0;
        XGetInputFocus(d, &f, &revert);
        return f;
    }
    std::optional<long> user_time(Window w) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, atom("_NET_WM_USER_TIME"), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data);
        std::optional<long> v;
        if (data && n == 1) v = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        return v;
    }
    std::unique_ptr<TopWindows> open() {
        auto w = platform::x11::open_top_windows();
        EXPECT_NE(w, nullptr);
        return w;
    }
};

TEST_F(XWindows, FindsByNetNameThenWmNameAmongRootChildren) {
    Window other = make_window("Quillmaren  1.0.7");
    Window legacy = make_window(std::string(gui::MAIN_TITLE), false);
    auto w = open();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->find(gui::MAIN_TITLE), legacy);
    EXPECT_EQ(w->find("Quillmaren  1.0.7"), other);
    EXPECT_EQ(w->find("Quillmaren 1.0.78"), std::nullopt); // one blank is another title
}

TEST_F(XWindows, ClientListWinsOverRootChildren) {
    Window first = make_window(std::string(gui::MAIN_TITLE));
    Window listed = make_window(std::string(gui::MAIN_TITLE));
    long list[1] = {static_cast<long>(listed)};
    XChangeProperty(d, DefaultRootWindow(d), atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list), 1);
    XSync(d, False);
    auto w = open();
    ASSERT_TRUE(w);
    EXPECT_NE(first, listed);
    EXPECT_EQ(w->find(gui::MAIN_TITLE), listed);
}

TEST_F(XWindows, IconicFromWmStateOrHiddenFlag) {
    Window plain = make_window("a"), by_state = make_window("b"), by_hidden = make_window("c");
    fake_iconic(by_state);
    long hidden[2] = {static_cast<long>(atom("_NET_WM_STATE_ABOVE")),
                      static_cast<long>(atom("_NET_WM_STATE_HIDDEN"))};
    XChangeProperty(d, by_hidden, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(hidden), 2);
    XSync(d, False);
    auto w = open();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->iconic(plain));
    EXPECT_TRUE(w->iconic(by_state));
    EXPECT_TRUE(w->iconic(by_hidden));
    EXPECT_FALSE(w->iconic(0x7fffff)); // no such window: an X error, trapped, not minimised
}

TEST_F(XWindows, WakeMapsAMinimisedWindowWithoutTakingFocus) {
    Window holder = make_window("holder");
    map_and_focus(holder);
    Window normal = make_window("normal");
    XMapWindow(d, normal);
    Window main = make_window(std::string(gui::MAIN_TITLE));
    fake_iconic(main);
    auto w = open();
    ASSERT_TRUE(w);

    EXPECT_FALSE(gui::wake_now(*w, "normal"));
    EXPECT_EQ(user_time(normal), std::nullopt); // left as it was

    EXPECT_TRUE(gui::wake_now(*w, gui::MAIN_TITLE));
    XSync(d, False);
    EXPECT_TRUE(viewable(main));
    EXPECT_EQ(user_time(main), 0L);
    EXPECT_EQ(focus(), holder);
}

TEST_F(XWindows, RestoreOfAWindowThatStaysMinimisedMakesFifteenAttempts) {
    Window holder = make_window("holder");
    map_and_focus(holder);
    Window main = make_window(std::string(gui::MAIN_TITLE));
    fake_iconic(main);
    auto w = open();
    ASSERT_TRUE(w);
    int pauses = 0;
    EXPECT_EQ(gui::restore_now(*w, gui::MAIN_TITLE, [&](auto) { ++pauses; }), 15);
    EXPECT_EQ(pauses, 15);
    XSync(d, False);
    // Restore also maps a window that was not mapped, and with no window manager takes the focus itself.
    EXPECT_TRUE(viewable(main));
    EXPECT_EQ(focus(), main);
}

TEST_F(XWindows, ThreadedCallsEndAtOnceWithoutAMatchingWindow) {
    make_window("something else");
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "wake");
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        auto pauses = std::make_shared<std::atomic<int>>(0);
        auto finds = std::make_shared<std::atomic<int>>(0);
        gui::WindowSeam seam;
        // The real windows of this server, with an end marker once the worker lets go of them.
        struct Marked : TopWindows {
            std::unique_ptr<TopWindows> real;
            std::shared_ptr<std::promise<void>> done;
            std::shared_ptr<std::atomic<int>> finds;
            ~Marked() override { done->set_value(); }
            std::optional<Id> find(std::string_view t) override {
                ++*finds;
                return real->find(t);
            }
            bool iconic(Id w) override { return real->iconic(w); }
            void show_without_focus(Id w) override { real->show_without_focus(w); }
            void restore_and_focus(Id w) override { real->restore_and_focus(w); }
        };
        seam.open = [done, finds]() -> std::unique_ptr<TopWindows> {
            auto m = std::make_unique<Marked>();
            m->real = platform::x11::open_top_windows();
            m->done = done;
            m->finds = finds;
            return m;
        };
        seam.pause = [pauses](auto) { ++*pauses; };
        {
            gui::WindowWorker worker(seam);
            if (restore)
                worker.restore();
            else
                worker.wake();
            ASSERT_TRUE(worker.idle_within(10s));
        }
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(finds->load(), 1);
        EXPECT_EQ(pauses->load(), 0);
    }
}

// --- with a window manager ---------------------------------------------------------------------------

struct Manager {
    const char* name;
    std::vector<std::string> argv;
    bool deiconifies_without_focus; // fluxbox focuses every window it deiconifies
};
void PrintTo(const Manager& m, std::ostream* os) {
    *os << m.name;
}

// openbox and a second, unrelated manager: what one of them happens to tolerate is no proof.
const Manager MANAGERS[] = {
    {"openbox", {"openbox", "--sm-disable"}, true},
    {"fluxbox", {"fluxbox"}, false},
};

class UnderWindowManager : public XWindows, public ::testing::WithParamInterface<Manager> {
protected:
    pid_t wm = -1;
    qlm_test::ScratchDir home; // fluxbox writes its first configuration there

    void SetUp() override {
        const Manager& m = GetParam();
        if (std::system(("command -v " + m.argv[0] + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << m.name << " is not installed";
        // Its chatter (fluxbox reports every default it fills in) goes to a file, shown on failure.
        wm = qlm_test::spawn_to_file(m.argv, {{"HOME", home.path().string()}}, log());
        ASSERT_GT(wm, 0) << m.name << " did not start";
        ASSERT_TRUE(wait_for([&] { return root_has("_NET_SUPPORTING_WM_CHECK"); }))
            << m.name << " did not start";
    }
    void TearDown() override {
        if (wm > 0) {
            // Not SIGTERM: fluxbox's handler makes X calls and can deadlock on one it interrupted.
            kill(wm, SIGKILL);
            waitpid(wm, nullptr, 0);
        }
        if (HasFailure()) std::cerr << GetParam().name << " said:\n" << qlm_test::read_text(log()) << "\n";
    }
    std::string log() const { return (home / "wm.log").string(); }
    // The bound only ends a failure; a busy machine may be slow to manage a window.
    template <class Pred> bool wait_for(Pred p) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (p()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool root_has(const char* prop) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, DefaultRootWindow(d), atom(prop), 0, 1, False, AnyPropertyType, &type, &format,
                           &n, &after, &data);
        if (data) XFree(data);
        return type != None;
    }
    std::vector<Window> root_windows(const char* prop) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, DefaultRootWindow(d), atom(prop), 0, 1024, False, XA_WINDOW, &type, &format, &n,
                           &after, &data);
        std::vector<Window> out;
        if (data && format == 32)
            for (unsigned long i = 0; i < n; ++i)
                out.push_back(static_cast<Window>(reinterpret_cast<long*>(data)[i]));
        if (data) XFree(data);
        return out;
    }
    bool listed(Window w) {
        auto list = root_windows("_NET_CLIENT_LIST");
        return std::find(list.begin(), list.end(), w) != list.end();
    }
    bool active(Window w) { return root_windows("_NET_ACTIVE_WINDOW") == std::vector<Window>{w}; }
    // A map request made while the manager is still starting up can be dropped, so it is repeated
    // until the window is managed.
    // `pump` reads the events of a window's own client (SDL's) while the manager acts on it.
    void manage(Window w, const std::function<void()>& pump = nullptr) {
        int polls = 0;
        EXPECT_TRUE(wait_for([&] {
            if (polls++ % 20 == 0) {
                XMapWindow(d, w);
                XSync(d, False);
            }
            if (pump) pump();
            return listed(w) && viewable(w);
        })) << GetParam().name
            << " did not manage the window";
    }
    Window managed(const std::string& title) {
        Window w = make_window(title);
        manage(w);
        return w;
    }
    void minimise(Window w) {
        XIconifyWindow(d, w, DefaultScreen(d));
        XSync(d, False);
        auto probe = platform::x11::open_top_windows();
        ASSERT_TRUE(wait_for([&] { return probe->iconic(w); }));
    }
    // Gone from the manager's list and from the screen, as a window hidden to the tray is.
    void wait_withdrawn(Window w, const std::function<void()>& pump = nullptr) {
        EXPECT_TRUE(wait_for([&] {
            if (pump) pump();
            return !listed(w) && !viewable(w);
        })) << GetParam().name
            << " still lists the withdrawn window";
    }
};

std::string manager_name(const ::testing::TestParamInfo<Manager>& info) {
    return info.param.name;
}

TEST_P(UnderWindowManager, RestoreBringsBackAMinimisedWindow) {
    Window main = managed(std::string(gui::MAIN_TITLE));
    minimise(main);
    auto w = open();
    // The manager may take a moment to act on the request; the attempts cover that.
    int made = gui::restore_now(*w, gui::MAIN_TITLE, [](auto p) { std::this_thread::sleep_for(p); });
    EXPECT_GE(made, 1);
    EXPECT_LT(made, 15);
    EXPECT_FALSE(w->iconic(main));
    EXPECT_TRUE(wait_for([&] { return viewable(main); }));
}

TEST_P(UnderWindowManager, WakeShowsAMinimisedWindowAndFocusStays) {
    if (!GetParam().deiconifies_without_focus)
        GTEST_SKIP() << GetParam().name << " gives the focus to any window it deiconifies";
    Window holder = managed("holder");
    Window main = managed(std::string(gui::MAIN_TITLE));
    minimise(main);
    XSetInputFocus(d, holder, RevertToParent, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(wait_for([&] { return focus() == holder; }));
    auto w = open();
    EXPECT_TRUE(gui::wake_now(*w, gui::MAIN_TITLE));
    EXPECT_TRUE(wait_for([&] { return !w->iconic(main) && viewable(main); }));
    std::this_thread::sleep_for(100ms); // room for a focus change that must not come
    XSync(d, False);
    EXPECT_EQ(focus(), holder);
}

// The main window as the program has it: an SDL window (SDL names its process in _NET_WM_PID),
// minimised or hidden to the tray through SDL as the window system does, then a chat line from a
// controlled PC through the sink and the window calls the backend is given. Another program's window
// of the same title, hidden too and older (a search by title alone meets it first), stays hidden.
TEST_P(UnderWindowManager, AChatLineBringsBackAMinimisedAndAHiddenToTrayWindow) {
    struct Case {
        const char* name;
        void (*put_away)(SDL_Window*);
        bool withdrawn;
    };
    const Case cases[] = {
        {"minimised", SDL_MinimizeWindow, false},
        {"hidden to the tray", SDL_HideWindow, true},
    };
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    struct SdlQuit {
        ~SdlQuit() { SDL_Quit(); }
    } sdl_quit;
    auto pump = [] { SDL_PumpEvents(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window other = make_window(std::string(gui::MAIN_TITLE));
        long not_us = static_cast<long>(getppid());
        XChangeProperty(d, other, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&not_us), 1);
        manage(other);
        XWithdrawWindow(d, other, DefaultScreen(d));
        XSync(d, False);
        wait_withdrawn(other);
        Window holder = managed("holder");

        SDL_Window* sdl =
            SDL_CreateWindow(std::string(gui::MAIN_TITLE).c_str(), 0, 0, 320, 200, SDL_WINDOW_HIDDEN);
        ASSERT_NE(sdl, nullptr) << SDL_GetError();
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(sdl, &info));
        const Window main = info.info.x11.window;
        // Mapped here rather than by SDL, whose own show waits without a bound for the manager.
        manage(main, pump);
        ASSERT_TRUE(wait_for([&] {
            pump();
            return (SDL_GetWindowFlags(sdl) & SDL_WINDOW_SHOWN) != 0;
        }));

        c.put_away(sdl);
        auto probe = platform::x11::open_top_windows();
        if (c.withdrawn)
            wait_withdrawn(main, pump);
        else
            ASSERT_TRUE(wait_for([&] {
                pump();
                return probe->iconic(main);
            }));

        backend::SinkContext ctx;
        ctx.ui = std::make_shared<backend::Guarded<backend::UiShared>>();
        ctx.window = gui::main_window_calls();
        backend::ctrl_chat_sink(ctx, 7)("hello");
        auto back = [&] {
            pump();
            return viewable(main) && listed(main) && !probe->iconic(main);
        };
        EXPECT_TRUE(wait_for(back)) << "viewable " << viewable(main) << ", listed " << listed(main)
                                    << ", iconic " << probe->iconic(main);
        EXPECT_FALSE(viewable(other));
        EXPECT_FALSE(listed(other));

        SDL_DestroyWindow(sdl);
        XDestroyWindow(d, other);
        XDestroyWindow(d, holder);
        XSync(d, False);
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, UnderWindowManager, ::testing::ValuesIn(MANAGERS), manager_name);

// The watcher's own thread and the real restore: control ending brings back only a window the GUI
// minimised itself; one the user minimised stays down.
class WatcherUnderWindowManager : public UnderWindowManager {
protected:
    backend::SharedUi ui = std::make_shared<backend::Guarded<backend::UiShared>>();
    std::atomic<bool> stop{false};
    std::atomic<int> restores{0};
    std::thread watcher;

    void start_watcher() {
        watcher = std::thread([this] {
            gui::minimize_watcher(ui, {[this](auto p) {
                                           std::this_thread::sleep_for(p);
                                           return !stop.load();
                                       },
                                       [this] {
                                           ++restores;
                                           gui::restore_main_window();
                                       }});
        });
    }
    void set_controlled(std::optional<std::uint64_t> by) {
        std::lock_guard lk(ui->mu);
        ui->value.controlled_by = by;
    }
    void TearDown() override {
        stop = true;
        if (watcher.joinable()) watcher.join();
        gui::WE_MINIMIZED = false;
        UnderWindowManager::TearDown();
    }
};

TEST_P(WatcherUnderWindowManager, ControlEndingRestoresOnlyWhatTheGuiMinimised) {
    for (bool gui_minimised : {true, false}) {
        SCOPED_TRACE(gui_minimised ? "minimised by the GUI" : "minimised by the user");
        Window main = managed(std::string(gui::MAIN_TITLE));
        set_controlled(7);
        restores = 0;
        stop = false;
        start_watcher();
        std::this_thread::sleep_for(2 * gui::WATCH_PERIOD); // the watcher has seen the control
        minimise(main);
        gui::WE_MINIMIZED = gui_minimised;
        set_controlled(std::nullopt);
        auto w = open();
        if (gui_minimised) {
            EXPECT_TRUE(wait_for([&] { return !w->iconic(main) && viewable(main); }));
            EXPECT_EQ(restores.load(), 1);
            EXPECT_FALSE(gui::WE_MINIMIZED.load()); // consumed
        } else {
            std::this_thread::sleep_for(3 * gui::WATCH_PERIOD);
            EXPECT_EQ(restores.load(), 0);
            EXPECT_TRUE(w->iconic(main));
        }
        stop = true;
        watcher.join();
        XDestroyWindow(d, main);
        XSync(d, False);
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, WatcherUnderWindowManager, ::testing::ValuesIn(MANAGERS), manager_name);

} // namespace
