// The main window's frame on a headless ImGui context (fixed display size, built atlas, no
// renderer) against a recording toolkit: sizing, tray, redraw policy, the separate windows, the
// settings tab override, the consent card and the screenshot hook.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/io_context.hpp>
#include <imgui.h>

#include "backend/command.hpp"
#include "gui/app.hpp"
#include "gui/settings_widgets.hpp"
#include "platform/wallpaper.hpp"
#include "support/scratch.hpp"

using gui::WinCmd;
using qlm_test::EnvGuard;
using std::chrono::milliseconds;

namespace {

struct FakeToolkit : gui::Toolkit {
    std::vector<milliseconds> repaints;
    std::vector<gui::WindowSpec> windows;
    int uploads = 0;
    void request_repaint(milliseconds after) override { repaints.push_back(after); }
    void window(const gui::WindowSpec& spec, const std::function<void(gui::WindowIo&)>& draw) override {
        windows.push_back(spec);
        gui::WindowIo io;
        io.width = static_cast<float>(spec.width);
        io.height = static_cast<float>(spec.height);
        draw(io);
    }
    void upload(gui::Textures&) override { ++uploads; }
    milliseconds earliest() const { return *std::min_element(repaints.begin(), repaints.end()); }
    bool opened(const std::string& id) const {
        return std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w.id == id; });
    }
};

// A picture of one grey.
RgbaFrame flat_picture(std::uint32_t w, std::uint32_t h) {
    RgbaFrame f;
    f.width = w;
    f.height = h;
    f.rgba.assign(std::size_t{w} * h * 4, 9);
    return f;
}

// Textures as numbers, with a count of those alive.
struct CountingGpu : gui::PictureGpu {
    int live = 0;
    std::uintptr_t next = 0;
    std::optional<ImTextureID> create(const std::string&, const RgbaFrame&) override {
        ++live;
        return reinterpret_cast<ImTextureID>(++next);
    }
    void update(ImTextureID, const RgbaFrame&, gui::PixelBox) override {}
    void release(ImTextureID) override { --live; }
    std::uint32_t max_side() override { return 4096; }
};

struct FakeTray : platform::tray::Tray {
    std::deque<std::vector<platform::tray::MenuEvent>> script;
    std::vector<platform::tray::MenuEvent> poll() override {
        if (script.empty()) return {};
        auto out = script.front();
        script.pop_front();
        return out;
    }
};

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v :
             {"QLM_GUI_DEMO_CALL", "QLM_GUI_SETTINGS_TAB2", "QLM_GUI_THEME", "QLM_GUI_LANG",
              "QLM_GUI_DEMO_AC", "QLM_GUI_SETTINGS", "QLM_GUI_SETTINGS_TAB", "QLM_GUI_SHOT", "QLM_GUI_CHAT"})
            env.unset(v);
        ctx = ImGui::CreateContext(&atlas);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(760, 350);
        io.DeltaTime = 1.0f / 60;
        atlas.AddFontDefault();
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        atlas.GetTexDataAsRGBA32(&px, &w, &h);
        atlas.SetTexID(reinterpret_cast<ImTextureID>(1));

        gui::AppInit init;
        init.shared = std::make_shared<backend::Guarded<backend::UiShared>>();
        init.settings = std::make_shared<backend::Guarded<settings::Settings>>();
        auto [tx, r] = backend::command_channel(ioc.get_executor());
        init.commands = tx;
        rx = r;
        app = gui::make_app(init);
    }
    void TearDown() override {
        app.reset();
        ImGui::DestroyContext(ctx);
    }

    // One frame of a main window of `w` x `h`; `prepare` edits what the window saw.
    gui::WindowIo frame(float w = 760, float h = 350,
                        const std::function<void(gui::WindowIo&)>& prepare = {}) {
        tk = FakeToolkit{};
        gui::WindowIo io;
        io.width = w;
        io.height = h;
        if (prepare) prepare(io);
        ImGui::GetIO().DisplaySize = ImVec2(w, h);
        ImGui::NewFrame();
        gui::begin_host_window(w, h);
        app->ui(tk, io);
        gui::end_host_window();
        ImGui::Render();
        return io;
    }
    void with_ui(const std::function<void(backend::UiShared&)>& f) {
        std::lock_guard lk(app->shared->mu);
        f(app->shared->value);
    }
    void with_settings(const std::function<void(settings::Settings&)>& f) {
        std::lock_guard lk(app->settings->mu);
        f(app->settings->value);
    }
    std::vector<backend::UiCommand> sent() {
        std::vector<backend::UiCommand> out;
        while (auto c = rx->try_recv())
            out.push_back(std::move(*c));
        return out;
    }
    static backend::SessionView session(std::uint64_t id) {
        backend::SessionView v;
        v.id = id;
        v.frames = std::make_shared<std::atomic<std::uint64_t>>(0);
        v.need_password = std::make_shared<std::atomic<bool>>(false);
        return v;
    }

    EnvGuard env;
    ImFontAtlas atlas;
    ImGuiContext* ctx = nullptr;
    boost::asio::io_context ioc;
    backend::CommandRx rx;
    std::unique_ptr<gui::GuiApp> app;
    FakeToolkit tk;
};

} // namespace

namespace {

using Size = std::optional<std::pair<int, int>>;
struct SizeCase {
    const char* what;
    bool chat, settings;
    float settings_height;
    bool sized;
    float width, height;
    Size want;
    bool sized_after;
    gui::SizeInput in = {}; // shown, nothing set yet
};

void check_sizes(const std::vector<SizeCase>& cases) {
    for (const auto& c : cases) {
        auto s = gui::size_step(c.in, c.chat, c.settings, c.settings_height, c.sized, c.width, c.height);
        EXPECT_EQ(s.set_size, c.want) << c.what;
        EXPECT_EQ(s.settings_sized, c.sized_after) << c.what;
    }
}

} // namespace

TEST(Sizing, WidthFollowsChatAndHeightFollowsSettings) {
    check_sizes({
        {"chat shown", true, false, 0, false, 760, 350, std::pair{1100, 350}, false},
        {"chat closed", false, false, 0, false, 1100, 350, std::pair{760, 350}, false},
        {"home at its width", false, false, 0, false, 760, 350, std::nullopt, false},
        {"within 6 points", false, false, 0, false, 766, 350, std::nullopt, false},
        {"just past 6 points", false, false, 0, false, 766.5f, 350, std::pair{760, 350}, false},
        {"chat within 6 points", true, false, 0, false, 1094, 350, std::nullopt, false},
        {"settings opened", false, true, 612, false, 760, 350, std::pair{760, 612}, true},
        {"settings with chat keep 760", true, true, 612, false, 760, 350, std::pair{760, 612}, true},
        {"settings sized once", false, true, 640, true, 760, 612, std::nullopt, true},
        {"settings not measured yet", false, true, 0, false, 760, 350, std::nullopt, false},
        {"settings height within 6", false, true, 355, false, 760, 350, std::nullopt, false},
        {"settings closed", false, false, 612, true, 760, 612, std::pair{760, 350}, false},
        {"settings closed with chat", true, false, 612, true, 760, 612, std::pair{1100, 350}, false},
    });
}

TEST(Sizing, OnlyAShownWindowAndOnlyASizeNotAskedForAlready) {
    const gui::SizeInput minimised{false, std::nullopt}, hidden{false, std::pair{760, 350}};
    const gui::SizeInput set_home{true, std::pair{760, 350}}, set_settings{true, std::pair{760, 612}};
    check_sizes({
        {"minimised: no area to measure", false, false, 0, false, 0, 0, std::nullopt, false, minimised},
        {"hidden while the chat wants its width", true, false, 0, false, 760, 350, std::nullopt, false,
         hidden},
        {"minimised leaves the settings fit for later", false, true, 612, false, 0, 0, std::nullopt, false,
         minimised},
        {"the window manager kept another width", false, false, 0, false, 700, 350, std::nullopt, false,
         set_home},
        {"a new width", true, false, 0, false, 760, 350, std::pair{1100, 350}, false, set_home},
        {"the settings height asked for already", false, true, 612, false, 760, 350, std::nullopt, true,
         set_settings},
        {"back from the settings", false, false, 612, true, 760, 612, std::pair{760, 350}, false,
         set_settings},
    });
}

// A controlled PC's main window is minimised (its drawing area reads 0 x 0) while frames keep coming for
// the blinking status: not one of them may ask the window manager for a size.
TEST_F(Frame, AMinimisedOrHiddenWindowIsNeverResized) {
    with_ui([](backend::UiShared& u) { u.controlled_by = 54654654; });
    EXPECT_EQ(frame().commands, std::vector<WinCmd>{WinCmd::Minimize});
    int sized = 0;
    for (int i = 0; i < 50; ++i)
        sized += frame(0, 0, [](gui::WindowIo& w) { w.minimized = true; }).set_size.has_value();
    for (int i = 0; i < 50; ++i)
        sized += frame(760, 350, [](gui::WindowIo& w) { w.hidden = true; }).set_size.has_value();
    EXPECT_EQ(sized, 0);
    EXPECT_FALSE(frame().set_size) << "restored at its width";
    // The chat asks once for its width, and not again while the window manager has not applied it.
    app->chat_open = true;
    EXPECT_EQ(frame().set_size, (std::pair{1100, 350}));
    EXPECT_FALSE(frame().set_size);
}

TEST_F(Frame, ChatShownOnlyWithAPartnerAndWideEnough) {
    app->chat_open = true;
    auto io = frame();
    EXPECT_FALSE(app->chat_open); // no partner: closed
    EXPECT_FALSE(io.set_size);

    with_ui([](backend::UiShared& u) { u.controlled_by = 54654654; });
    app->chat_open = true;
    io = frame();
    EXPECT_EQ(io.set_size, (std::pair{1100, 350}));
    EXPECT_EQ(app->chat_peer, std::nullopt); // the narrow window draws no chat yet
    io = frame(1100, 350);
    EXPECT_FALSE(io.set_size);
    EXPECT_EQ(app->chat_peer, 54654654u);

    // The partner goes: the chat closes and the window returns to 760.
    with_ui([](backend::UiShared& u) { u.controlled_by.reset(); });
    io = frame(1100, 350);
    EXPECT_FALSE(app->chat_open);
    EXPECT_EQ(app->chat_peer, std::nullopt);
    EXPECT_EQ(io.set_size, (std::pair{760, 350}));
}

// A remote screen asks for no frames of its own (its pictures wake the GUI); only what moves by itself
// does, at its own pace.
TEST_F(Frame, RedrawPolicy) {
    frame();
    EXPECT_EQ(tk.earliest(), milliseconds(120));

    app->remote_deps.gpu = std::make_shared<CountingGpu>();
    backend::SessionView v = session(621115);
    with_ui([&](backend::UiShared& u) { u.sessions.push_back(v); });
    tk.repaints.clear();
    frame(); // its window still waits for the first picture: the dots step, no sooner than they change
    EXPECT_GT(tk.earliest(), milliseconds(0));
    EXPECT_LE(tk.earliest(), gui::ANIMATION_FRAME);
    v.frame.store(flat_picture(16, 8));
    v.frames->store(1);
    for (int still = 0; still < 3; ++still) {
        tk.repaints.clear();
        frame();
        EXPECT_EQ(tk.earliest(), milliseconds(120)) << "a remote screen drew frames on its own";
    }

    with_ui([](backend::UiShared& u) {
        u.sessions.clear();
        u.controlled_by = 54654654;
    });
    tk.repaints.clear();
    frame(); // the card's dot blinks while this PC is controlled
    EXPECT_EQ(tk.earliest(), gui::MOVING_FRAME);

    with_ui([](backend::UiShared& u) { u.controlled_by.reset(); });
    app->tray = std::make_unique<FakeTray>();
    frame();
    EXPECT_NE(std::find(tk.repaints.begin(), tk.repaints.end(), milliseconds(250)), tk.repaints.end());
    EXPECT_EQ(tk.uploads, 1); // every frame tries the pictures
}

// The wallpaper setting reaches blanking on the next frame, both ways.
TEST_F(Frame, WallpaperSettingEnablesBlanking) {
    with_settings([](settings::Settings& s) { s.remove_wallpaper = false; });
    frame();
    EXPECT_FALSE(wallpaper::ENABLED.load());
    with_settings([](settings::Settings& s) { s.remove_wallpaper = true; });
    frame();
    EXPECT_TRUE(wallpaper::ENABLED.load());
}

TEST_F(Frame, TrayEvents) {
    using platform::tray::MenuEvent;
    struct Case {
        const char* what;
        bool tray, to_tray, close_button;
        std::vector<MenuEvent> events;
        std::vector<WinCmd> want;
        bool cancel;
    };
    const Case cases[] = {
        {"quit", true, false, false, {MenuEvent::Quit}, {WinCmd::Close}, false},
        {"quit with minimise-to-tray still quits",
         true,
         true,
         false,
         {MenuEvent::Quit},
         {WinCmd::Close},
         false},
        {"show", true, false, false, {MenuEvent::Show}, {WinCmd::Show, WinCmd::Focus}, false},
        {"close button with minimise-to-tray hides", true, true, true, {}, {WinCmd::Hide}, true},
        {"close button without minimise-to-tray closes", true, false, true, {}, {}, false},
        {"no tray: close always closes", false, true, true, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        with_settings([&](settings::Settings& s) { s.minimize_to_tray = c.to_tray; });
        app->tray.reset();
        app->menu_show_id.reset();
        app->menu_quit_id.reset();
        if (c.tray) {
            auto t = std::make_unique<FakeTray>();
            t->script.push_back(c.events);
            app->tray = std::move(t);
            app->menu_show_id = MenuEvent::Show;
            app->menu_quit_id = MenuEvent::Quit;
        }
        auto io = frame(760, 350, [&](gui::WindowIo& w) { w.close_requested = c.close_button; });
        EXPECT_EQ(io.commands, c.want);
        EXPECT_EQ(io.cancel_close, c.cancel);
    }
    // A tray without menu identifiers matches nothing.
    auto t = std::make_unique<FakeTray>();
    t->script.push_back({MenuEvent::Quit, MenuEvent::Show});
    app->tray = std::move(t);
    app->menu_show_id.reset();
    app->menu_quit_id.reset();
    EXPECT_TRUE(frame().commands.empty());
}

TEST_F(Frame, SeparateWindowsAndTheSettingsView) {
    with_ui([](backend::UiShared& u) {
        u.incoming = std::pair<std::string, std::uint64_t>{"demo", 717284};
        u.sessions.push_back(session(621115));
    });
    with_settings([](settings::Settings& s) {
        s.allow_input = false;
        s.allow_clipboard = true;
        s.allow_file_transfer = false;
    });
    env.set("QLM_GUI_DEMO_CALL", "incoming");
    frame();
    EXPECT_TRUE(tk.opened("incoming-request"));
    EXPECT_TRUE(tk.opened("incoming-call"));
    ASSERT_TRUE(tk.opened("remote-621115"));
    const auto& remote = *std::find_if(tk.windows.begin(), tk.windows.end(),
                                       [](const auto& w) { return w.id == "remote-621115"; });
    EXPECT_EQ(remote.title, "Quillmaren 1.0.78 \u2014 621 115");
    EXPECT_EQ(std::pair(remote.width, remote.height), std::pair(1180, 800));
    EXPECT_EQ(std::pair(remote.min_width, remote.min_height), std::pair(560, 430));
    EXPECT_TRUE(remote.drops);
    EXPECT_EQ(app->incoming_for, 717284u);
    EXPECT_FALSE(app->incoming_perms.mouse);
    EXPECT_FALSE(app->incoming_perms.keyboard);
    EXPECT_TRUE(app->incoming_perms.clipboard);
    EXPECT_FALSE(app->incoming_perms.files);
    EXPECT_TRUE(app->remotes.count(621115));

    // Settings open: no request window, the call and remote windows stay.
    app->settings_open = true;
    frame();
    EXPECT_FALSE(tk.opened("incoming-request"));
    EXPECT_TRUE(tk.opened("incoming-call"));
    EXPECT_TRUE(tk.opened("remote-621115"));

    struct Call {
        const char* value;
        bool call_window;
    };
    for (const Call& c :
         {Call{"outgoing", false}, Call{"x", false}, Call{"", false}, Call{"incoming", true}}) {
        env.set("QLM_GUI_DEMO_CALL", c.value);
        frame();
        EXPECT_EQ(tk.opened("incoming-call"), c.call_window) << c.value;
    }

    // The session ends: its window state goes.
    with_ui([](backend::UiShared& u) { u.sessions.clear(); });
    frame();
    EXPECT_FALSE(tk.opened("remote-621115"));
    EXPECT_TRUE(app->remotes.empty());
}

TEST_F(Frame, SettingsTab2AppliesAtTheFourthFrameOnly) {
    struct Case {
        const char* value;
        std::size_t want;
    };
    for (const Case& c :
         {Case{"2", 2}, Case{"+5", 5}, Case{"-1", 1}, Case{"x", 1}, Case{"99999999999999999999", 1}}) {
        app->frame = 0;
        app->settings_tab = 1;
        env.set("QLM_GUI_SETTINGS_TAB2", c.value);
        for (int i = 0; i < 3; ++i)
            frame();
        EXPECT_EQ(app->settings_tab, 1u) << c.value;
        frame();
        EXPECT_EQ(app->settings_tab, c.want) << c.value;
        app->settings_tab = 1;
        frame();
        EXPECT_EQ(app->settings_tab, 1u) << c.value;
    }
}

TEST_F(Frame, ConsentCardButtonsSendTheAnswer) {
    with_ui([](backend::UiShared& u) { u.file_offer = 4242; });
    // The card is 360 x 172 around the centre (380, 175); Allow at (222, 151)..(374, 193), Deny 12 to its
    // right.
    struct Case {
        ImVec2 at;
        std::optional<bool> accept;
    };
    for (const Case& c : {Case{{300, 220}, true}, Case{{450, 220}, false}, Case{{380, 120}, std::nullopt}}) {
        ImGui::GetIO().MousePos = c.at;
        frame();
        ImGui::GetIO().MouseDown[0] = true;
        frame();
        ImGui::GetIO().MouseDown[0] = false;
        frame(); // a button answers when it is released
        EXPECT_EQ(tk.earliest(), milliseconds(0));
        auto cmds = sent();
        if (!c.accept) {
            EXPECT_TRUE(cmds.empty());
            continue;
        }
        ASSERT_EQ(cmds.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<backend::cmd::FileConsent>(cmds[0]));
        EXPECT_EQ(std::get<backend::cmd::FileConsent>(cmds[0]).accept, *c.accept);
    }
    // With the settings view open there is no card.
    app->settings_open = true;
    ImGui::GetIO().MousePos = ImVec2(300, 220);
    ImGui::GetIO().MouseDown[0] = true;
    frame();
    ImGui::GetIO().MouseDown[0] = false;
    frame();
    EXPECT_TRUE(sent().empty());
}

// The card lies over the home card: a click on its text or on the dimmed surround presses nothing
// beneath, and Deny, where it lies over Connect, answers alone.
TEST_F(Frame, ConsentCardTakesThePointerFromWhatItCovers) {
    with_ui([](backend::UiShared& u) {
        u.my_id = 123456789;
        u.file_offer = 4242;
    });
    app->partner_text = "123456";
    ImGui::SetClipboardText("before");
    auto click = [&](ImVec2 at) {
        ImGui::GetIO().MousePos = at;
        frame();
        ImGui::GetIO().MouseDown[0] = true;
        frame();
        ImGui::GetIO().MouseDown[0] = false;
        frame();
    };
    frame(); // the font the card measures with is the frame's
    const ImVec2 id = gui::text_size(gui::Family::Bold, 46, "123 456 789");
    const ImVec2 copy(32 + id.x + 14 + 22, 102 + id.y / 2), new_id(copy.x + 52, copy.y);
    struct Point {
        const char* what;
        ImVec2 at;
    };
    for (const Point& pt :
         {Point{"the card's text over New ID", new_id}, Point{"over Copy", copy},
          Point{"Connect beside the card", ImVec2(600, 200)}, Point{"the settings gear", ImVec2(731, 26)},
          Point{"the card's title", ImVec2(300, 118)}}) {
        click(pt.at);
        EXPECT_TRUE(sent().empty()) << pt.what;
    }
    EXPECT_STREQ(ImGui::GetClipboardText(), "before");
    EXPECT_FALSE(app->settings_open);
    EXPECT_EQ(app->partner_text, "123456");

    click(ImVec2(515, 210)); // Deny, where Connect lies beneath it
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<backend::cmd::FileConsent>(cmds[0]));
    EXPECT_FALSE(std::get<backend::cmd::FileConsent>(cmds[0]).accept);
}

// Each ended session's window hands its picture's texture back: twenty sessions later the GPU holds
// as many textures as before the first.
TEST_F(Frame, EndedRemoteWindowsGiveTheirTexturesBack) {
    auto gpu = std::make_shared<CountingGpu>();
    app->remote_deps.gpu = gpu;
    for (std::uint64_t round = 0; round < 20; ++round) {
        backend::SessionView v = session(621115 + round);
        v.frame.store(flat_picture(64, 48));
        v.frames->fetch_add(1);
        with_ui([&](backend::UiShared& u) { u.sessions = {v}; });
        frame();
        ASSERT_EQ(gpu->live, 1) << round;
        with_ui([](backend::UiShared& u) { u.sessions.clear(); });
        frame();
    }
    EXPECT_EQ(gpu->live, 0);
}

TEST_F(Frame, ScreenshotHookAsksAtFrameSixWritesAndCloses) {
    qlm_test::ScratchDir dir;
    app->shot_path = (dir / "main.png").string();
    for (int i = 1; i <= 5; ++i) {
        auto io = frame();
        EXPECT_TRUE(io.commands.empty()) << i;
        EXPECT_EQ(tk.earliest(), milliseconds(0));
    }
    auto io = frame();
    EXPECT_EQ(io.commands, std::vector<WinCmd>{WinCmd::Screenshot});
    io = frame(760, 350, [](gui::WindowIo& w) {
        RgbaFrame shot;
        shot.width = 760;
        shot.height = 350;
        shot.rgba.assign(760 * 350 * 4, 200);
        w.screenshot = std::move(shot);
    });
    EXPECT_EQ(io.commands, std::vector<WinCmd>{WinCmd::Close});
    EXPECT_FALSE(app->shot_path);
    EXPECT_TRUE(std::filesystem::exists(dir / "main.png"));
    frame();
    EXPECT_EQ(tk.earliest(), milliseconds(120)); // back to the idle policy
}
