#include "backend/session.hpp"

#include "rtc/admission.hpp"

namespace backend {

namespace asio = boost::asio;

namespace {

class PeerLink final : public Session {
public:
    PeerLink(std::shared_ptr<rtc::PeerSession> s, rtc::Flag authenticated)
        : s_(std::move(s)), authenticated_(std::move(authenticated)) {}

    asio::awaitable<Result<>> handle_signal(signaling::Json payload) override {
        co_return co_await s_->handle_signal(std::move(payload));
    }
    asio::awaitable<void> close() override { co_await s_->close(); }
    bool send_chat(std::string text) override { return s_->send_chat(std::move(text)); }
    void send_meta(std::string text) override { s_->send_meta(std::move(text)); }
    void send_voice(std::vector<std::uint8_t> bytes) override { s_->send_voice(std::move(bytes)); }
    bool voice_ready() const override { return s_->voice_ready(); }
    void submit_password(std::string password) override { s_->submit_password(std::move(password)); }
    void send_files(std::vector<std::string> paths, bool from_clipboard) override {
        s_->send_files(std::move(paths), from_clipboard);
    }
    void push_files(std::vector<std::string> paths, bool from_clipboard, rtc::PushSink report) override {
        s_->send_files(std::move(paths), from_clipboard, std::move(report));
    }
    void send_file(std::string path) override { s_->send_file(std::move(path)); }
    void respond_file_consent(bool accept) override { s_->respond_file_consent(accept); }
    SharedFlag need_password() const override { return s_->need_password; }
    bool authenticated() const override { return !authenticated_ || authenticated_->load(); }
    bool admitted() const override { return rtc::session_admitted(*s_, authenticated_); }
    bool ended() const override { return rtc::session_ended(*s_); }
    bool connected() const override { return rtc::session_connected(*s_); }
    rtc::HandshakeProgress progress() const override { return rtc::handshake_progress(*s_); }
    std::optional<rtc::PeerPair> pair() const override { return rtc::session_pair(*s_); }

private:
    std::shared_ptr<rtc::PeerSession> s_;
    rtc::Flag authenticated_;
};

} // namespace

SessionPtr wrap(std::shared_ptr<rtc::PeerSession> s, rtc::Flag authenticated) {
    return std::make_shared<PeerLink>(std::move(s), std::move(authenticated));
}

asio::awaitable<Result<SessionPtr>> build_host(HostBuild b) {
    rtc::HostHooks hooks;
    hooks.device_key = std::move(b.device_key);
    auto r = co_await rtc::new_host_session(std::move(b.session), std::move(b.password), b.profile,
                                            std::move(b.ice_servers), std::move(b.signal_tx),
                                            std::move(b.sinks), b.perms, std::move(hooks));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return wrap(std::move(r->session), r->state.authenticated);
}

asio::awaitable<Result<SessionPtr>> build_controller(ControllerBuild b) {
    rtc::ControllerOptions options;
    if (!b.password.empty()) options.password_source = [pw = std::move(b.password)] { return pw; };
    options.auth_verdict = std::move(b.auth_verdict);
    options.ended = std::move(b.ended);
    auto r = co_await rtc::new_controller(
        std::move(b.session), std::move(b.verify), b.ice_servers, std::move(b.signal_tx), std::move(b.frame),
        std::move(b.repaint), std::move(b.input), std::move(b.sinks.chat), std::move(b.sinks.voice),
        std::move(b.sinks.meta), std::move(options));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return wrap(std::move(*r), nullptr);
}

} // namespace backend
