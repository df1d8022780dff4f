#pragma once
// A session as the GUI backend drives it, host or controller role alike, and the builders the backend
// calls on `accepted`. The real ones wrap rtc::PeerSession; tests hand in recording ones.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/state.hpp"
#include "media/capture.hpp"
#include "protocol/signaling.hpp"
#include "rtc/admission.hpp"
#include "rtc/controller/controller.hpp"
#include "rtc/host/host.hpp"
#include "util/error.hpp"

namespace backend {

class Session {
public:
    virtual ~Session() = default;
    virtual boost::asio::awaitable<Result<>> handle_signal(signaling::Json payload) = 0;
    virtual boost::asio::awaitable<void> close() = 0;
    // Whether the session took the line (size, gate and channel); the other senders report nothing.
    virtual bool send_chat(std::string text) = 0;
    virtual void send_meta(std::string text) = 0;
    virtual void send_voice(std::vector<std::uint8_t> bytes) = 0;
    // The voice channel exists and, on a host, its controller is admitted.
    virtual bool voice_ready() const = 0;
    virtual void submit_password(std::string password) = 0;
    virtual void send_files(std::vector<std::string> paths, bool from_clipboard) = 0;
    // The same, telling `report` how the push goes.
    virtual void push_files(std::vector<std::string> paths, bool from_clipboard, rtc::PushSink report) {
        (void)report;
        send_files(std::move(paths), from_clipboard);
    }
    virtual void send_file(std::string path) = 0;
    virtual void respond_file_consent(bool accept) = 0;
    // The controller's password-request flag (a fresh false one on a host).
    virtual SharedFlag need_password() const = 0;
    // Host: the controller passed the password check (or none was asked). Controller: always true.
    virtual bool authenticated() const = 0;
    // Host: the controller has proved itself (certificate matched, password given where asked); only
    // then may the session take the place of a live one.
    virtual bool admitted() const { return authenticated(); }
    // The session ended by itself (refused, failed, closed by its peer).
    virtual bool ended() const { return false; }
    // Host: its handshake is done (the peer's certificate matched), password or not.
    virtual bool connected() const { return true; }
    // Host: where its handshake has got to, so a newcomer proving itself keeps its place.
    virtual rtc::HandshakeProgress progress() const {
        return connected() ? rtc::HandshakeProgress::Connected : rtc::HandshakeProgress::Unreached;
    }
    // Host: where and when ICE paired with its peer.
    virtual std::optional<rtc::PeerPair> pair() const { return std::nullopt; }
};

struct HostBuild {
    std::string session;
    std::optional<std::string> password;
    QualityProfile profile;
    std::vector<signaling::Json> ice_servers;
    util::ChannelPtr<signaling::ClientMsg> signal_tx;
    rtc::HostSinks sinks;
    rtc::HostPermissions perms;
    std::optional<crypto::DeviceKey> device_key{}; // signs the offer; empty: the process's device key
};

struct ControllerBuild {
    std::string session;
    rtc::HostVerify verify;
    std::vector<signaling::Json> ice_servers;
    util::ChannelPtr<signaling::ClientMsg> signal_tx;
    FrameSlot frame;
    Repaint repaint;
    util::ChannelPtr<input::InputEvent> input;
    rtc::ControllerSinks sinks;
    std::string password; // answers the host's demand; empty: the user is asked
    std::function<void(rtc::AuthVerdict)> auth_verdict;
    std::function<void()> ended; // the connection failed or closed
};

// The real sessions.
boost::asio::awaitable<Result<SessionPtr>> build_host(HostBuild b);
boost::asio::awaitable<Result<SessionPtr>> build_controller(ControllerBuild b);

// Wraps a built peer session; `authenticated` is the host's admission flag (null on a controller).
SessionPtr wrap(std::shared_ptr<rtc::PeerSession> s, rtc::Flag authenticated);

} // namespace backend
