// The alert steps of the frame: the one-time remote-session warning, the start and end of being
// controlled, new chat lines, and the edges of an incoming call's ring.
#include "gui/alerts.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <SDL.h>
#include <fmt/format.h>

#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "gui/chat.hpp"
#include "gui/run.hpp"
#include "platform/logind.hpp"
#include "platform/notify.hpp"
#include "platform/sound.hpp"

namespace gui {

const std::string_view RDP_TEXT =
    "You are accessing this PC through Remote Desktop.\n\n"
    "Do NOT minimize the Remote Desktop window while sharing your screen with Quillmaren.\n\n"
    "Windows stops drawing the desktop when the Remote Desktop window is minimized, which freezes the "
    "remote view for the person connecting to you. Keep the Remote Desktop window open (you can make it "
    "small), or run Quillmaren directly on this PC's screen.";

namespace {

// A thread that cannot start leaves its toast or box unshown; the frame goes on.
template <class F> void detached(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace

struct ToastQueue::State {
    std::function<void(std::string)> show;
    std::size_t backlog = TOAST_BACKLOG;
    std::mutex mu;
    std::deque<std::string> waiting;
    bool running = false; // a thread is showing them
    bool stopped = false;
};

ToastQueue::ToastQueue(std::function<void(std::string)> show, std::size_t backlog)
    : state_(std::make_shared<State>()) {
    state_->show = std::move(show);
    state_->backlog = std::max<std::size_t>(backlog, 1);
}

ToastQueue::~ToastQueue() {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    state_->waiting.clear();
}

void ToastQueue::push(std::string text) {
    {
        std::lock_guard lk(state_->mu);
        if (state_->stopped) return;
        while (state_->waiting.size() >= state_->backlog)
            state_->waiting.pop_front();
        state_->waiting.push_back(std::move(text));
        if (state_->running) return;
        state_->running = true;
    }
    // The thread ends when nothing waits; it holds the state, not the queue, which may go first.
    try {
        std::thread([st = state_] {
            for (;;) {
                std::string next;
                {
                    std::lock_guard lk(st->mu);
                    if (st->waiting.empty()) {
                        st->running = false;
                        return;
                    }
                    next = std::move(st->waiting.front());
                    st->waiting.pop_front();
                }
                st->show(std::move(next));
            }
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lk(state_->mu);
        state_->running = false; // the next toast tries again
    }
}

std::string session_length(std::int64_t seconds) {
    const std::int64_t d = seconds < 0 ? 0 : seconds;
    if (d >= 3600) return fmt::format("{}h {}m", d / 3600, d % 3600 / 60);
    if (d >= 60) return fmt::format("{}m {}s", d / 60, d % 60);
    return fmt::format("{}s", d);
}

void show_rdp_warning() {
    const std::string caption(RDP_CAPTION), text(RDP_TEXT);
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, caption.c_str(), text.c_str(), nullptr);
}

void notify_connect(std::string text) {
    platform::show_toast(std::string(DISPLAY_NAME), std::string(APP_ID), std::string(DISPLAY_NAME), text);
}

AlertPlatform default_alert_platform() {
    AlertPlatform p;
    p.play_alias = [](std::string_view alias, bool loop) { platform::sound::play_alias(alias, loop); };
    p.play_file = [](const std::string& file, bool loop) { platform::sound::play_file(file, loop); };
    p.purge = [] { platform::sound::purge(); };
    p.ring_file = [] {
        auto f = platform::sound::theme_file(platform::sound::RING_EVENT);
        return f ? f->string() : std::string();
    };
    p.toast = [](std::string text) {
        static ToastQueue queue([](std::string t) { notify_connect(std::move(t)); });
        queue.push(std::move(text));
    };
    p.rdp_warning = [] { detached([] { show_rdp_warning(); }); };
    p.remote_session = [] { return platform::remote_session(); };
    p.now = [] { return std::chrono::steady_clock::now(); };
    return p;
}

void GuiApp::first_frame_check() {
    first_frame_done = true;
    if (!settings) return;
    bool shown = false;
    {
        std::lock_guard lk(settings->mu);
        shown = settings->value.rdp_notice_shown;
    }
    if (shown || !alert_platform.remote_session()) return;
    // Saved before the box shows, so a program ended while it is open does not show it again.
    {
        std::lock_guard lk(settings->mu);
        settings->value.rdp_notice_shown = true;
        (void)settings->value.save();
    }
    alert_platform.rdp_warning();
}

void GuiApp::host_transitions(const Snapshot& s, WindowIo& main) {
    const std::optional<std::uint64_t>& peer = s.controlled_by;
    if (peer && !was_controlled) {
        controlled_since = alert_platform.now();
        session_note.reset();
        chat_input.erase(*peer);
        alert_platform.play_alias("SystemAsterisk", false);
        // Out of the way, so the controller sees the desktop; the watcher restores it afterwards.
        if (!main.minimized) {
            WE_MINIMIZED.store(true);
            main.commands.push_back(WinCmd::Minimize);
        }
        was_controlled = true;
    } else if (!peer && was_controlled) {
        const auto since = std::exchange(controlled_since, std::nullopt);
        if (!since) {
            session_note = "Last session ended";
        } else {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(alert_platform.now() - *since);
            session_note = fmt::format("Last session ended \u2014 lasted {}", session_length(secs.count()));
        }
        was_controlled = false;
    }
}

void GuiApp::chat_alerts(const std::vector<std::uint64_t>& partners, const FrameSettings& fs) {
    for (std::uint64_t q : partners) {
        const std::uint64_t n = chat_incoming(shared, q);
        auto seen = chat_seen.find(q);
        if (seen == chat_seen.end()) {
            chat_seen.emplace(q, n); // lines that came with the partner never alert
            continue;
        }
        if (n <= seen->second) continue;
        seen->second = n;
        chat_open = true;
        chat_peer = q;
        if (fs.notify_on_connect)
            alert_platform.toast(fill_first(i18n::text(i18n::TextSlot::chat_with).utf8(), id_label(q)));
        if (fs.sound_chat) alert_platform.play_alias("SystemAsterisk", false);
    }
    std::erase_if(chat_seen, [&](const auto& e) {
        return std::find(partners.begin(), partners.end(), e.first) == partners.end();
    });
}

namespace {

// How long an admission's toast waits for the controller's name.
constexpr std::chrono::seconds NAME_WAIT{3};

} // namespace

void GuiApp::host_alerts(const Snapshot& s, const FrameSettings& fs) {
    if (s.file_offer && s.file_offer != offer_told)
        alert_platform.toast(fmt::format("ID {} wants to send files to this PC", id_label(*s.file_offer)));
    offer_told = s.file_offer;

    if (s.admitted && s.admitted->seq > admitted_told) {
        const auto now = alert_platform.now();
        if (!admission_since) admission_since = now;
        if (s.admitted_name.empty() && now - *admission_since < NAME_WAIT) {
            frame_within(std::chrono::milliseconds(200));
        } else {
            admitted_told = s.admitted->seq;
            admission_since.reset();
            std::string who = id_label(s.admitted->peer);
            if (who == format_id(s.admitted->peer) && !s.admitted_name.empty()) {
                who = fmt::format("{} ({})", who, s.admitted_name);
            }
            const backend::Admission how = s.admitted->how;
            // Whoever came in without this PC's user being asked is always made known.
            if (how != backend::Admission::Approved || fs.notify_on_connect)
                alert_platform.toast(
                    fmt::format("ID {} is now controlling this PC ({})", who,
                                how == backend::Admission::Approved   ? "you approved the request"
                                : how == backend::Admission::Password ? "came in with the password"
                                                                      : "unattended access"));
        }
    }

    if (s.offer_end && s.offer_end->seq > offer_end_told) {
        offer_end_told = s.offer_end->seq;
        const std::string who = id_label(s.offer_end->peer);
        alert_platform.toast(s.offer_end->kind == backend::OfferEnd::Withdrawn
                                 ? fmt::format("The files from {} were withdrawn: no answer in time", who)
                                 : fmt::format("Too late to answer: the files from {} were withdrawn", who));
    }

    if (s.host_alert && s.host_alert->seq > alert_told) {
        alert_told = s.host_alert->seq;
        alert_platform.toast(s.host_alert->text);
    }
}

void GuiApp::ringtone(const Snapshot& s, const FrameSettings& fs) {
    const bool ringing = s.call.phase == backend::CallPhase::Ringing;
    if (ringing && !was_ringing) {
        call_declined = false;
        if (fs.sound_call) {
            const std::string ring = alert_platform.ring_file();
            if (!ring.empty())
                alert_platform.play_file(ring, true);
            else
                alert_platform.play_alias("SystemExclamation", true);
        }
    } else if (!ringing && was_ringing) {
        alert_platform.purge();
        if (call_declined && fs.sound_call) alert_platform.play_alias("SystemHand", false);
        call_declined = false;
    }
    was_ringing = ringing;
}

} // namespace gui
