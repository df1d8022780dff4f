// When the window system gives no second native window, the connection request floats inside the main
// window with the same content, and a user answers it there; so does a remote screen, whose user ends
// the session with its Disconnect: real SDL windows on a private X server, the pointer and the wheel
// driven through XTest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "card_app.hpp"
#include "gui/app.hpp"
#include "gui/look.hpp"
#include "gui/main_window.hpp"
#include "gui/run.hpp"
#include "support/shot.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;

// Where the request's Allow button is, in the main window, and how much of the floating window shows.
struct Seen {
    bool floating = false;
    ImRect visible, allow;
};

// The main window, a direct child of the root on a server without a window manager.
Window main_window(Display* d) {
    Window root = 0, parent = 0, *kids = nullptr, found = 0;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(d, kids[i], &name) && name && std::string_view(name) == gui::MAIN_TITLE)
            found = kids[i];
        if (name) XFree(name);
    }
    if (kids) XFree(kids);
    return found;
}

// The main window's top-left corner on the screen; nothing while it is not there.
std::optional<std::pair<int, int>> main_origin(Display* d) {
    const Window w = main_window(d);
    if (!w) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return std::pair{x, y};
}

// The pointer to (x, y) on the screen, a pause, then a press and a release of `button`, paced like a
// hand.
void click(Display* d, int x, int y, unsigned button, std::chrono::milliseconds settle,
           std::chrono::milliseconds hold) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(settle);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(hold);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
}

// A screenshot for a person to look at, under the build's gui_floating folder.
void keep_shot(const testx::Shot& s, const std::string& name) {
    const auto dir = std::filesystem::path(QLM_BINARY_DIR) / "gui_floating";
    std::filesystem::create_directories(dir);
    testx::save_png(s, dir / name);
}

// Runs the application in `shell` until `over`, asked after each of its frames, says so.
Result<> run_app(gui::Shell& shell, testgui::AppHarness& h, const std::function<bool()>& over) {
    return shell.run([&](gui::Shell& s) -> gui::Shell::Frame {
        gui::setup_fonts(s.atlas());
        gui::apply_theme("light", [] { return false; });
        return [&](gui::Toolkit& tk, gui::WindowIo& io) {
            h.app->ui(tk, io);
            if (over()) io.commands.push_back(gui::WinCmd::Close);
            tk.request_repaint(std::chrono::milliseconds(50));
        };
    });
}

TEST(Floating, ARequestWithoutAWindowOfItsOwnIsAnsweredInsideTheMainWindow) {
    testx::Xvfb screen{1024, 768};
    auto shell = gui::Shell::open(gui::main_window_spec(gui::load_icon()), "Tallowmere.Quillmaren");
    ASSERT_TRUE(shell) << shell.error().chain();
    (*shell)->refuse_native_windows(true);

    testgui::AppHarness h;
    {
        std::lock_guard lk(h.app->shared->mu);
        h.app->shared->value.incoming = std::pair<std::string, std::uint64_t>{"s1", 717284};
    }
    std::mutex mu;
    Seen seen;
    std::atomic<bool> answered{false}, gave_up{false};
    std::optional<backend::cmd::Accept> accept;

    // A hand on the pointer: the wheel down over the floating window until Allow shows, then a click on it,
    // again while the first ones come before the delay that guards Allow has run.
    std::thread hand([&] {
        Display* d = XOpenDisplay(screen.display_name().c_str());
        const auto until = std::chrono::steady_clock::now() + 60s;
        bool shot_taken = false;
        while (!answered && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(150ms);
            Seen s;
            {
                std::lock_guard lk(mu);
                s = seen;
            }
            const auto origin = main_origin(d);
            if (!s.floating || !origin) continue;
            const auto [x, y] = *origin;
            const bool allow_shows = s.visible.Contains(s.allow);
            if (allow_shows && !shot_taken) {
                keep_shot(testx::grab_root(d), "request-in-the-main-window.png");
                shot_taken = true;
            }
            const ImVec2 at = allow_shows ? s.allow.GetCenter() : s.visible.GetCenter();
            const unsigned button = allow_shows ? 1 : 5; // 5: the wheel, down
            click(d, x + int(at.x), y + int(at.y), button, 100ms, 50ms);
        }
        XCloseDisplay(d);
        gave_up = true;
    });

    auto done = run_app(**shell, h, [&] {
        // What the hand needs to know, from the toolkit's own record of the floating window.
        if (ImGuiWindow* w = ImGui::FindWindowByName("###incoming-request"); w && w->Active) {
            const ImVec2 origin(w->InnerRect.Min.x - w->Scroll.x, w->InnerRect.Min.y - w->Scroll.y);
            const float bw = (460 - 68) * 0.56f;
            std::lock_guard lk(mu);
            seen.floating = true;
            seen.visible = w->InnerRect;
            seen.allow = ImRect(origin.x + 28, origin.y + 432 - 108, origin.x + 28 + bw, origin.y + 432 - 66);
        }
        for (auto& c : h.sent())
            if (auto* a = std::get_if<backend::cmd::Accept>(&c)) accept = *a;
        if (accept || gave_up) answered = true;
        return accept || gave_up;
    });
    answered = true;
    hand.join();
    EXPECT_TRUE(done);
    ASSERT_TRUE(accept) << "the request was never answered";
    EXPECT_EQ(accept->from, 717284u);
    EXPECT_EQ(accept->session, "s1");
    shell->reset();
}

// A remote screen that gets no native window shows inside the main window, scaled to it, with its
// toolbar; the user's click on Disconnect ends the session.
TEST(Floating, ARemoteScreenWithoutAWindowOfItsOwnShowsInsideTheMainWindowWithItsDisconnect) {
    testx::Xvfb screen{1024, 768};
    auto shell = gui::Shell::open(gui::main_window_spec(gui::load_icon()), "Tallowmere.Quillmaren");
    ASSERT_TRUE(shell) << shell.error().chain();
    (*shell)->refuse_native_windows(true);

    constexpr std::uint64_t PEER = 621115;
    testgui::AppHarness h;
    backend::SessionView view;
    view.frames = std::make_shared<std::atomic<std::uint64_t>>(1);
    view.need_password = std::make_shared<std::atomic<bool>>(false);
    view.id = PEER;
    view.live = true;
    // A light picture, so the dark toolbar stands out over it.
    RgbaFrame pic;
    pic.width = 320;
    pic.height = 200;
    pic.rgba.assign(std::size_t{320} * 200 * 4, 235);
    view.frame.store(pic);
    {
        std::lock_guard lk(h.app->shared->mu);
        h.app->shared->value.connected = true;
        h.app->shared->value.sessions = {view};
    }
    std::mutex mu;
    std::optional<ImRect> seen; // the floating window's inner rectangle
    std::atomic<bool> done{false};
    std::optional<std::uint64_t> disconnected;

    std::thread hand([&] {
        Display* d = XOpenDisplay(screen.display_name().c_str());
        const auto until = std::chrono::steady_clock::now() + 60s;
        bool shot_taken = false;
        while (!done && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(150ms);
            std::optional<ImRect> r;
            {
                std::lock_guard lk(mu);
                r = seen;
            }
            const auto origin = main_origin(d);
            if (!r || !origin) continue;
            const auto [x, y] = *origin;
            const testx::Shot s = testx::grab_root(d);
            // The toolbar's right end: the dark band over the light picture, on its middle line, once
            // the picture shows there.
            const int bar_y = y + static_cast<int>(r->Min.y) + 26;
            const auto light = [](testx::Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; };
            if (!light(s.at(x + static_cast<int>(r->Max.x) - 3, bar_y)) ||
                !light(s.at(x + static_cast<int>(r->GetCenter().x), y + static_cast<int>(r->GetCenter().y))))
                continue;
            int bar_right = 0;
            for (int i = x + static_cast<int>(r->Max.x) - 2;
                 i > x + static_cast<int>(r->GetCenter().x) && !bar_right; --i) {
                const testx::Rgb c = s.at(i, bar_y);
                if (c.r < 70 && c.g < 70 && c.b < 70) bar_right = i + 1;
            }
            if (!bar_right) continue; // not drawn yet
            if (!shot_taken) {
                keep_shot(s, "remote-in-the-main-window.png");
                shot_taken = true;
            }
            click(d, bar_right - 92, bar_y, 1, 150ms, 60ms);
        }
        XCloseDisplay(d);
        done = true;
    });

    auto ran = run_app(**shell, h, [&] {
        const std::string name = "###remote-" + std::to_string(PEER);
        if (ImGuiWindow* w = ImGui::FindWindowByName(name.c_str()); w && w->Active) {
            std::lock_guard lk(mu);
            seen = w->InnerRect;
        }
        for (auto& c : h.sent())
            if (auto* m = std::get_if<backend::cmd::Disconnect>(&c)) disconnected = m->id;
        if (disconnected || done) done = true;
        return done.load();
    });
    done = true;
    hand.join();
    EXPECT_TRUE(ran);
    ASSERT_TRUE(seen) << "the remote screen did not show inside the main window";
    // It takes the room there is rather than scrolling over its own size.
    EXPECT_LE(seen->GetWidth(), 760.0f);
    EXPECT_EQ(disconnected, std::optional<std::uint64_t>(PEER)) << "Disconnect was not there to click";
    shell->reset();
}

} // namespace
