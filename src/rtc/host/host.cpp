// Host session construction: connection, video track, RTCP reaction, channels with their handlers,
// injector thread, signed offer.

#include "rtc/host/host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop/clipboard.hpp"
#include "media/codec.hpp"
#include "rtc/auth.hpp"
#include "rtc/host/log.hpp"
#include "rtc/messages.hpp"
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

// The encoder thread; its channel closes when it stops, which ends the pump once drained.
void start_encoder_thread(util::ChannelPtr<EncodedFrame> tx, Flag closed, Flag authenticated,
                          QualityProfile profile, std::shared_ptr<std::atomic<std::uint32_t>> target,
                          Flag keyframe) {
    codec::spawn_encoder(codec::codec_from_env(), std::move(tx), std::move(closed), std::move(authenticated),
                         profile, std::move(target), std::move(keyframe));
}

struct Build {
    asio::any_io_executor ex;
    std::shared_ptr<PeerSession> s;
    HostState st;

    Result<std::shared_ptr<webrtc::DataChannel>> channel(const std::string& label,
                                                         const webrtc::DataChannelOptions& opts = {}) {
        auto ch = s->pc->create_data_channel(label, opts);
        if (ch) st.labels.push_back(label);
        return ch;
    }
};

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
    auto pc = co_await build_pc(peer, ice_servers, signal_tx);
    if (!pc) co_return std::unexpected(pc.error());

    Build b{ex, PeerSession::make(ex, *pc, peer, signal_tx, std::nullopt), {}};
    auto& s = b.s;
    auto& st = b.st;
    // Whatever fails from here on must not leave the connection, and the tasks that watch it, behind.
    auto fail = [&](util::Error e) -> asio::awaitable<Result<HostSession>> {
        s->closed->store(true);
        co_await s->pc->close();
        co_return std::unexpected(std::move(e));
    };

    auto track = s->pc->add_h264_track();
    if (!track) co_return co_await fail(track.error());

    st = initial_host_state(profile, password);
    const bool has_password = !st.authenticated->load();

    s->pc->on_state_change(HostStateHandler{s->closed, hooks.wallpaper});
    s->pc->on_rtcp(
        RtcpFeedback{s->closed, st.target_bitrate, st.keyframe_request, MIN_TARGET_BITRATE, profile.bitrate});

    // 1. frames: its opening is the controller's go for the picture.
    auto frames = b.channel("frames");
    if (!frames) co_return co_await fail(frames.error());
    {
        decltype(hooks.start_encoder) start = hooks.start_encoder;
        if (!start) start = start_encoder_thread;
        auto started = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<webrtc::H264Track> held = *track;
        (*frames)->on_open([ex, start, started, held, weak_pc = std::weak_ptr<webrtc::PeerConnection>(s->pc),
                            silence = hooks.rtcp_silence_limit, closed = s->closed, auth = st.authenticated,
                            profile, target = st.target_bitrate, key = st.keyframe_request,
                            dur = st.sample_duration] {
            if (started->exchange(true)) return;
            host_log()->info("frames channel open");
            auto units = util::make_channel<EncodedFrame>(ex);
            start(units, closed, auth, profile, target, key);
            // The stack never notices a vanished controller; once video flows, its receiver reports
            // are the sign of life.
            SampleWriter write = [held, weak_pc, silence, watching = false](
                                     std::span<const std::uint8_t> au, std::chrono::nanoseconds d) mutable {
                auto r = held->write(au, d);
                if (r && !std::exchange(watching, true))
                    if (auto pc = weak_pc.lock()) pc->watch(webrtc::PeerConnection::Watch::Rtcp, silence);
                return r;
            };
            asio::co_spawn(ex, video_pump(dur, units, std::move(write), closed), asio::detached);
        });
    }

    // 2. input, played back on the injector thread.
    auto injector = spawn_injector(hooks.inject, hooks.injector_end);
    if (!injector) co_return co_await fail(injector.error());
    auto in = b.channel("input", {.ordered = false, .max_retransmits = 10});
    if (!in) co_return co_await fail(in.error());
    (*in)->on_message([h = HostInputHandler{*injector, st.first_input, st.authenticated, perms.pointer,
                                            perms.keyboard}](webrtc::Message m) { h(m.data); });

    // 3. files: always there; its messages count only with the permission.
    auto files = b.channel("files");
    if (!files) co_return co_await fail(files.error());
    s->files->set(*files);
    {
        FileReceiver rx;
        rx.permission = perms.files;
        rx.authenticated = st.authenticated;
        rx.consent = s->file_consent;
        if (sinks.file_progress) rx.progress = sinks.file_progress;
        rx.offer = sinks.file_offer;
        auto receiver = install_file_receiver(*files, std::move(rx));
        asio::co_spawn(ex, abort_partial_file_on_close(receiver, s->closed), asio::detached);
    }

    // 4. clipboard, only when permitted.
    if (perms.clipboard) {
        auto clip = b.channel("clipboard");
        if (!clip) co_return co_await fail(clip.error());
        clipboard::spawn_clipboard(ex, *clip, s->closed, st.authenticated);
    }

    // 5. chat
    auto chat = b.channel("chat");
    if (!chat) co_return co_await fail(chat.error());
    s->chat->set(*chat);
    s->chat_gate = st.authenticated;
    (*chat)->on_message(
        [h = HostChatHandler{st.authenticated, sinks.chat}](webrtc::Message m) { h(m.data); });

    // 6. meta: open in both directions before admission, for the device description.
    auto meta = b.channel("meta");
    if (!meta) co_return co_await fail(meta.error());
    s->meta->set(*meta);
    {
        std::weak_ptr<webrtc::DataChannel> weak = *meta;
        (*meta)->on_open([weak] {
            if (auto ch = weak.lock()) (void)ch->send_binary(local_meta_json());
        });
        (*meta)->on_message(
            [h = HostMetaHandler{st.authenticated, sinks.meta}](webrtc::Message m) { h(m.data); });
    }

    // 7. voice: a late voice frame is worth less than the next one.
    auto voice = b.channel("voice", {.ordered = false, .max_retransmits = 0});
    if (!voice) co_return co_await fail(voice.error());
    s->voice->set(*voice);
    s->voice_gate = st.authenticated;
    (*voice)->on_message(
        [h = HostVoiceHandler{st.authenticated, sinks.voice}](webrtc::Message m) { h(m.data); });

    // 8. auth, only with a password; the password lives in its handler alone.
    if (has_password) {
        auto auth = b.channel("auth");
        if (!auth) co_return co_await fail(auth.error());
        install_host_auth(*auth, s->pc, ex, std::move(*password), st.authenticated, s->closed);
    }

    if (auto r = co_await s->send_offer(); !r) co_return co_await fail(r.error());
    co_return HostSession{s, std::move(st)};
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
