#pragma once
// The controller's side of a session: it answers the host's offer, takes over the channels the host
// announces, answers the password demand, receives the video as raw RTP through the reorder buffer
// and its own H.264 depacketiser into the decoder thread, asks for keyframes after loss and forwards
// local input with pointer moves collapsed.

#include <array>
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

#include "media/capture.hpp"
#include "media/frame_slot.hpp"
#include "media/jitter.hpp"
#include "protocol/input.hpp"
#include "rtc/auth.hpp"
#include "rtc/builder.hpp"
#include "rtc/session.hpp"
#include "rtc/verify.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/h264_depacketizer.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/types.hpp"

namespace rtc {

// Input events sent by every controller session of the process.
extern std::atomic<std::uint64_t> INPUT_SENT;

// The owner's callbacks; each may be called from any thread, concurrently.
struct ControllerSinks {
    std::function<void(std::string)> chat;
    std::function<void(std::vector<std::uint8_t>)> voice;
    std::function<void(std::string)> meta;
};
using Repaint = std::function<void()>;

// ---- video receiver -------------------------------------------------------------------------------

inline constexpr std::size_t MAX_ACCESS_UNIT_BYTES = 4u << 20;
// Access units waiting for the decoder thread. A host faster than this controller's decoder would
// otherwise grow the queue without end and show ever older pictures; past it the waiting units are
// thrown away and the picture resumes at the next keyframe.
inline constexpr std::size_t MAX_DECODER_BACKLOG = 4;
// A packet missing this long is taken for lost and a keyframe is asked for at once: waiting until the
// reorder buffer gives it up would add its whole wait to the round trip of the recovery. A packet that
// was only late costs one keyframe more. The stack ahead has asked for it again and waited for the
// answer already: what reaches the reorder buffer with a gap came after that wait.
inline constexpr std::chrono::milliseconds LOSS_SUSPECTED_AFTER{30};

struct VideoRxCounters {
    std::atomic<std::uint32_t> pkts{0};
    std::atomic<std::uint32_t> reordered{0};
    std::atomic<std::uint32_t> aus_decoded{0};
    std::atomic<std::uint32_t> dropped{0};
};

// The receiver's packet handling without its clock or its packet source: packets in, access units
// out on the decoder channel.
class VideoRxCore {
public:
    using Clock = jitter::Reorder::Clock;
    VideoRxCore(util::ChannelPtr<EncodedFrame> decoder, std::shared_ptr<VideoRxCounters> counters,
                Flag need_keyframe);

    void on_packet(std::uint16_t seq, jitter::SharedBytes payload, bool marker, Clock::time_point now);
    // The stack gave the packet up (it asked for it again in vain): no use waiting for it.
    void on_lost(std::uint16_t seq, Clock::time_point now);
    void on_tick(Clock::time_point now);

private:
    void release(std::vector<jitter::Emitted> out);
    void finish_unit();
    void watch_gap(Clock::time_point now);

    util::ChannelPtr<EncodedFrame> decoder_;
    std::shared_ptr<VideoRxCounters> counters_;
    Flag need_keyframe_;
    jitter::Reorder reorder_;
    webrtc::H264Depacketizer depack_;
    std::vector<std::uint8_t> access_unit_;
    bool au_broken_ = false;
    bool await_keyframe_ = false; // the decoder's backlog was thrown away: only a keyframe goes on
    bool gap_reported_ = false;   // a keyframe was asked for the gap being waited for
    std::optional<std::uint16_t> expected_seq_;
};

// ---- keyframe requests and statistics ------------------------------------------------------------

struct KeyframeTiming {
    std::chrono::milliseconds period{100};
    std::chrono::milliseconds spacing{250};
};

// Writes one PLI when `need_keyframe` is set, at most one per spacing; the flag is cleared only after a
// successful write; a failed write ends the task. Ends once `closed` is set.
boost::asio::awaitable<void> keyframe_requester(Flag closed, Flag need_keyframe,
                                                std::function<bool()> write_pli, KeyframeTiming timing = {});

// The statistics line, or nothing when neither the packet count (once non-zero) nor the input count
// moved since the last line.
std::optional<std::string> stats_line(const VideoRxCounters& c, std::uint32_t& last_pkts,
                                      std::uint64_t input_sent, std::uint64_t& last_input_sent);

boost::asio::awaitable<void> video_rx_stats(Flag closed, std::shared_ptr<VideoRxCounters> counters,
                                            std::chrono::milliseconds period = std::chrono::seconds(3));

// ---- input pump -----------------------------------------------------------------------------------

// The "input" channel as the pump uses it.
struct InputLink {
    // True once the channel is open (at once if it already is); false if it closes first or the
    // session closes while it waits.
    std::function<boost::asio::awaitable<bool>()> opened;
    // One binary message; false when it could not be sent.
    std::function<bool(std::string_view)> send;
};
InputLink input_link(std::shared_ptr<webrtc::DataChannel> channel, Flag closed);

// The one-shot hand-off of the "input" channel from the dispatch to the pump.
using InputReady = util::ChannelPtr<InputLink>;

class InputSenderSlot {
public:
    explicit InputSenderSlot(InputReady tx) : tx_(std::move(tx)) {}
    ~InputSenderSlot(); // a sender never used tells the pump no channel will come
    // The first call hands the link over; later ones do nothing. False when nothing was handed over.
    bool deliver(InputLink link);

private:
    std::mutex mu_;
    InputReady tx_;
};

// Sends the event as JSON and counts it in INPUT_SENT; false when the send failed.
bool send_ev(const InputLink& link, const input::InputEvent& ev);

// Waits for the channel and its open state, then drains `queue` onto it with runs of queued pointer
// moves collapsed into the last one. Ends when the hand-off or the queue closes, or a send fails;
// then closes the queue so the owner's later sends fail.
boost::asio::awaitable<void> input_pump(InputReady input_ready, util::ChannelPtr<input::InputEvent> queue);

// ---- silence watch --------------------------------------------------------------------------------

// The receiver's sign of life: while "frames" is open, no RTP for the limit reports the connection
// Failed. A host that asks for a password sends no picture until it admits us, so the watch rests
// from the "auth" announcement until the host's verdict lets us in.
class FramesWatch {
public:
    FramesWatch(std::weak_ptr<webrtc::PeerConnection> pc, std::chrono::milliseconds limit)
        : pc_(std::move(pc)), limit_(limit) {}
    void frames(bool open);
    void held(bool held);

private:
    void apply();

    std::mutex mu_;
    std::weak_ptr<webrtc::PeerConnection> pc_;
    std::chrono::milliseconds limit_;
    bool open_ = false, held_ = false, armed_ = false;
};

// ---- data-channel dispatch ------------------------------------------------------------------------

// What the dispatch gives a channel, by its label (byte for byte).
struct ControllerChannelDispatch {
    boost::asio::any_io_executor ex;
    Repaint repaint;
    std::shared_ptr<InputSenderSlot> input_sender;
    std::shared_ptr<ChannelSlot> files, auth, chat, voice, meta;
    SharedConsent file_consent;
    Flag need_password;
    Flag closed;
    ControllerSinks sinks;
    std::function<std::string()> meta_json;      // empty: this PC's description
    std::shared_ptr<FramesWatch> frames_watch{}; // null: no silence watch
    std::shared_ptr<SessionThreads> threads{};   // owns the clipboard poll; null: it runs detached
    std::function<std::string()> password_source = env_password; // answers the host's demand
    std::function<void(AuthVerdict)> auth_verdict{};             // the host's verdict, for the owner
    std::function<void()> end_session{};                         // closes the connection
    void operator()(std::shared_ptr<webrtc::DataChannel> channel) const;
};

// ---- construction ---------------------------------------------------------------------------------

// What the owner may add, and seams for tests; the defaults are the real thing.
struct ControllerOptions {
    // Sees every RTP packet of the video before the receiver; false drops it.
    std::function<bool(const webrtc::RtpPacket&)> rtp_filter;
    std::function<std::string()> meta_json;
    std::chrono::milliseconds rtp_silence_limit{10'000};
    // Answers the host's password demand; empty: QLM_PASSWORD, else the user is asked. (No text member:
    // GCC 12 relocates a defaulted coroutine argument bitwise, which breaks a short string's buffer.)
    std::function<std::string()> password_source;
    // The host's verdict on a password, and the end of the connection (it failed or closed; may come
    // more than once).
    std::function<void(AuthVerdict)> auth_verdict;
    std::function<void()> ended;
    // Sees each channel the host announces before the session takes it, so a test can also speak on it.
    std::function<void(const std::shared_ptr<webrtc::DataChannel>&)> on_channel;
};

// Builds the answering session. Only the peer connection's build waits; on its failure the error comes
// back unchanged and `input_rx` is closed. The returned handle is a `closing_handle`: once its last
// copy is released it does what `close` does, so no task or thread outlives its owner's interest.
boost::asio::awaitable<Result<std::shared_ptr<PeerSession>>>
new_controller(std::string peer, HostVerify expected_host, std::span<const Json> ice_servers,
               SignalTx signal_tx, FrameSlot frame, Repaint repaint,
               util::ChannelPtr<input::InputEvent> input_rx, std::function<void(std::string)> chat,
               std::function<void(std::vector<std::uint8_t>)> voice, std::function<void(std::string)> meta,
               ControllerOptions options = {});

} // namespace rtc
