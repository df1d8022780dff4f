#pragma once
// The voice call with one partner at a time and the system sound, both carried by the "voice" channel
// of the session between the two PCs: this PC's own sound streamed to the controller of its host
// session, and a partner's sound played here.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "backend/link.hpp"

namespace backend {

// The sessions the call and the sound reach a partner through; the other pieces own them.
class Partners {
public:
    virtual ~Partners() = default;
    // The controller entry of `peer` wins, even without a session; otherwise the host session when its
    // controller is `peer`.
    virtual SessionPtr voice_session(std::uint64_t peer) const = 0;
    // `peer` is a controller entry or the controller of the host session.
    virtual bool present(std::uint64_t peer) const = 0;
    virtual std::optional<std::uint64_t> host_peer() const = 0;
};

class Calls {
public:
    Calls(Link& link, const Partners& partners, BytesTx mic, BytesTx loopback);
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;

    const CallState& state() const { return call_; }

    // The GUI's commands.
    void start(std::uint64_t peer);
    void accept(std::uint64_t peer);
    void decline(std::uint64_t peer);
    void hang_up();
    void remote_audio(bool listen, std::uint64_t peer);

    // What the sources bring: an encoded microphone frame, a packet of this PC's sound, a message
    // from a partner's "voice" channel.
    void on_mic(std::vector<std::uint8_t> frame);
    void on_loopback(std::vector<std::uint8_t> packet);
    void on_control(std::uint64_t from, std::vector<std::uint8_t> bytes);

    // After every event: the call partner must still exist, and this PC's sound goes only to the
    // controller of the live host session.
    void check_partners();
    // The connection has ended: the call is reset without a word to the partner.
    void reset();

private:
    void voice_to(std::uint64_t peer, std::vector<std::uint8_t> bytes);
    void set_call_state(CallState next);
    void start_engine();
    void end_call();

    Link& link_;
    const Partners& partners_;
    BytesTx mic_ch_, loopback_ch_;
    CallState call_;
    // Released in reverse: the playback, the capture, then the engine.
    SoundPtr voice_;
    SoundPtr loopback_;
    std::optional<std::uint64_t> loopback_peer_;
    SoundPtr remote_sound_;
    std::set<std::uint64_t> listening_; // partners this PC asked for their system sound
};

} // namespace backend
