#pragma once
// The host's side of a session: the peer connection with its video track and data channels, the
// handlers behind them, the video pump, the bitrate adaptation from receiver reports, the input
// injector thread and the description of this PC that goes out on "meta".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/crypto.hpp"
#include "foundation/pcinfo.hpp"
#include "media/capture.hpp"
#include "protocol/input.hpp"
#include "rtc/builder.hpp"
#include "rtc/files.hpp"
#include "rtc/session.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "webrtc/types.hpp"

namespace rtc {

// What the local user allowed this controller.
struct HostPermissions {
    bool pointer = true;   // MouseMove, MouseButton, Scroll
    bool keyboard = true;  // Text, KeyNamed, RunCommand
    bool clipboard = true; // without it no "clipboard" channel exists
    bool files = true;     // without it every "files" message is ignored
};

// The owner's callbacks; each may be called from any worker thread and must return quickly.
struct HostSinks {
    std::function<void(FileProgress)> file_progress; // nothing: the file is complete
    std::function<void(std::string)> chat;
    std::function<void(std::vector<std::uint8_t>)> voice;
    std::function<void(std::string)> meta;
    std::function<void()> file_offer; // empty: offers are accepted at once
    // The connection failed or closed (a refused password included); may come more than once.
    std::function<void()> ended;
};

// ---- input injector ---------------------------------------------------------------------------------

using InjectFn = std::function<void(const input::InputEvent&)>;

// The sending end of an injector's queue. Copies share one end; when the last copy is gone the
// thread plays what is still queued and ends. Sending never blocks.
class InjectorSender {
public:
    struct Queue;
    InjectorSender() = default;
    explicit InjectorSender(std::shared_ptr<Queue> q);
    // False once the thread is gone, or while MAX_QUEUED_INPUT events wait for it (the event is
    // dropped: a controller that sends faster than the desktop takes input gains nothing by a queue).
    bool send(input::InputEvent ev) const;
    static constexpr std::size_t MAX_QUEUED_INPUT = 4096;
    explicit operator bool() const { return static_cast<bool>(end_); }

private:
    struct End;
    std::shared_ptr<End> end_;
};

// Starts the detached injector thread; `on_end` runs on it after its last event (tests join on it).
Result<InjectorSender> spawn_injector(InjectFn inject_fn = {}, std::function<void()> on_end = {});
// The same thread owned by a session: its stop ends the thread at once, dropping what is queued.
Result<InjectorSender> spawn_injector(SessionThreads& owner, InjectFn inject_fn = {},
                                      std::function<void()> on_end = {});

// ---- handlers ---------------------------------------------------------------------------------------

// SwitchMonitor always passes; pointer kinds need `pointer`, typing and commands need `keyboard`.
bool input_permitted(const input::InputEvent& ev, bool pointer, bool keyboard);

// The "input" message handler. Returns whether the event went to the injector.
struct HostInputHandler {
    InjectorSender injector;
    Flag first_input;
    Flag authenticated;
    bool pointer = true;
    bool keyboard = true;
    bool operator()(std::string_view bytes) const;
};

// The "chat" message handler: admitted controllers only; QLM_CHAT_RECV_OUT gets a copy of each line.
struct HostChatHandler {
    Flag authenticated;
    std::function<void(std::string)> sink;
    void operator()(std::string_view bytes) const;
};

// The "meta" message handler. Descriptions pass at all times; a role-switch request only from an
// admitted controller, since it makes this PC end its session.
struct HostMetaHandler {
    Flag authenticated;
    std::function<void(std::string)> sink;
    void operator()(std::string_view bytes) const;
};

struct HostVoiceHandler {
    Flag authenticated;
    std::function<void(std::vector<std::uint8_t>)> sink;
    void operator()(std::string_view bytes) const;
};

// The connection's state handler: Failed and Closed end the session's media, give the wallpaper
// back and tell the owner.
struct HostStateHandler {
    Flag closed;
    std::function<void(bool)> wallpaper;
    std::function<void()> ended;
    void operator()(webrtc::ConnectionState s) const;
};

// ---- bitrate adaptation -----------------------------------------------------------------------------

inline constexpr std::uint32_t MIN_TARGET_BITRATE = 400'000;
inline constexpr std::uint32_t START_TARGET_CAP = 1'000'000;

// One receiver report: more than 2 % lost cuts to 85 %, under 1 % adds 300,000, then the target is
// kept within min..max (max wins should a profile sit below min).
std::uint32_t adapt(std::uint32_t current, std::uint8_t fraction_lost, std::uint32_t max,
                    std::uint32_t min = MIN_TARGET_BITRATE);

// The shortest time between two moves of the target. The steps are sized for one report a second;
// a controller that reports more often (ours does, so that its NACKs and PLIs go out early) must not
// move the target faster for it.
inline constexpr std::chrono::milliseconds ADAPT_PERIOD{900};

// Reacts to each incoming RTCP compound of the video sender. A receiver report moves the target once
// ADAPT_PERIOD has passed since its last move, on the mean loss of the reports since (each by its
// first block); the first report moves it at once.
struct RtcpFeedback {
    Flag closed;
    std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate;
    Flag keyframe_request;
    std::uint32_t min = MIN_TARGET_BITRATE;
    std::uint32_t max = 0;
    struct Window {
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> last_move;
        unsigned lost_sum = 0; // fraction-lost values since the last move, in 1/256
        unsigned reports = 0;
    };
    std::shared_ptr<Window> window = std::make_shared<Window>();

    void operator()(const webrtc::RtcpEvent& ev) const { at(ev, std::chrono::steady_clock::now()); }
    void at(const webrtc::RtcpEvent& ev, std::chrono::steady_clock::time_point now) const;
};

// ---- video pump -------------------------------------------------------------------------------------

// The H.264 payload of a unit (after its tag byte); nullopt for empty, JPEG or tag-only units.
std::optional<std::span<const std::uint8_t>> h264_payload(const EncodedFrame& unit);

// Writes one access unit, stamped with its picture's capture instant, and its duration.
using SampleWriter = std::function<Result<>(std::span<const std::uint8_t>,
                                            std::chrono::steady_clock::time_point, std::chrono::nanoseconds)>;

// What the pump writes into: the track, and how many units written there the send path has not
// taken on yet (empty: none ever wait).
struct VideoOut {
    SampleWriter write;
    std::function<std::size_t()> waiting;
};

// How much of the encoder's output may wait for a send path slower than it: past it the controller
// would be shown ever older pictures, and the host would hold them all. Enough for a busy machine's
// hiccups, which a drop (and the keyframe after it) would only make worse.
inline constexpr std::chrono::milliseconds MAX_SEND_BACKLOG{500};

// MAX_SEND_BACKLOG in units of `duration` each, two at least.
inline std::size_t send_backlog_units(std::chrono::milliseconds duration) {
    return std::max<std::size_t>(
        2, static_cast<std::size_t>(MAX_SEND_BACKLOG / std::max(duration, std::chrono::milliseconds(1))));
}

// Drains `rx` into the track until the channel ends, each unit as soon as it comes, stamped with its
// capture instant. While send_backlog_units() wait, units are dropped, up to a keyframe that finds
// room; `keyframe_request` asks the encoder for it once there is. A failed write sets `closed`, is
// logged once, and ends the pump.
boost::asio::awaitable<void> video_pump(std::chrono::milliseconds duration, util::ChannelPtr<CapturedUnit> rx,
                                        VideoOut out, Flag closed, Flag keyframe_request);

// ---- construction -----------------------------------------------------------------------------------

// The pieces of the desktop a host session touches; tests hand in their own.
struct HostHooks {
    InjectFn inject;                     // empty: inject::inject
    std::function<void(bool)> wallpaper; // empty: wallpaper::session_changed
    // Starts capture and encoding into `tx`; must close `tx` when it stops. Empty: the encoder thread.
    std::function<void(util::ChannelPtr<CapturedUnit> tx, Flag closed, Flag authenticated,
                       QualityProfile profile, std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate,
                       Flag keyframe_request)>
        start_encoder;
    std::function<void()> injector_end; // runs when the injector thread ends
    // Once video flows, this long without receiver reports counts as a failed connection (reports
    // come every 0.5-1.5 s, 5.6 s at the stack's defaults).
    std::chrono::milliseconds rtcp_silence_limit{15'000};
    std::optional<crypto::DeviceKey> device_key{}; // signs the offer; empty: the process's device key
};

// What new_host keeps outside the record, for the owner's diagnostics and tests.
struct HostState {
    Flag authenticated;
    std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate;
    Flag keyframe_request;
    Flag first_input;
    std::chrono::milliseconds sample_duration{1};
    std::vector<std::string> labels; // channels in creation order
};

// The flags a new session starts with: target min(bitrate, 1,000,000), admission only without a
// password (an empty one counts as none), sample duration max(interval, 1) ms.
HostState initial_host_state(const QualityProfile& profile, const std::optional<std::string>& password);

struct HostSession {
    std::shared_ptr<PeerSession> session;
    HostState state;
};

// Builds the host session for one accepted request and sends its signed offer. Any failure closes
// the session (`closed` set, connection closed, threads joined) before the error is returned. The
// session is a `closing_handle`: its owner's last release does what `close` does.
boost::asio::awaitable<Result<HostSession>>
new_host_session(std::string peer, std::optional<std::string> password, QualityProfile profile,
                 std::vector<Json> ice_servers, SignalTx signal_tx, HostSinks sinks, HostPermissions perms,
                 HostHooks hooks = {});

boost::asio::awaitable<Result<std::shared_ptr<PeerSession>>>
new_host(std::string peer, std::optional<std::string> password, QualityProfile profile,
         std::vector<Json> ice_servers, SignalTx signal_tx, HostSinks sinks, HostPermissions perms);

} // namespace rtc
