// Host session construction: connection, video track, RTCP reaction, channels with their handlers,
// injector thread, signed offer.

#include "rtc/host/host.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/clipboard.hpp"
#include "media/codec.hpp"
#include "media/codec_encoder.hpp"
#include "rtc/auth.hpp"
#include "rtc/clipboard_sync.hpp"
#include "rtc/messages.hpp"
#include "util/stop.hpp"
#include "webrtc/peer_connection.hpp"

namespace rtc {

namespace asio = boost::asio;

namespace {

// The channel's close event does not always reach the host while bulk data flows, so the session's
// end also removes a file left incomplete. Ends early once the receiver itself is gone.
asio::awaitable<void> abort_partial_file_on_close(std::weak_ptr<FileReceiver> receiver, Flag closed) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!closed->load()) {
        tick.expires_after(std::chrono::milliseconds(250));
        co_await tick.async_wait(asio::use_awaitable);
        if (receiver.expired()) co_return;
    }
    if (auto r = receiver.lock()) abort_file_receive(*r);
}

// The encoder's sleeps, cut short by the session's stop so the thread sees `closed` at once.
class StoppableClock final : public codec::EncoderClock {
public:
    explicit StoppableClock(std::stop_token token) : token_(std::move(token)) {}
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::steady_clock::duration d) override { util::sleep_unless_stopped(token_, d); }

private:
    std::stop_token token_;
};

// The encoder thread, owned by the session; its channel closes when it stops, which ends the pump
// once drained.
decltype(HostHooks::start_encoder) owned_encoder(std::shared_ptr<SessionThreads> threads) {
    return
        [threads](util::ChannelPtr<CapturedUnit> tx, Flag closed, Flag authenticated, QualityProfile profile,
                  std::shared_ptr<std::atomic<std::uint32_t>> target, Flag keyframe) {
            codec::EncoderParams params{codec::codec_from_env(),  tx,      std::move(closed),
                                        std::move(authenticated), profile, std::move(target),
                                        std::move(keyframe)};
            auto started =
                threads->start(ENCODER_THREAD_NAME, [params = std::move(params)](std::stop_token token) {
                    // A stop always ends the capture, even one that does not come from `close`.
                    std::stop_callback end(token, [closed = params.closed] { closed->store(true); });
                    StoppableClock clock(token);
                    auto screen = codec::system_screen();
                    codec::run_encoder(params, *screen, clock, codec::openh264_factory());
                    params.tx->close();
                });
            if (!started) {
                rtc_log()->warn("encoder not started: {}", started.error().chain());
                tx->close();
            }
        };
}

} // namespace

HostState initial_host_state(const QualityProfile& profile, const std::optional<std::string>& password) {
    HostState st;
    st.target_bitrate =
        std::make_shared<std::atomic<std::uint32_t>>(std::min(profile.bitrate, START_TARGET_CAP));
    st.keyframe_request = std::make_shared<std::atomic<bool>>(false);
    st.authenticated = std::make_shared<std::atomic<bool>>(!password || password->empty());
    st.first_input = std::make_shared<std::atomic<bool>>(true);
    st.sample_duration = std::chrono::milliseconds(std::max<std::uint64_t>(profile.frame_interval_ms, 1));
    return st;
}

asio::awaitable<Result<HostSession>> new_host_session(std::string peer, std::optional<std::string> password,
                                                      QualityProfile profile, std::vector<Json> ice_servers,
                                                      SignalTx signal_tx, HostSinks sinks,
                                                      HostPermissions perms, HostHooks hooks) {
    auto ex = co_await asio::this_coro::executor;
    // The host opens every channel itself; the controller opens none.
    auto pc = co_await build_pc(peer, ice_servers, signal_tx, std::vector<std::string>{});
    if (!pc) co_return std::unexpected(pc.error());

    auto session = PeerSession::make(ex, *pc, peer, signal_tx, std::nullopt);
    HostState state = initial_host_state(profile, password);
    const bool has_password = !state.authenticated->load();
    // Whatever fails from here on must not leave the connection, and the tasks and threads that
    // watch it, behind.
    auto fail = [&](util::Error e) -> asio::awaitable<Result<HostSession>> {
        co_await session->close();
        co_return std::unexpected(std::move(e));
    };
    auto add_channel = [&](const std::string& label, const webrtc::DataChannelOptions& opts = {}) {
        auto ch = session->pc->create_data_channel(label, opts);
        if (ch) state.labels.push_back(label);
        return ch;
    };

    auto track = session->pc->add_h264_track();
    if (!track) co_return co_await fail(track.error());

    session->pc->on_state_change(HostStateHandler{session->closed, hooks.wallpaper, sinks.ended});
    session->pc->on_rtcp(RtcpFeedback{session->closed, state.target_bitrate, state.keyframe_request,
                                      MIN_TARGET_BITRATE, profile.bitrate});

    // 1. frames: its opening is the controller's go for the picture.
    auto frames = add_channel("frames");
    if (!frames) co_return co_await fail(frames.error());
    {
        auto start = hooks.start_encoder ? hooks.start_encoder : owned_encoder(session->threads);
        auto started = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<webrtc::H264Track> held = *track;
        (*frames)->on_open([ex, start, started, held,
                            weak_pc = std::weak_ptr<webrtc::PeerConnection>(session->pc),
                            silence = hooks.rtcp_silence_limit, closed = session->closed,
                            auth = state.authenticated, profile, target = state.target_bitrate,
                            key = state.keyframe_request, dur = state.sample_duration] {
            if (started->exchange(true)) return;
            rtc_log()->info("frames channel open");
            auto units = util::make_channel<CapturedUnit>(ex);
            start(units, closed, auth, profile, target, key);
            // The stack never notices a vanished controller; once video flows, its receiver reports
            // are the sign of life.
            SampleWriter write = [held, weak_pc, silence,
                                  watching = false](std::span<const std::uint8_t> au,
                                                    std::chrono::steady_clock::time_point captured,
                                                    std::chrono::nanoseconds d) mutable {
                auto r = held->write(au, captured, d);
                if (r && !std::exchange(watching, true))
                    if (auto pc = weak_pc.lock()) pc->watch(webrtc::PeerConnection::Watch::Rtcp, silence);
                return r;
            };
            VideoOut out{std::move(write), [held] { return held->waiting(); }};
            asio::co_spawn(ex, video_pump(dur, units, std::move(out), closed, key), asio::detached);
        });
    }

    // 2. input, played back on the injector thread.
    auto injector = spawn_injector(*session->threads, hooks.inject, hooks.injector_end);
    if (!injector) co_return co_await fail(injector.error());
    auto in = add_channel("input", {.ordered = false, .max_retransmits = 10});
    if (!in) co_return co_await fail(in.error());
    (*in)->on_message([h = HostInputHandler{*injector, state.first_input, state.authenticated, perms.pointer,
                                            perms.keyboard}](webrtc::Message m) { h(m.data); });

    // 3. files: always there; its messages count only with the permission.
    auto files = add_channel("files");
    if (!files) co_return co_await fail(files.error());
    session->files->set(*files);
    {
        FileReceiver rx;
        rx.permission = perms.files;
        rx.authenticated = state.authenticated;
        rx.consent = session->file_consent;
        if (sinks.file_progress) rx.progress = sinks.file_progress;
        rx.offer = sinks.file_offer;
        auto receiver = install_file_receiver(*files, std::move(rx));
        asio::co_spawn(ex, abort_partial_file_on_close(receiver, session->closed), asio::detached);
    }

    // 4. clipboard, only when permitted.
    if (perms.clipboard) {
        auto clip = add_channel("clipboard");
        if (!clip) co_return co_await fail(clip.error());
        auto sync = clipboard::attach_clipboard(ex, *clip, session->closed, state.authenticated);
        auto poll = session->threads->start(CLIPBOARD_THREAD_NAME, [sync](std::stop_token token) {
            clipboard::run_clipboard_poll(sync, std::move(token));
        });
        if (!poll) {
            rtc_log()->warn("clipboard sync not started: {}", poll.error().chain());
            sync->finish();
        }
    }

    // 5. chat
    auto chat = add_channel("chat");
    if (!chat) co_return co_await fail(chat.error());
    session->chat->set(*chat);
    session->chat_gate = state.authenticated;
    (*chat)->on_message(
        [h = HostChatHandler{state.authenticated, sinks.chat}](webrtc::Message m) { h(m.data); });

    // 6. meta: open in both directions before admission, for the device description.
    auto meta = add_channel("meta");
    if (!meta) co_return co_await fail(meta.error());
    session->meta->set(*meta);
    {
        std::weak_ptr<webrtc::DataChannel> weak = *meta;
        (*meta)->on_open([weak] {
            if (auto ch = weak.lock()) (void)ch->send_binary(local_meta_json());
        });
        (*meta)->on_message(
            [h = HostMetaHandler{state.authenticated, sinks.meta}](webrtc::Message m) { h(m.data); });
    }

    // 7. voice: a late voice frame is worth less than the next one.
    auto voice = add_channel("voice", {.ordered = false, .max_retransmits = 0});
    if (!voice) co_return co_await fail(voice.error());
    session->voice->set(*voice);
    session->voice_gate = state.authenticated;
    (*voice)->on_message(
        [h = HostVoiceHandler{state.authenticated, sinks.voice}](webrtc::Message m) { h(m.data); });

    // 8. auth, only with a password; the password lives in its handler alone.
    if (auto r =
            add_host_auth_channel(session->pc, ex, std::move(password), state.authenticated, session->closed);
        !r)
        co_return co_await fail(r.error());
    if (has_password) state.labels.push_back("auth");

    if (auto r = co_await session->send_offer(hooks.device_key ? &*hooks.device_key : nullptr); !r)
        co_return co_await fail(r.error());
    co_return HostSession{closing_handle(std::move(session)), std::move(state)};
}

asio::awaitable<Result<std::shared_ptr<PeerSession>>>
new_host(std::string peer, std::optional<std::string> password, QualityProfile profile,
         std::vector<Json> ice_servers, SignalTx signal_tx, HostSinks sinks, HostPermissions perms) {
    auto r = co_await new_host_session(std::move(peer), std::move(password), profile, std::move(ice_servers),
                                       std::move(signal_tx), std::move(sinks), perms);
    if (!r) co_return std::unexpected(r.error());
    co_return r->session;
}

} // namespace rtc
