#pragma once
// Toast notifications on the desktop's notification service (libnotify). No GLib type appears here.

#include <string>

namespace platform {

// Shows one toast and returns; callable from any thread. The body is plain text: it is escaped, since
// notification services read bodies as markup. Every error (no service, no bus) is ignored.
void show_toast(const std::string& app_name, const std::string& desktop_entry, const std::string& title,
                const std::string& body);

// The body as a notification service that reads markup shows it literally.
std::string toast_markup(const std::string& body);

} // namespace platform
