#pragma once
// The desktop GUI's application object and what builds it: the handles it shares with the backend,
// the per-window state of every view, the tray icon and the start-up switches.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "backend/command.hpp"
#include "backend/state.hpp"
#include "foundation/config.hpp"
#include "foundation/update_info.hpp"
#include "gui/alerts.hpp"
#include "gui/card_tools.hpp"
#include "gui/chat.hpp"
#include "gui/incoming.hpp"
#include "gui/painters.hpp"
#include "gui/remote.hpp"
#include "gui/settings_rules.hpp"
#include "gui/shell.hpp"
#include "platform/tray.hpp"
#include "util/runtime.hpp"

namespace gui {

// Set when the GUI minimised the main window because this PC became controlled; the watcher
// consumes it, so one minimisation leads to at most one restore.
extern std::atomic<bool> WE_MINIMIZED;

inline constexpr std::chrono::milliseconds WATCH_PERIOD{200};
inline constexpr std::chrono::milliseconds IDLE_FRAME{120};
inline constexpr std::chrono::milliseconds TRAY_FRAME{250};
// A partner asked for before the service has welcomed this PC waits for it this long (the connection
// loop's pause between attempts and a little more); then the card says the service is not reachable.
inline constexpr std::chrono::milliseconds CONNECT_WAIT = backend::RETRY_PAUSE + std::chrono::seconds(1);
// Something that moves on its own (a blink, a progress bar, a call's clock) is drawn this often.
inline constexpr std::chrono::milliseconds MOVING_FRAME{100};
// The waiting dots of a remote window change this often: each change is a whole software render of a
// large window, so they step rather than fade (a fade at 25 frames a second cost a third of a core).
inline constexpr std::chrono::milliseconds ANIMATION_FRAME{250};

// What gui::run hands to the app creator.
struct AppInit {
    util::Runtime* rt = nullptr;
    config::Config cfg;
    backend::SharedUi shared;
    backend::SharedSettings settings;
    backend::CommandTx commands;
    backend::CommandRx commands_rx;
    // Called on the run time once the backend task has ended; may be empty.
    std::function<void()> backend_ended;
};

// The per-frame snapshot of the shared record.
struct Snapshot {
    std::optional<std::uint64_t> my_id, controlled_by, file_offer;
    backend::CallState call;
    std::vector<backend::SessionView> sessions;
    std::optional<std::string> error;
    std::optional<std::pair<std::string, std::uint64_t>> incoming;
    std::optional<backend::Receiving> receiving;
    bool connected = false;
    std::optional<backend::AdmissionNote> admitted;
    std::string admitted_name; // the admitted controller's own name, once its description came
    std::optional<backend::HostAlert> host_alert;
    std::optional<backend::OfferEnd> offer_end;
};

// The settings the frame reads once per frame.
struct FrameSettings {
    std::string theme, language;
    bool remove_wallpaper = true, minimize_to_tray = false, notify_on_connect = true, sound_chat = true,
         sound_call = true;
};

struct Perms {
    bool mouse = true, keyboard = true, clipboard = true, files = true;
};

class GuiApp {
public:
    backend::SharedUi shared;
    backend::CommandTx commands;
    backend::SharedSettings settings;
    std::string partner_text;
    std::map<std::uint64_t, RemoteWin> remotes;
    RemoteDeps remote_deps;
    std::map<std::uint64_t, std::string> pw_input;
    std::unique_ptr<platform::tray::Tray> tray;
    std::optional<platform::tray::MenuEvent> menu_show_id, menu_quit_id;
    std::optional<std::string> session_note;
    std::string applied_theme;
    Textures textures; // logo_tex, call_answer_tex, call_end_tex, lightning_tex
    std::optional<update::UpdateInfo> update;
    std::optional<std::string> shot_path;
    std::map<std::uint64_t, std::string> chat_input;
    std::map<std::uint64_t, std::uint64_t> chat_seen;
    std::map<std::uint64_t, ChatView> chat_views;
    std::optional<DeviceLists> audio_devices;
    std::string fb_category = "feedback";
    std::string fb_subject, fb_message;
    std::shared_ptr<backend::Guarded<std::optional<std::string>>> fb_result =
        std::make_shared<backend::Guarded<std::optional<std::string>>>();
    backend::SharedFlag fb_busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<backend::Guarded<std::optional<std::string>>> diag_result =
        std::make_shared<backend::Guarded<std::optional<std::string>>>();
    backend::SharedFlag diag_busy = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::uint64_t> incoming_for, chat_peer, switch_confirm;
    std::optional<std::chrono::steady_clock::time_point> controlled_since;
    std::size_t settings_tab = 0;
    Perms incoming_perms;
    float settings_scroll = 0, settings_height = 0;
    std::uint32_t frame = 0;
    bool settings_open = false, incoming_centered = false, call_centered = false, was_ringing = false,
         call_declined = false, favorites_open = false, demo_autocomplete = false, was_controlled = false,
         settings_sized = false, chat_open = false, updating = false, first_frame_done = false;
    // A view shows something that moves (blinking, progress, a running call, a busy form): draw the
    // next frame at once. The frame clears it.
    bool frame_wanted = false;
    // What is on screen changes by itself within this time (a view lowers it); the frame resets it.
    std::chrono::milliseconds next_frame_in = IDLE_FRAME;
    void frame_within(std::chrono::milliseconds d) { next_frame_in = std::min(next_frame_in, d); }
    // The main window's inner size as the frame last set it.
    std::optional<std::pair<int, int>> last_size;
    // The file-transfer card showed in the last frame.
    bool consent_up = false;
    // What the host's user has been told: the file offer, the last admission and alert by their seq;
    // an admission waits a moment for the controller's name.
    std::optional<std::uint64_t> offer_told;
    std::uint64_t admitted_told = 0, alert_told = 0, offer_end_told = 0;
    // The request (by its session) the open settings view hides and the user was told of.
    std::optional<std::string> hidden_request_told;
    std::optional<std::chrono::steady_clock::time_point> admission_since;
    CardState card_state;
    SettingsState settings_state = SettingsState::platform_default();

    // The window icon, for the windows the frame opens.
    IconPtr icon;
    // Sounds, toasts, the warning box, the session check and the clock of the alert steps.
    AlertPlatform alert_platform = default_alert_platform();
    IncomingArm incoming_arm;

    // One frame of the main window.
    void ui(Toolkit& tk, WindowIo& main);

    // The views the frame draws (each in its own file).
    void card_ui(const Snapshot& s, float x0, float y0, float x1, float y1);
    void settings_view(float x0, float y0, float x1, float y1);
    void chat_window(const std::vector<std::uint64_t>& partners, float x0, float y0, float x1, float y1);
    void incoming_window(WindowIo& io, const std::pair<std::string, std::uint64_t>& request);
    void incoming_call_window(WindowIo& io, std::uint64_t peer);
    // The opening rule of the request and call windows.
    void incoming_windows(Toolkit& tk, const Snapshot& s);
    void render_remote_window(WindowIo& io, const backend::SessionView& session);
    // Saves the slot's picture as a PNG; the text for the user.
    std::string save_screenshot(const FrameSlot& slot, std::uint64_t peer);
    // The alert steps: a first-frame check, host-session transitions, chat alerts, the ringtone.
    void first_frame_check();
    void host_transitions(const Snapshot& s, WindowIo& main);
    void chat_alerts(const std::vector<std::uint64_t>& partners, const FrameSettings& fs);
    void ringtone(const Snapshot& s, const FrameSettings& fs);
    // A file offer, a controller let in, wrong passwords: each told once by a toast.
    void host_alerts(const Snapshot& s, const FrameSettings& fs);
    // A request that waits while the settings view hides its window: a toast once, and a line over the
    // settings header for as long as it waits; a click on the line closes the view.
    void hidden_request(const Snapshot& s, float x0, float y0, float x1);

    std::string id_label(std::uint64_t id) const;

    // Brings `view` up to the partner's log: only the lines added since it last looked, at most
    // CHAT_HISTORY. A log that starts again under the same partner starts the view again.
    static void chat_take(const backend::SharedUi& shared, std::uint64_t peer, ChatView& view);
    // The partner's lines ever received, and its unread count; no log gives 0.
    static std::uint64_t chat_incoming(const backend::SharedUi& shared, std::uint64_t peer);
    static std::uint32_t chat_unread(const backend::SharedUi& shared, std::uint64_t peer);

private:
    bool send_chat(std::uint64_t peer, std::string& input);
    bool allow_armed() const;
    void header_tools(const Snapshot& s, const std::vector<std::uint64_t>& partners, float x0, float y0,
                      float x1);
    void favorites_popup(float x1, float y0, ImVec2 star0, ImVec2 star1, bool online);
    // Sends the connect at once when on line; otherwise it waits for the connection (CONNECT_WAIT).
    void ask_for_partner(std::uint64_t id, bool online);
    // Sends a waiting connect once on line, or gives it up when its wait is over.
    void waiting_connect_step(bool online);
    void consent_card(std::uint64_t from, float x0, float y0, float x1, float y1, Toolkit& tk);
};

// The chat partners: the controlling peer first, then each controller session's peer; no repeats.
std::vector<std::uint64_t> chat_partners(const Snapshot& s);

// An unsigned decimal number, an optional leading "+", digits only and no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The object with its start values (the switches QLM_GUI_DEMO_AC, QLM_GUI_SETTINGS,
// QLM_GUI_SETTINGS_TAB, QLM_GUI_SHOT and QLM_GUI_CHAT read now, and QLM_GUI_CONNECT's device ID sent
// as a Connect command); no tray, no threads.
std::unique_ptr<GuiApp> make_app(const AppInit& init);

// The app creator: fonts, theme, repaint callback, backend task, watcher, update check, language,
// tray, then the object.
std::unique_ptr<GuiApp> build_app(Shell& shell, AppInit init, IconPtr icon);

// Asks the GUI for a frame from any thread.
backend::Repaint repaint_callback(Waker waker);

// The main window as the backend's sinks and role switch touch it: wake and restore.
backend::Window main_window_calls();

// What the watcher does each period: samples, sleeps and restores through these.
struct WatcherHooks {
    std::function<bool(std::chrono::milliseconds)> sleep; // false ends the loop (tests)
    std::function<void()> restore;
};
// One sample: control ended since the last one and the GUI had minimised the window -> restore.
// Returns whether it restored.
bool watch_step(bool& previous, bool now, std::atomic<bool>& we_minimized,
                const std::function<void()>& restore);
void minimize_watcher(backend::SharedUi ui, WatcherHooks hooks);

// The update check may contact the server: check_updates is on and QLM_NO_UPDATE_CHECK is unset.
bool update_check_allowed(bool check_updates);
// The update check's thread body; returns at once when it may not run.
void update_check(backend::SharedUi ui, bool check_updates, backend::Repaint repaint);

// The two incoming windows (always on top, fixed size).
WindowSpec incoming_spec(IconPtr icon);
WindowSpec incoming_call_spec(IconPtr icon);

// The main window's size step: W is 1100 with the chat shown (settings closed), else 760; the
// settings view gets its own height once.
struct SizeStep {
    std::optional<std::pair<int, int>> set_size;
    bool settings_sized = false;
};
// The rule applies to a window that is shown and not minimised, and asks only for a size other than
// the one it set last.
struct SizeInput {
    bool shown = true;
    std::optional<std::pair<int, int>> last_set;
};
SizeStep size_step(const SizeInput& in, bool chat_shown, bool settings_open, float settings_height,
                   bool settings_sized, float width, float height);

} // namespace gui
