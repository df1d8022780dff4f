// The input injector thread and the host's message handlers.

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/inject.hpp"
#include "platform/wallpaper.hpp"
#include "rtc/host/host.hpp"
#include "rtc/messages.hpp"

namespace rtc {

// ---- injector ---------------------------------------------------------------------------------------

struct InjectorSender::Queue {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<input::InputEvent> events;
    bool senders_gone = false;
    bool receiver_gone = false;
    bool warned_full = false;
};

// The one sending end all copies share; its end is the end of the senders.
struct InjectorSender::End {
    std::shared_ptr<Queue> q;
    explicit End(std::shared_ptr<Queue> queue) : q(std::move(queue)) {}
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    ~End() {
        {
            std::lock_guard lk(q->mu);
            q->senders_gone = true;
        }
        q->cv.notify_one();
    }
};

InjectorSender::InjectorSender(std::shared_ptr<Queue> q) : end_(std::make_shared<End>(std::move(q))) {}

bool InjectorSender::send(input::InputEvent ev) const {
    if (!end_) return false;
    auto& q = *end_->q;
    {
        std::lock_guard lk(q.mu);
        if (q.receiver_gone) return false;
        if (q.events.size() >= MAX_QUEUED_INPUT) {
            if (!std::exchange(q.warned_full, true))
                rtc_log()->warn("input events dropped: {} wait for the desktop already", MAX_QUEUED_INPUT);
            return false;
        }
        q.events.push_back(std::move(ev));
    }
    q.cv.notify_one();
    return true;
}

namespace {

// Plays queued events until the senders are gone and the queue is empty, or until a stop is asked
// for (what is still queued then is dropped: the session is over).
void run_injector(const std::shared_ptr<InjectorSender::Queue>& q, const InjectFn& inject_fn,
                  const std::function<void()>& on_end, std::stop_token token) {
    rtc_log()->info("input injector ready (win32 SendInput)");
    for (;;) {
        std::optional<input::InputEvent> ev;
        {
            std::unique_lock lk(q->mu);
            const bool woke = q->cv.wait(lk, token, [&] { return !q->events.empty() || q->senders_gone; });
            if (!woke || q->events.empty()) {
                q->receiver_gone = true;
                break;
            }
            ev = std::move(q->events.front());
            q->events.pop_front();
        }
        inject_fn(*ev);
    }
    if (on_end) on_end();
}

InjectFn default_inject(InjectFn inject_fn) {
    if (inject_fn) return inject_fn;
    return [](const input::InputEvent& ev) { inject::inject(ev); };
}

} // namespace

Result<InjectorSender> spawn_injector(InjectFn inject_fn, std::function<void()> on_end) {
    auto q = std::make_shared<InjectorSender::Queue>();
    try {
        std::thread([q, inject_fn = default_inject(std::move(inject_fn)), on_end = std::move(on_end)] {
            run_injector(q, inject_fn, on_end, {});
        }).detach();
    } catch (const std::system_error& e) {
        return util::fail(std::string("failed to spawn thread: ") + e.what());
    }
    return InjectorSender(std::move(q));
}

Result<InjectorSender> spawn_injector(SessionThreads& owner, InjectFn inject_fn,
                                      std::function<void()> on_end) {
    auto q = std::make_shared<InjectorSender::Queue>();
    auto started = owner.start(INJECTOR_THREAD_NAME, [q, inject_fn = default_inject(std::move(inject_fn)),
                                                      on_end = std::move(on_end)](std::stop_token token) {
        run_injector(q, inject_fn, on_end, std::move(token));
    });
    if (!started) return std::unexpected(started.error());
    return InjectorSender(std::move(q));
}

// ---- handlers ---------------------------------------------------------------------------------------

bool input_permitted(const input::InputEvent& ev, bool pointer, bool keyboard) {
    return std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, input::MouseMove> || std::is_same_v<T, input::MouseButton> ||
                          std::is_same_v<T, input::Scroll>)
                return pointer;
            else if constexpr (std::is_same_v<T, input::SwitchMonitor>)
                return true;
            else
                return keyboard;
        },
        ev);
}

bool HostInputHandler::operator()(std::string_view bytes) const {
    if (!authenticated->load()) return false;
    auto ev = input::read_event(bytes);
    if (!ev) return false;
    if (!input_permitted(*ev, pointer, keyboard)) return false;
    // Typed text and command lines can be secrets: the debug form shows only their length.
    if (first_input->exchange(false))
        rtc_log()->info("first input event from controller: {}", input::debug_form(*ev));
    return injector.send(std::move(*ev));
}

void HostChatHandler::operator()(std::string_view bytes) const {
    if (!authenticated->load()) return;
    auto text = decode_chat(bytes);
    if (!text) return;
    if (const char* path = std::getenv("QLM_CHAT_RECV_OUT"); path && *path) {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        if (out) out << *text << '\n';
    }
    if (sink) sink(std::move(*text));
}

void HostMetaHandler::operator()(std::string_view bytes) const {
    auto text = decode_meta(bytes);
    if (!text) return;
    if (!authenticated->load()) {
        auto j = nlohmann::json::parse(*text, nullptr, false);
        if (!j.is_object() || j.contains("qlm_switch")) return;
    }
    if (sink) sink(std::move(*text));
}

void HostVoiceHandler::operator()(std::string_view bytes) const {
    if (!authenticated->load()) return;
    if (sink) sink(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void HostStateHandler::operator()(webrtc::ConnectionState s) const {
    rtc_log()->debug("peer connection state: {}", webrtc::to_string(s));
    if (s != webrtc::ConnectionState::Failed && s != webrtc::ConnectionState::Closed) return;
    closed->store(true);
    if (wallpaper)
        wallpaper(false);
    else
        wallpaper::session_changed(false);
    if (ended) ended();
}

} // namespace rtc
