#include "gui/app.hpp"

#include <charconv>
#include <exception>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <imgui.h>

#include "foundation/i18n.hpp"
#include "foundation/update.hpp"
#include "gui/look.hpp"
#include "gui/main_window.hpp"
#include "gui/run.hpp"
#include "platform/desktop_session.hpp"
#include "util/env.hpp"

namespace gui {

std::atomic<bool> WE_MINIMIZED{false};

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::unique_ptr<GuiApp> make_app(const AppInit& init) {
    auto app = std::make_unique<GuiApp>();
    app->shared = init.shared;
    app->commands = init.commands;
    app->settings = init.settings;
    auto set = [](const char* name) { return util::env_text(name).has_value(); };
    if (set("QLM_GUI_DEMO_AC")) {
        app->partner_text = "12";
        app->demo_autocomplete = true;
    }
    app->settings_open = set("QLM_GUI_SETTINGS");
    if (auto tab = util::env_text("QLM_GUI_SETTINGS_TAB"))
        app->settings_tab = static_cast<std::size_t>(parse_unsigned(*tab).value_or(0));
    app->shot_path = util::env_text("QLM_GUI_SHOT");
    app->chat_open = set("QLM_GUI_CHAT");
    // The demo's controller connects at start; the backend serves it once it is on line.
    if (auto to = util::env_text("QLM_GUI_CONNECT"))
        if (auto id = parse_unsigned(*to)) app->commands.send(backend::cmd::Connect{*id});
    if (app->settings) {
        std::lock_guard lk(app->settings->mu);
        app->applied_theme = app->settings->value.theme;
    }
    return app;
}

backend::Repaint repaint_callback(Waker waker) {
    return [waker] { waker.wake(); };
}

backend::Window main_window_calls() {
    return {[] { wake_main_window(); }, [] { restore_main_window(); }};
}

bool watch_step(bool& previous, bool now, std::atomic<bool>& we_minimized,
                const std::function<void()>& restore) {
    bool restored = false;
    if (previous && !now && we_minimized.exchange(false)) {
        restore();
        restored = true;
    }
    previous = now;
    return restored;
}

void minimize_watcher(backend::SharedUi ui, WatcherHooks hooks) {
    bool previous = false;
    while (hooks.sleep(WATCH_PERIOD)) {
        bool now = false;
        {
            std::lock_guard lk(ui->mu);
            now = ui->value.controlled_by.has_value();
        }
        watch_step(previous, now, WE_MINIMIZED, hooks.restore);
    }
}

bool update_check_allowed(bool check_updates) {
    return check_updates && !util::env_text("QLM_NO_UPDATE_CHECK");
}

void update_check(backend::SharedUi ui, bool check_updates, backend::Repaint repaint) {
    if (!update_check_allowed(check_updates)) return;
    auto found = update::check_blocking();
    if (!found) return;
    {
        std::lock_guard lk(ui->mu);
        ui->value.update = std::move(*found);
    }
    if (repaint) repaint();
}

namespace {

// A thread that cannot start leaves its job undone; the GUI goes on.
template <class F> void detach(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace

std::unique_ptr<GuiApp> build_app(Shell& shell, AppInit init, IconPtr icon) {
    // 1. Fonts into the one atlas every window shares.
    setup_fonts(shell.atlas());

    // 2. Theme.
    std::string theme;
    bool check_updates = true;
    std::string language;
    {
        std::lock_guard lk(init.settings->mu);
        theme = init.settings->value.theme;
        check_updates = init.settings->value.check_updates;
        language = init.settings->value.language;
    }
    if (auto forced = util::env_text("QLM_GUI_THEME")) theme = *forced;
    apply_theme(theme, [] { return platform::prefers_dark(); });

    // 3. Repaint callback.
    backend::Repaint repaint = repaint_callback(shell.waker());

    // 4. The backend; it ends when the last command sender goes or the run time stops, and says so.
    backend::Services svc = backend::default_services(init.cfg, *init.rt);
    svc.window = main_window_calls();
    boost::asio::co_spawn(
        init.rt->executor(),
        backend::run(init.cfg, init.shared, init.settings, repaint, init.commands_rx, std::move(svc)),
        [ended = std::move(init.backend_ended)](const std::exception_ptr&) {
            if (ended) ended();
        });
    init.commands_rx.reset();

    // 5. Minimise watcher.
    detach([ui = init.shared] {
        minimize_watcher(ui, {[](std::chrono::milliseconds d) {
                                  std::this_thread::sleep_for(d);
                                  return true;
                              },
                              [] { restore_main_window(); }});
    });

    // 6. Update check.
    detach([ui = init.shared, check_updates, repaint] { update_check(ui, check_updates, repaint); });

    // 7. Language of the GUI thread.
    i18n::set_lang(language);

    // 8.-9. The object, with the tray when a tray host shows it.
    auto app = make_app(init);
    app->icon = std::move(icon);
    const auto png = app_logo_png();
    app->tray = platform::tray::Tray::create(
        std::string(DISPLAY_NAME), std::string(reinterpret_cast<const char*>(png.data()), png.size()),
        // The tray's menu is drawn by the desktop, which shapes text itself.
        i18n::text(i18n::TextSlot::tray_show).utf8(), i18n::text(i18n::TextSlot::tray_quit).utf8());
    if (app->tray) {
        app->menu_show_id = platform::tray::MenuEvent::Show;
        app->menu_quit_id = platform::tray::MenuEvent::Quit;
    }
    return app;
}

} // namespace gui
