// The controller session: construction, the dispatch of the host's channels and the video path's
// wiring to the peer connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/clipboard.hpp"
#include "rtc/clipboard_sync.hpp"
#include "media/codec.hpp"
#include "foundation/config.hpp"
#include "rtc/auth.hpp"
#include "rtc/controller/controller.hpp"
#include "rtc/files.hpp"
#include "rtc/messages.hpp"
#include "util/log.hpp"
#include "util/env.hpp"

namespace rtc {

namespace asio = boost::asio;

// ---- silence watch --------------------------------------------------------------------------------

void FramesWatch::frames(bool open) {
    std::lock_guard lk(mu_);
    open_ = open;
    apply();
}

void FramesWatch::held(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
    apply();
}

void FramesWatch::apply() {
    const bool want = open_ && !held_;
    if (want == armed_) return;
    auto pc = pc_.lock();
    if (!pc) return;
    armed_ = want;
    if (want)
        pc->watch(webrtc::PeerConnection::Watch::Rtp, limit_);
    else
        pc->unwatch(webrtc::PeerConnection::Watch::Rtp);
}

// ---- dispatch -------------------------------------------------------------------------------------

void ControllerChannelDispatch::operator()(std::shared_ptr<webrtc::DataChannel> ch) const {
    const std::string label = ch->label();
    if (label == "files") {
        rtc_log()->info("files channel ready (controller can push files)");
        ch->on_message([fc = file_consent](webrtc::Message m) { handle_file_reply(m.data, *fc); });
        files->set(std::move(ch));
    } else if (label == "clipboard") {
        rtc_log()->info("clipboard channel ready");
        auto enabled = std::make_shared<std::atomic<bool>>(true);
        if (!threads) {
            clipboard::spawn_clipboard(ex, std::move(ch), closed, enabled);
            return;
        }
        auto sync = clipboard::attach_clipboard(ex, std::move(ch), closed, enabled);
        auto poll = threads->start(CLIPBOARD_THREAD_NAME, [sync](std::stop_token token) {
            clipboard::run_clipboard_poll(sync, std::move(token));
        });
        if (!poll) {
            rtc_log()->warn("clipboard sync not started: {}", poll.error().chain());
            sync->finish();
        }
    } else if (label == "chat") {
        rtc_log()->info("chat channel ready");
        chat->set(ch);
        if (auto text = util::env_text("QLM_CHAT_SEND")) start_chat_send_hook(ex, std::move(*text), ch);
        ch->on_message([sink = sinks.chat](webrtc::Message m) {
            if (auto text = decode_chat(m.data); text && sink) sink(std::move(*text));
        });
    } else if (label == "meta") {
        rtc_log()->info("meta channel ready");
        meta->set(ch);
        // Once per announced channel, whether it opens now or was open already.
        auto sent = std::make_shared<std::atomic<bool>>(false);
        auto describe = [w = std::weak_ptr(ch), sent, ex = ex, make = meta_json] {
            if (sent->exchange(true)) return;
            asio::post(ex, [w, make] {
                if (auto c = w.lock()) (void)c->send_binary(make ? make() : local_meta_json());
            });
        };
        ch->on_open(describe);
        ch->on_message([sink = sinks.meta](webrtc::Message m) {
            if (auto text = decode_meta(m.data); text && sink) sink(std::move(*text));
        });
        if (ch->is_open()) describe();
    } else if (label == "voice") {
        rtc_log()->info("voice channel ready");
        voice->set(ch);
        ch->on_message([sink = sinks.voice](webrtc::Message m) {
            if (sink) sink(std::vector<std::uint8_t>(m.data.begin(), m.data.end()));
        });
    } else if (label == "frames") {
        rtc_log()->info("frames signal channel open");
        if (frames_watch) {
            ch->on_open([w = frames_watch] { w->frames(true); });
            ch->on_close([w = frames_watch] { w->frames(false); });
            if (ch->is_open()) frames_watch->frames(true);
        }
    } else if (label == "input") {
        rtc_log()->info("input channel ready");
        input_sender->deliver(input_link(std::move(ch), closed));
    } else if (label == "auth") {
        rtc_log()->info("host requires a password");
        auth->set(ch);
        if (frames_watch) frames_watch->held(true);
        // Only the host's "ok" leaves need_password clear when it asks for a repaint.
        auto verdict = [repaint = repaint, need = need_password, w = frames_watch] {
            if (w && !need->load()) w->held(false);
            if (repaint) repaint();
        };
        install_auth_reply(ch, need_password, verdict, password_source, auth_verdict, end_session);
    } else {
        rtc_log()->debug("unexpected data channel: {}", label);
    }
}

// ---- video path -----------------------------------------------------------------------------------

namespace {

// Everything one remote video track runs: the decoder thread, the receiver's state with its tick, the
// keyframe requester and the statistics. Held by the connection's RTP handler.
class VideoPath : public std::enable_shared_from_this<VideoPath> {
public:
    VideoPath(asio::any_io_executor ex, FrameSlot frame, Repaint repaint,
              std::weak_ptr<webrtc::PeerConnection> pc, Flag closed, std::shared_ptr<SessionThreads> threads,
              std::function<bool(const webrtc::RtpPacket&)> filter)
        : ex_(std::move(ex)), frame_(std::move(frame)), repaint_(std::move(repaint)), pc_(std::move(pc)),
          closed_(std::move(closed)), threads_(std::move(threads)), filter_(std::move(filter)) {}
    ~VideoPath() {
        if (decoder_) decoder_->close();
    }

    // The track has arrived: the decoder, the keyframe requests and the statistics start now, so a
    // track that never delivers a packet still reports itself.
    void arrived() {
        std::lock_guard lk(mu_);
        if (!ended_ && !core_) start();
    }

    void packet(webrtc::RtpPacket p) {
        if (filter_ && !filter_(p)) return;
        std::lock_guard lk(mu_);
        if (ended_) return;
        if (!core_) start();
        if (!ssrc_seen_) {
            ssrc_seen_ = true;
            rtc_log()->debug("remote video ssrc {:#010x}", p.ssrc);
        }
        auto buf = std::make_shared<const std::string>(std::move(p.payload));
        jitter::SharedBytes bytes{buf,
                                  std::span(reinterpret_cast<const std::uint8_t*>(buf->data()), buf->size())};
        core_->on_packet(p.seq, std::move(bytes), p.marker, VideoRxCore::Clock::now());
    }

    void lost(std::uint16_t seq) {
        std::lock_guard lk(mu_);
        if (!ended_ && core_) core_->on_lost(seq, VideoRxCore::Clock::now());
    }

    // False once the path has ended.
    bool tick() {
        std::lock_guard lk(mu_);
        if (ended_) return false;
        core_->on_tick(VideoRxCore::Clock::now());
        return true;
    }

    // The track is gone: the receiver stops and, with its sender closed, so does the decoder thread.
    void end() {
        std::lock_guard lk(mu_);
        if (ended_) return;
        ended_ = true;
        core_.reset();
        if (decoder_) decoder_->close();
    }

private:
    void start() {
        rtc_log()->info("video track received \u2014 rendering");
        decoder_ = util::make_channel<EncodedFrame>(ex_);
        auto need_keyframe = std::make_shared<std::atomic<bool>>(false);
        // The session's stop closes the units' channel, which the decoder drains and ends on.
        auto started = threads_->start(DECODER_THREAD_NAME, [rx = decoder_, slot = frame_, repaint = repaint_,
                                                             need_keyframe](std::stop_token token) {
            std::stop_callback end(token, [&rx] { rx->close(); });
            codec::run_decoder(rx, slot, repaint, need_keyframe);
        });
        if (!started) rtc_log()->warn("decoder not started: {}", started.error().chain());
        if (auto pc = pc_.lock()) {
            asio::co_spawn(
                ex_, keyframe_requester(closed_, need_keyframe, [pc] { return pc->request_keyframe(); }),
                asio::detached);
        }
        auto counters = std::make_shared<VideoRxCounters>();
        asio::co_spawn(ex_, video_rx_stats(closed_, counters), asio::detached);
        core_ = std::make_unique<VideoRxCore>(decoder_, std::move(counters), std::move(need_keyframe));
        asio::co_spawn(ex_, tick_loop(weak_from_this(), ex_), asio::detached);
    }

    static asio::awaitable<void> tick_loop(std::weak_ptr<VideoPath> w, asio::any_io_executor ex) {
        asio::steady_timer timer(ex);
        for (;;) {
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto self = w.lock();
            if (!self || !self->tick()) co_return;
        }
    }

    asio::any_io_executor ex_;
    FrameSlot frame_;
    Repaint repaint_;
    std::weak_ptr<webrtc::PeerConnection> pc_;
    Flag closed_;
    std::shared_ptr<SessionThreads> threads_;
    std::function<bool(const webrtc::RtpPacket&)> filter_;

    std::mutex mu_;
    bool ended_ = false;
    bool ssrc_seen_ = false;
    util::ChannelPtr<EncodedFrame> decoder_;
    std::unique_ptr<VideoRxCore> core_;
};

} // namespace

// ---- construction ---------------------------------------------------------------------------------

namespace {

// The channels a host announces; any other the peer opens is closed at once. (A function: GCC 12 cannot
// keep the braced list of a temporary in a coroutine's frame.)
std::vector<std::string> host_channel_labels() {
    return {"frames", "input", "files", "clipboard", "chat", "meta", "voice", "auth"};
}

} // namespace

asio::awaitable<Result<std::shared_ptr<PeerSession>>>
new_controller(std::string peer, HostVerify expected_host, std::span<const Json> ice_servers,
               SignalTx signal_tx, FrameSlot frame, Repaint repaint,
               util::ChannelPtr<input::InputEvent> input_rx, std::function<void(std::string)> chat,
               std::function<void(std::vector<std::uint8_t>)> voice, std::function<void(std::string)> meta,
               ControllerOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto pc = co_await build_pc(peer, ice_servers, signal_tx, host_channel_labels());
    if (!pc) {
        input_rx->close();
        co_return std::unexpected(pc.error());
    }
    auto s = PeerSession::make(ex, *pc, std::move(peer), std::move(signal_tx), std::move(expected_host));

    auto input_ready = util::make_channel<InputLink>(ex);
    auto input_sender = std::make_shared<InputSenderSlot>(input_ready);

    auto video = std::make_shared<VideoPath>(ex, std::move(frame), repaint, s->pc, s->closed, s->threads,
                                             std::move(options.rtp_filter));
    s->pc->on_remote_track([video] { video->arrived(); });
    s->pc->on_rtp([video](webrtc::RtpPacket p) { video->packet(std::move(p)); });
    s->pc->on_rtp_lost([video](std::uint16_t seq) { video->lost(seq); });
    s->pc->on_state_change([video, ended = std::move(options.ended)](webrtc::ConnectionState st) {
        log_state(st);
        if (st != webrtc::ConnectionState::Failed && st != webrtc::ConnectionState::Closed) return;
        video->end();
        if (ended) ended();
    });

    // A host that asks for the password again after refusing it is left.
    auto end_session = [ex, w = std::weak_ptr(s->pc)] {
        if (auto pc = w.lock())
            asio::co_spawn(ex, [pc]() -> asio::awaitable<void> { co_await pc->close(); }, asio::detached);
    };
    ControllerChannelDispatch dispatch{
        ex, repaint, input_sender, s->files, s->auth, s->chat, s->voice, s->meta, s->file_consent,
        s->need_password, s->closed, ControllerSinks{std::move(chat), std::move(voice), std::move(meta)},
        std::move(options.meta_json), std::make_shared<FramesWatch>(s->pc, options.rtp_silence_limit),
        s->threads, options.password_source ? std::move(options.password_source) : env_password,
        std::move(options.auth_verdict), std::move(end_session)};
    if (options.on_channel)
        s->pc->on_data_channel(
            [dispatch, seen = std::move(options.on_channel)](std::shared_ptr<webrtc::DataChannel> ch) {
                seen(ch);
                dispatch(std::move(ch));
            });
    else
        s->pc->on_data_channel(std::move(dispatch));

    asio::co_spawn(ex, input_pump(std::move(input_ready), std::move(input_rx)), asio::detached);

    if (auto path = util::env_text("QLM_SEND_FILE"))
        start_send_file_hook(ex, std::move(*path), s->files, s->file_consent, s->closed);

    co_return closing_handle(std::move(s));
}

} // namespace rtc
