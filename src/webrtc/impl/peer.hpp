#pragma once
// Internal to src/webrtc: the body of a peer connection. Its parts live in files of their own (the
// connection and its descriptions, the certificate check, the data channels, the media, the close);
// this is what they share.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "webrtc/fingerprint.hpp"
#include "webrtc/impl/channel.hpp"
#include "webrtc/impl/gst_ptr.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/sdp_check.hpp"
#include "webrtc/watchdog.hpp"

namespace webrtc {

namespace asio = boost::asio;

// Two faults of the SCTP elements as the pipeline stops:
// - The decoder makes a pad for a stream when the stream's first packet or its reset comes in, and
//   removes every pad as it stops. A packet of the peer's that came in meanwhile (its answers to our
//   closes, late on a busy machine) made a pad that the stop freed while the stack still announced
//   it: a crash. So nothing of the peer's reaches the decoder once the stop has begun.
// - The encoder's input waits, for ever, for room at a peer that takes nothing more, and its stop
//   waits for that input: a hang. A flush ends the wait.
void stop_pipeline(GstElement* pipe);

// Every stack object of one connection. Released together, off any stack thread: a pipeline must not
// be stopped or finalised from one of its own threads.
struct GstObjects {
    detail::GRef<GstElement> pipeline, wb, rtp_queue, rtp_sink, appsrc;
    detail::GRef<GObject> rtp_session;
    ~GstObjects();
};

// The last owner may be one of the stack's own threads.
void release_off_stack(std::unique_ptr<GstObjects> gst);
// Counts a new pipeline among those stop_stray_pipelines() stops; its GstObjects' end removes it.
void track_pipeline(GstElement* pipe);

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
    struct ChannelEntry {
        std::shared_ptr<DataChannel> dc;
        std::shared_ptr<DataChannel::Impl> impl;
    };
    Impl(asio::any_io_executor e, Config c) : ex(e), strand(asio::make_strand(e)), cfg(std::move(c)) {
        gst = std::make_unique<GstObjects>();
    }
    ~Impl() {
        for (auto id : wb_signals)
            g_signal_handler_disconnect(gst->wb.get(), id);
        if (rtcp_signal && gst->rtp_session) g_signal_handler_disconnect(gst->rtp_session.get(), rtcp_signal);
        release_off_stack(std::move(gst));
    }

    Result<> build();
    Result<> attach_rtp_reader();    // part of build()
    Result<> ask_for_lost_packets(); // part of build()
    template <class F> void post(F&& f) {
        asio::post(strand, [w = weak_from_this(), f = std::forward<F>(f)]() mutable {
            if (auto self = w.lock()) f(*self);
        });
    }
    // Copies the handler under the lock and calls it outside, so a handler may replace itself.
    template <class Fn, class... A> void call(std::function<Fn> Impl::*slot, A&&... args) {
        std::function<Fn> fn;
        {
            std::lock_guard lk(mu);
            fn = this->*slot;
        }
        if (fn) fn(std::forward<A>(args)...);
    }
    // Strand only.
    void report(ConnectionState s);
    void on_stack_state(ConnectionState s);
    void check_certificate();
    void distribute_latency();
    void refuse_peer(const std::string& why);
    void fetch_pair();
    void on_channel_closed(bool local);
    void stop_channel_source(const detail::GRef<GstElement>& src);
    void start_ticking();
    void schedule_tick();
    // Any thread.
    void hook_rtp_session();
    std::shared_ptr<DataChannel> adopt_channel(GstWebRTCDataChannel* ch);
    // On a stack thread, while the channel is open and the stack cannot close it meanwhile.
    void stop_source_once_unreachable(GstWebRTCDataChannel* ch);
    std::optional<std::string> remote_certificate();
    void shutdown_detached();
    asio::awaitable<void> close();
    std::vector<ChannelEntry> take_channels(bool clear_handlers);
    SilenceWatchdog& dog(Watch w) { return w == Watch::Rtcp ? rtcp_dog : rtp_dog; }

    asio::any_io_executor ex;
    asio::strand<asio::any_io_executor> strand;
    Config cfg;
    std::unique_ptr<GstObjects> gst;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::vector<gulong> wb_signals;
    gulong rtcp_signal = 0;

    std::mutex mu;
    std::function<void(IceCandidate)> cand_fn;
    std::function<void(ConnectionState)> state_fn;
    std::function<void(std::shared_ptr<DataChannel>)> dc_fn;
    std::function<void(RtpPacket)> rtp_fn;
    std::function<void(std::uint16_t)> rtp_lost_fn;
    std::function<void()> track_fn;
    std::function<void(RtcpEvent)> rtcp_fn;
    bool track_announced = false; // under mu
    std::vector<ChannelEntry> channels;
    bool remote_set = false;
    std::vector<std::pair<unsigned, std::string>> early_candidates;
    std::size_t remote_candidates = 0; // under mu
    std::optional<Fingerprint> expected_fp;
    std::optional<Fingerprint> admitted_fp;
    std::optional<PeerConnection::IcePair> pair; // under mu
    NegotiationState negotiation;
    bool has_track = false;
    std::atomic<std::uint32_t> video_ssrc{0}; // of our video track, once there is one

    std::atomic<ConnectionState> reported{ConnectionState::New};
    std::atomic<bool> admitted{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> rtp_linked{false};
    std::atomic<std::size_t> rtp_backlog{0};   // packets handed to the strand, not yet handled
    std::atomic<std::size_t> peer_channels{0}; // channels the peer opened
    std::atomic<bool> rtcp_hooked{false};
    bool remote_closed_channel = false; // strand only
    SilenceWatchdog rtcp_dog, rtp_dog;
    std::optional<asio::steady_timer> tick; // strand only
    bool ticking = false;                   // strand only
    int cert_attempts = 0;                  // strand only
    bool latency_pending = false;           // strand only
    bool send_path_up = false;              // strand only
    bool pair_asked = false;                // strand only
};

using PcImpl = PeerConnection::Impl;

// Stack signals connected by build(), each with the part it serves; the user data is a weak
// reference to the Impl.
void sig_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer ud);
void sig_pad_added(GstElement*, GstPad* pad, gpointer ud);

} // namespace webrtc
