#pragma once
// The application object of the card and settings tests: shared records, a command channel to read
// back, no tray and no threads.

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "gui/app.hpp"

namespace testgui {

struct AppHarness {
    AppHarness() {
        gui::AppInit init;
        init.shared = std::make_shared<backend::Guarded<backend::UiShared>>();
        init.settings = std::make_shared<backend::Guarded<settings::Settings>>();
        auto [tx, r] = backend::command_channel(ioc.get_executor());
        init.commands = tx;
        rx = r;
        app = gui::make_app(init);
    }
    std::vector<backend::UiCommand> sent() {
        std::vector<backend::UiCommand> out;
        while (auto c = rx->try_recv())
            out.push_back(std::move(*c));
        return out;
    }
    settings::Settings shared_settings() {
        std::lock_guard lk(app->settings->mu);
        return app->settings->value;
    }
    void edit(const std::function<void(settings::Settings&)>& f) {
        std::lock_guard lk(app->settings->mu);
        f(app->settings->value);
    }

    boost::asio::io_context ioc;
    backend::CommandRx rx;
    std::unique_ptr<gui::GuiApp> app;
};

} // namespace testgui
