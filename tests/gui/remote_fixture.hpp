#pragma once
// A remote-screen window on a headless toolkit context: the application object with a recording
// picture GPU, a fake clipboard and main window, the window's frame driven with scripted pointer
// state and raw SDL events, and the commands it sent.

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <imgui.h>

#include "backend/command.hpp"
#include "gui/app.hpp"
#include "gui/headless.hpp"
#include "gui/remote.hpp"
#include "gui/remote_frame.hpp"
#include "support/settings_fixture.hpp"

namespace testremote {

struct FakeGpu : gui::PictureGpu {
    struct Call {
        std::string what; // "create", "update", "release"
        std::uintptr_t tex = 0;
        std::uint32_t w = 0, h = 0;
        gui::PixelBox box; // of an update
    };
    std::vector<Call> calls;
    std::uint32_t max = 4096;
    std::uintptr_t next = 100;
    std::optional<ImTextureID> create(const std::string&, const RgbaFrame& f) override {
        calls.push_back({"create", ++next, f.width, f.height, {}});
        return reinterpret_cast<ImTextureID>(next);
    }
    void update(ImTextureID t, const RgbaFrame& f, gui::PixelBox box) override {
        calls.push_back({"update", reinterpret_cast<std::uintptr_t>(t), f.width, f.height, box});
    }
    void release(ImTextureID t) override {
        calls.push_back({"release", reinterpret_cast<std::uintptr_t>(t), 0, 0, {}});
    }
    std::uint32_t max_side() override { return max; }
};

inline RgbaFrame picture(std::uint32_t w, std::uint32_t h, std::size_t bytes) {
    RgbaFrame f;
    f.width = w;
    f.height = h;
    f.rgba.assign(bytes, 0x7f);
    return f;
}
inline RgbaFrame picture(std::uint32_t w, std::uint32_t h) {
    return picture(w, h, std::size_t{w} * h * 4);
}

// Raw SDL events as the shell hands them on.
inline SDL_Event key(SDL_Keycode sym, bool down, Uint16 mod = KMOD_NONE, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}
inline SDL_Event text(const char* s) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", s);
    return e;
}
inline SDL_Event button(Uint8 b, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = b;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    return e;
}
inline SDL_Event wheel(float x, float y, bool flipped = false) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseX = x;
    e.wheel.preciseY = y;
    e.wheel.x = static_cast<Sint32>(x);
    e.wheel.y = static_cast<Sint32>(y);
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    return e;
}

inline std::vector<input::InputEvent> inputs(const std::vector<backend::UiCommand>& cmds) {
    std::vector<input::InputEvent> out;
    for (const auto& c : cmds)
        if (const auto* i = std::get_if<backend::cmd::Input>(&c)) out.push_back(i->event);
    return out;
}
template <class T> std::vector<T> only(const std::vector<backend::UiCommand>& cmds) {
    std::vector<T> out;
    for (const auto& c : cmds)
        if (const auto* t = std::get_if<T>(&c)) out.push_back(*t);
    return out;
}

// Geometry of a 560-point-wide window (no title): the bar's buttons and the menu rows.
inline constexpr float W = 560, H = 430;
inline constexpr float BAR_CY = 26;
inline const ImVec2 ACTION{107, BAR_CY}, FAV{180, BAR_CY}, CALL{220, BAR_CY}, CHAT{279, BAR_CY},
    FULLSCREEN{338, BAR_CY}, DISCONNECT{407, BAR_CY}, FOLD{474, BAR_CY};
inline ImVec2 menu_row(int i) {
    return ImVec2(150, 45 + 4 + 30.0f * i + 15);
}
inline const ImVec2 PICTURE{280, 300}; // over the picture, away from bar and menu
inline const ImVec2 OUTSIDE{-FLT_MAX, -FLT_MAX};

class RemoteWindow : public qlm_test::ScratchPc {
protected:
    static constexpr std::uint64_t PEER = 621115;

    void SetUp() override {
        ScratchPc::SetUp();
        ctx = ImGui::CreateContext(&testgui::default_atlas());
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DeltaTime = 1.0f / 60;
        gui::AppInit init;
        init.shared = std::make_shared<backend::Guarded<backend::UiShared>>();
        init.settings = std::make_shared<backend::Guarded<settings::Settings>>();
        auto [tx, r] = backend::command_channel(ioc.get_executor());
        init.commands = tx;
        rx = r;
        app = gui::make_app(init);
        gpu = std::make_shared<FakeGpu>();
        app->remote_deps.gpu = gpu;
        app->remote_deps.clipboard_files = [this] { return clipboard; };
        app->remote_deps.restore_main = [this] { ++restores; };
        app->remote_deps.clock = [] { return std::time_t{1700000000}; };
        view.id = PEER;
        view.live = true;
        view.frames = std::make_shared<std::atomic<std::uint64_t>>(0);
        view.need_password = std::make_shared<std::atomic<bool>>(false);
    }
    void TearDown() override {
        app.reset();
        ImGui::DestroyContext(ctx);
        ScratchPc::TearDown();
    }

    // One frame of the window with the pointer at `mouse`; `prepare` edits what the window saw.
    gui::WindowIo frame(ImVec2 mouse = OUTSIDE, bool down = false,
                        const std::function<void(gui::WindowIo&)>& prepare = {}) {
        gui::WindowIo io;
        io.width = width;
        io.height = height;
        if (prepare) prepare(io);
        ImGuiIO& g = ImGui::GetIO();
        g.DisplaySize = ImVec2(width, height);
        g.MousePos = mouse;
        g.MouseDown[0] = down;
        ImGui::NewFrame();
        gui::begin_host_window(width, height);
        app->render_remote_window(io, view);
        drawn_vertices = ImGui::GetWindowDrawList()->VtxBuffer.Size;
        gui::end_host_window();
        ImGui::Render();
        return io;
    }
    // Hover, press, release at `at`: the toolkit's click. Returns the io of the releasing frame.
    gui::WindowIo click(ImVec2 at) {
        frame(at);
        frame(at, true);
        return frame(at);
    }
    // A picture on screen: one uploaded frame.
    void show_picture(std::uint32_t w = 64, std::uint32_t h = 48) {
        view.frame.store(picture(w, h));
        view.frames->fetch_add(1);
        frame();
        sent();
    }
    std::vector<backend::UiCommand> sent() {
        std::vector<backend::UiCommand> out;
        while (auto c = rx->try_recv())
            out.push_back(std::move(*c));
        return out;
    }
    gui::RemoteWin& win() { return app->remotes[PEER]; }
    std::optional<std::string> toast() { return win().toast; }
    void with_ui(const std::function<void(backend::UiShared&)>& f) {
        std::lock_guard lk(app->shared->mu);
        f(app->shared->value);
    }

    float width = W, height = H;
    ImGuiContext* ctx = nullptr;
    boost::asio::io_context ioc;
    backend::CommandRx rx;
    std::unique_ptr<gui::GuiApp> app;
    std::shared_ptr<FakeGpu> gpu;
    std::vector<std::string> clipboard;
    int restores = 0;
    int drawn_vertices = 0;
    backend::SessionView view;
};

} // namespace testremote
