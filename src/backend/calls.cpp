#include "backend/calls.hpp"

#include "backend/readers.hpp"
#include "media/loopback.hpp"

namespace backend {

Calls::Calls(Link& link, const Partners& partners, BytesTx mic, BytesTx loopback)
    : link_(link), partners_(partners), mic_ch_(std::move(mic)), loopback_ch_(std::move(loopback)) {}

void Calls::voice_to(std::uint64_t peer, std::vector<std::uint8_t> bytes) {
    if (auto s = partners_.voice_session(peer)) s->send_voice(std::move(bytes));
}

void Calls::set_call_state(CallState next) {
    if (next == call_) return;
    call_ = next;
    set_call(link_.ui, next);
    link_.repaint();
}

void Calls::start_engine() {
    voice_.reset();
    if (!link_.svc.audio.voice) return;
    auto [in, out] = audio_device_names(link_.settings);
    voice_ = link_.svc.audio.voice(std::move(in), std::move(out), mic_sink(mic_ch_));
}

void Calls::end_call() {
    voice_.reset();
    set_call_state(CallState{});
}

void Calls::start(std::uint64_t peer) {
    if (call_.phase != CallPhase::Idle) return;
    auto s = partners_.voice_session(peer);
    if (!s || !s->voice_ready()) return;
    s->send_voice({kind::CALL_RING});
    set_call_state(CallState{peer, std::nullopt, CallPhase::Outgoing});
}

void Calls::accept(std::uint64_t peer) {
    if (call_.phase == CallPhase::Ringing && call_.peer == peer) {
        voice_to(peer, {kind::CALL_ACCEPT});
        start_engine();
        set_call_state(CallState{peer, Clock::now(), CallPhase::Active});
    }
}

void Calls::decline(std::uint64_t peer) {
    if ((call_.phase == CallPhase::Outgoing || call_.phase == CallPhase::Ringing) && call_.peer == peer) {
        voice_to(peer, {kind::CALL_DECLINE});
        end_call();
    }
}

void Calls::hang_up() {
    if (call_.peer) voice_to(*call_.peer, {kind::CALL_END});
    end_call();
}

void Calls::remote_audio(bool listen, std::uint64_t peer) {
    voice_to(peer, {listen ? kind::SOUND_START : kind::SOUND_STOP});
    if (listen) {
        listening_.insert(peer);
    } else {
        listening_.erase(peer);
        remote_sound_.reset();
    }
}

void Calls::on_mic(std::vector<std::uint8_t> frame) {
    if (call_.phase == CallPhase::Active && call_.peer) voice_to(*call_.peer, std::move(frame));
}

void Calls::on_loopback(std::vector<std::uint8_t> packet) {
    if (loopback_peer_) voice_to(*loopback_peer_, std::move(packet));
}

void Calls::on_control(std::uint64_t from, std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::span<const std::uint8_t> samples(bytes.data() + 1, bytes.size() - 1);
    switch (bytes[0]) {
    case kind::CALL_RING:
        if (call_.phase == CallPhase::Idle)
            set_call_state(CallState{from, std::nullopt, CallPhase::Ringing});
        else
            voice_to(from, {kind::CALL_DECLINE}); // busy
        break;
    case kind::CALL_ACCEPT:
        if (call_.phase == CallPhase::Outgoing && call_.peer == from) {
            start_engine();
            set_call_state(CallState{from, Clock::now(), CallPhase::Active});
        }
        break;
    case kind::CALL_DECLINE:
    case kind::CALL_END:
        if (call_.peer == from) end_call();
        break;
    case kind::VOICE_FRAME:
        if (call_.phase == CallPhase::Active && call_.peer == from && voice_)
            voice_->feed(audio::decode_pcm(samples));
        break;
    case kind::SOUND_START:
        loopback_peer_ = from;
        if (!loopback_ && link_.svc.audio.loopback)
            loopback_ = link_.svc.audio.loopback(loopback_sink(loopback_ch_));
        break;
    case kind::SOUND_STOP:
        if (loopback_peer_ == from) {
            loopback_.reset();
            loopback_peer_.reset();
        }
        break;
    case kind::SOUND_FRAME:
        // Only what this PC asked for plays: a frame from anyone else, or one still in flight
        // after listening was turned off, starts nothing.
        if (!listening_.contains(from)) break;
        if (!remote_sound_ && link_.svc.audio.playback)
            remote_sound_ = link_.svc.audio.playback(playback_device_name(link_.settings));
        if (remote_sound_) remote_sound_->feed(audio::decode_pcm(samples));
        break;
    default:
        break;
    }
}

void Calls::check_partners() {
    // The call partner must still exist; its session has gone, so nobody is told.
    if (call_.peer && !partners_.present(*call_.peer)) {
        voice_.reset();
        call_ = CallState{};
        set_call(link_.ui, call_);
        link_.repaint();
    }
    // System sound goes only to the controller of the live host session.
    const auto host_peer = partners_.host_peer();
    if (loopback_peer_ && host_peer != loopback_peer_) {
        loopback_.reset();
        loopback_peer_.reset();
    }
    if (!host_peer && loopback_) loopback_.reset();
}

void Calls::reset() {
    voice_.reset();
    call_ = CallState{};
    set_call(link_.ui, call_);
}

namespace {

class RealSound final : public Sound {
public:
    explicit RealSound(audio::VoiceEngine e) : voice_(std::move(e)) {}
    explicit RealSound(audio::Playback p) : playback_(std::move(p)) {}
    explicit RealSound(loopback::LoopbackCapture l) : loopback_(std::move(l)) {}
    void feed(std::span<const std::int16_t> samples) override {
        if (voice_) voice_->feed(samples);
        if (playback_) playback_->feed(samples);
    }

private:
    std::optional<audio::VoiceEngine> voice_;
    std::optional<audio::Playback> playback_;
    std::optional<loopback::LoopbackCapture> loopback_;
};

} // namespace

Audio real_audio() {
    Audio a;
    a.voice = [](std::string in, std::string out, audio::FrameSink mic) -> SoundPtr {
        auto e = audio::VoiceEngine::start(std::move(in), std::move(out), std::move(mic));
        return e ? std::make_unique<RealSound>(std::move(*e)) : nullptr;
    };
    a.playback = [](std::string out) -> SoundPtr {
        auto p = audio::Playback::start(std::move(out));
        return p ? std::make_unique<RealSound>(std::move(*p)) : nullptr;
    };
    a.loopback = [](audio::FrameSink chunks) -> SoundPtr {
        auto l = loopback::LoopbackCapture::start(std::move(chunks));
        return l ? std::make_unique<RealSound>(std::move(*l)) : nullptr;
    };
    return a;
}

} // namespace backend
