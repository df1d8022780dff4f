#include "platform/notify.hpp"

#include <mutex>

#include <libnotify/notify.h>

#include "util/utf8.hpp"

namespace platform {

std::string toast_markup(const std::string& body) {
    const std::string text = util::repair_utf8(body); // the bus carries UTF-8 only
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = escaped ? escaped : "";
    g_free(escaped);
    return out;
}

void show_toast(const std::string& app_name, const std::string& desktop_entry, const std::string& title,
                const std::string& body) {
    // The library's set-up and its bus proxy are shared: two toasts at once freed each other's calls.
    static std::mutex one_at_a_time;
    std::lock_guard lk(one_at_a_time);
    if (!notify_is_initted() && !notify_init(app_name.c_str())) return;
    const std::string markup = toast_markup(body);
    NotifyNotification* n = notify_notification_new(title.c_str(), markup.c_str(), nullptr);
    if (!n) return;
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(desktop_entry.c_str()));
    GError* err = nullptr;
    if (!notify_notification_show(n, &err) && err) g_error_free(err);
    g_object_unref(n);
}

} // namespace platform
