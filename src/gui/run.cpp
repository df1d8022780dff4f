#include "gui/run.hpp"

#include "gui/pictures.hpp"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <format>
#include <memory>
#include <mutex>

#include <boost/asio/signal_set.hpp>
#include <stb/stb_image.h>

#include "gui/app.hpp"
#include "gui/main_window.hpp"
#include "media/frame_slot.hpp"
#include "platform/desktop_session.hpp"
#include "platform/x11/gl_probe.hpp"
#include "util/env.hpp"
#include "util/held_request.hpp"
#include "util/log.hpp"

namespace gui {
namespace {

// The end of the backend task, told from the run time and awaited on the GUI thread.
class BackendEnd {
public:
    void tell() {
        {
            std::lock_guard lk(mu_);
            ended_ = true;
        }
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [this] { return ended_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
};

// How long the closed GUI waits for the backend to finish the event it is on.
constexpr std::chrono::milliseconds BACKEND_END_LIMIT{5'000};

} // namespace

std::span<const std::uint8_t> app_logo_png() {
    return embedded_png("app-logo");
}

settings::Settings load_settings() {
    return settings::Settings::load();
}

void apply_demo_presets(const backend::SharedUi& ui, const backend::SharedSettings& settings) {
    auto set = [](const char* name) { return util::env_text(name).has_value(); };
    auto with_ui = [&](auto change) {
        std::lock_guard lk(ui->mu);
        change(ui->value);
    };
    if (set("QLM_GUI_DEMO_INCOMING"))
        with_ui([](backend::UiShared& s) {
            s.incoming = std::pair<std::string, std::uint64_t>{"demo", 717284};
        });
    if (set("QLM_GUI_DEMO_CONTROLLED")) with_ui([](backend::UiShared& s) { s.controlled_by = 54654654; });
    if (set("QLM_GUI_DEMO_AC")) {
        std::lock_guard lk(settings->mu);
        settings->value.recent_ids = {123456, 123987, 120044, 129500}; // in memory only
    }
    if (set("QLM_GUI_DEMO_RECV"))
        with_ui([](backend::UiShared& s) {
            s.controlled_by = 54654654;
            s.receiving = backend::Receiving{"Quarterly-Report.pdf", 1'700'000, 2'500'000};
        });
    if (set("QLM_GUI_DEMO_SESSION"))
        with_ui([](backend::UiShared& s) {
            backend::SessionView v;
            v.frame = FrameSlot{};
            v.frames = std::make_shared<std::atomic<std::uint64_t>>(0);
            v.need_password = std::make_shared<std::atomic<bool>>(false);
            v.id = 621115;
            v.live = false;
            s.sessions.push_back(std::move(v));
        });
    if (set("QLM_GUI_DEMO_ONLINE")) with_ui([](backend::UiShared& s) { s.connected = true; });
}

WindowSpec main_window_spec(IconPtr icon) {
    WindowSpec w;
    w.id = "main";
    w.title = std::string(MAIN_TITLE);
    w.width = MAIN_WIDTH;
    w.height = MAIN_HEIGHT;
    w.min_width = 720;
    w.min_height = 356;
    w.resizable = false;
    w.drops = true;
    w.icon = std::move(icon);
    return w;
}

Icon decode_icon(std::span<const std::uint8_t> png) {
    if (png.empty() || png.size() > INT_MAX) return {};
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
    if (!px) return {};
    Icon icon;
    icon.width = static_cast<std::uint32_t>(w);
    icon.height = static_cast<std::uint32_t>(h);
    icon.rgba.assign(px, px + std::size_t{icon.width} * icon.height * 4);
    stbi_image_free(px);
    return icon;
}

IconPtr load_icon() {
    return std::make_shared<const Icon>(decode_icon(app_logo_png()));
}

Result<> run(config::Config cfg, util::Runtime& rt) {
    // SIGTERM and SIGINT close the program as the tray's Quit does, minimise-to-tray or not. Caught
    // from the start, so one that comes before the window exists still ends the program cleanly.
    auto ending = std::make_shared<util::HeldRequest>();
    boost::asio::signal_set signals(rt.executor(), SIGTERM, SIGINT);
    signals.async_wait([ending](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        util::logger("quillmaren::gui")->info("{}: closing", sig == SIGINT ? "interrupted" : "terminated");
        ending->ask();
    });

    // 1.-2. Identity: desktop entry, notification name, program name, WM_CLASS.
    const std::string wm_class = platform::register_identity(std::string(APP_ID), std::string(DISPLAY_NAME));

    // Before the backend can start a receive of its own: a partial file nothing holds now was left by
    // a run that was killed; one that another process is receiving is held, and stays.
    backend::remove_stale_partials();

    // 3. The shared objects.
    auto shared = std::make_shared<backend::Guarded<backend::UiShared>>();
    auto [tx, rx] = backend::command_channel(rt.executor());

    // 4.-5. Settings as they are on disk; the autostart entry follows them.
    auto settings = std::make_shared<backend::Guarded<settings::Settings>>();
    settings->value = load_settings();
    {
        std::lock_guard lk(settings->mu);
        settings::Settings::apply_start_with_windows(settings->value.start_with_windows);
    }

    // 6. Demo state before the first frame.
    apply_demo_presets(shared, settings);

    // 7. X11 has no message filter to admit file drops through; SDL delivers them per window.

    // 8.-9. The main window; the app creator runs once it exists, before the first frame.
    IconPtr icon = load_icon();
    // The software rasteriser splits each present over a thread per core, which cost a controller on
    // a changing remote screen a fifth more than with 0, 1 or 2 threads (those three alike); one keeps
    // the drawing off the GUI thread. A user's own choice stands.
    if (!platform::x11::hardware_gl_likely()) ::setenv("LP_NUM_THREADS", "1", 0);
    auto shell = Shell::open(main_window_spec(icon), wm_class);
    if (!shell) return util::fail("gui: {}", shell.error().chain());
    ending->attach([waker = (*shell)->waker()] { waker.end(); });

    auto backend_end = std::make_shared<BackendEnd>();
    AppInit init{&rt, std::move(cfg), shared, settings, std::move(tx), std::move(rx), {}};
    init.backend_ended = [backend_end] { backend_end->tell(); };
    std::unique_ptr<GuiApp> app;
    bool backend_started = false;
    auto done = (*shell)->run([&](Shell& s) -> Shell::Frame {
        app = build_app(s, std::move(init), icon);
        backend_started = true;
        return [&app](Toolkit& tk, WindowIo& io) { app->ui(tk, io); };
    });
    // The object goes before the window system (its textures and tray need it).
    if (app) app->textures.release();
    app.reset();
    shell->reset();
    // With the object went the last command sender: the backend ends after the event it is on. That
    // may be a session half built, its task held by the stack's own thread until the stack answers,
    // where the run time's shutdown cannot end it; the process would then end under that thread.
    if (backend_started && !backend_end->wait(BACKEND_END_LIMIT))
        util::logger("quillmaren::gui")
            ->warn("the backend has not ended {} ms after the window closed", BACKEND_END_LIMIT.count());
    if (!done) return util::fail("gui: {}", done.error().chain());
    return {};
}

} // namespace gui
