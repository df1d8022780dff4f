#pragma once
// The notification-area icon of the desktop GUI, on the desktop's tray (StatusNotifier through
// libayatana-appindicator, with a GTK menu). No GTK or GLib type appears here.

#include <memory>
#include <string>
#include <vector>

namespace platform::tray {

// A tray host is running: a StatusNotifierWatcher owns its name on the session bus, or an XEmbed tray
// manager owns _NET_SYSTEM_TRAY_S0. Without one an icon would be shown by nothing.
bool host_present();

enum class MenuEvent { Show, Quit };

class Tray {
public:
    // Null when there is no tray host or the icon cannot be made. `icon_png` is the picture's bytes.
    static std::unique_ptr<Tray> create(const std::string& title, const std::string& icon_png,
                                        const std::string& show_text, const std::string& quit_text);
    virtual ~Tray() = default;
    // Runs the toolkit's pending work (call once per frame on the GUI thread) and hands over the menu
    // items chosen since the last call, in order.
    virtual std::vector<MenuEvent> poll() = 0;
};

} // namespace platform::tray
