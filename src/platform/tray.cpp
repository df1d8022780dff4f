#include "platform/tray.hpp"

#include <string>
#include <utility>

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <systemd/sd-bus.h>

#include "platform/user_dirs.hpp"
#include "platform/x11/display.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace platform::tray {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* INDICATOR_ID = "quillmaren";
constexpr const char* ICON_FILE = "tray-icon.png";
constexpr uint64_t BUS_CALL_LIMIT_USEC = 2'000'000;
// poll() runs on the GUI thread every frame: it does what is pending, never more than this at a time.
constexpr int MAX_DISPATCH_PER_POLL = 256;

bool watcher_on_session_bus() {
    sd_bus* bus = nullptr;
    // Without a session bus address this looks for $XDG_RUNTIME_DIR/bus; none at all means no watcher.
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &err, &reply, "s", WATCHER_NAME);
    if (r >= 0 && sd_bus_message_read(reply, "b", &owned) < 0) owned = 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return r >= 0 && owned != 0;
}

bool xembed_manager_on_display() {
    auto d = x11::open_display();
    if (!d) return false;
    Display* dpy = d->get();
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
    return XGetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False)) != None;
}

class IndicatorTray final : public Tray {
public:
    IndicatorTray(const std::string& title, const std::string& icon_path, const std::string& show_text,
                  const std::string& quit_text) {
        menu_ = GTK_MENU(gtk_menu_new());
        g_object_ref_sink(menu_);
        add_item(show_text, &show_);
        add_item(quit_text, &quit_);
        gtk_widget_show_all(GTK_WIDGET(menu_));

        indicator_ =
            app_indicator_new(INDICATOR_ID, icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        // The indicator has no tooltip; the title is what hosts show in its place.
        app_indicator_set_title(indicator_, title.c_str());
        app_indicator_set_menu(indicator_, menu_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    ~IndicatorTray() override {
        if (indicator_) g_object_unref(indicator_);
        if (menu_) {
            gtk_widget_destroy(GTK_WIDGET(menu_));
            g_object_unref(menu_);
        }
        // Let the host see the icon go before the context stops being iterated.
        dispatch_pending();
    }

    std::vector<MenuEvent> poll() override {
        dispatch_pending();
        return std::exchange(events_, {});
    }

private:
    struct Item {
        IndicatorTray* owner;
        MenuEvent event;
    };

    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* item = static_cast<Item*>(data);
        item->owner->events_.push_back(item->event);
    }

    void add_item(const std::string& text, Item* item) {
        GtkWidget* w = gtk_menu_item_new_with_label(text.c_str());
        g_signal_connect(w, "activate", G_CALLBACK(on_activate), item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }

    static void dispatch_pending() {
        for (int i = 0; i < MAX_DISPATCH_PER_POLL && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    Item show_{this, MenuEvent::Show};
    Item quit_{this, MenuEvent::Quit};
    std::vector<MenuEvent> events_;
    GtkMenu* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
};

} // namespace

bool host_present() {
    return watcher_on_session_bus() || xembed_manager_on_display();
}

std::unique_ptr<Tray> Tray::create(const std::string& title, const std::string& icon_png,
                                   const std::string& show_text, const std::string& quit_text) {
    auto log = util::logger("quillmaren::platform");
    if (!host_present()) {
        log->info("no tray: no StatusNotifier watcher and no XEmbed tray manager");
        return nullptr;
    }
    // The check form: without a usable display GTK would end the process.
    if (!gtk_init_check(nullptr, nullptr)) {
        log->info("no tray: GTK could not start");
        return nullptr;
    }
    // The indicator takes its picture by path only.
    auto dir = private_runtime_dir();
    if (!dir) {
        log->info("no tray: no private folder for the icon");
        return nullptr;
    }
    if (auto r = util::write_file_atomic(*dir, ICON_FILE, icon_png, 0600); !r) {
        log->info("no tray: icon not written: {}", r.error().message());
        return nullptr;
    }
    return std::make_unique<IndicatorTray>(title, (*dir / ICON_FILE).string(), show_text, quit_text);
}

} // namespace platform::tray
