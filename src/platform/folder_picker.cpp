#include "platform/folder_picker.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

std::optional<std::filesystem::path> pick_folder() {
    // The check form: without a usable display GTK would end the process.
    if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog) return std::nullopt;
    // Without a title of its own GTK names the window after the program's application ID.
    gtk_window_set_title(GTK_WINDOW(dialog), "");
    std::optional<std::filesystem::path> out;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            out = std::filesystem::path(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    // Let the window go away before the GUI draws its next frame.
    for (int i = 0; i < 100 && gtk_events_pending(); ++i)
        gtk_main_iteration_do(FALSE);
    return out;
}

bool xdg_open_available() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        if (!dir.empty() && ::access((dir + "/xdg-open").c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

void xdg_open(const std::string& target, std::function<void(bool opened)> done) {
    char prog[] = "xdg-open";
    std::string arg = target;
    char* argv[] = {prog, arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
        if (done) done(false);
        return;
    }
    try {
        std::thread([pid, done = std::move(done)] {
            int status = 0;
            pid_t got = 0;
            do
                got = waitpid(pid, &status, 0);
            while (got < 0 && errno == EINTR);
            if (done) done(got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace platform
