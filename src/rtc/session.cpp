#include "rtc/session.hpp"

#include <pthread.h>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "foundation/crypto.hpp"
#include "rtc/auth.hpp"
#include "rtc/files.hpp"
#include "rtc/messages.hpp"
#include "rtc/signal.hpp"
#include "util/log.hpp"

namespace rtc {

namespace asio = boost::asio;

SessionThreads::~SessionThreads() {
    stop();
    join();
}

Result<> SessionThreads::start(const char* name, std::function<void(std::stop_token)> fn) {
    std::lock_guard lk(mu_);
    try {
        std::jthread t([name, fn = std::move(fn)](std::stop_token token) {
            pthread_setname_np(pthread_self(), name);
            fn(std::move(token));
        });
        if (stopped_) t.request_stop();
        threads_.push_back(std::move(t));
    } catch (const std::system_error& e) {
        return util::fail(std::string("failed to spawn thread: ") + e.what());
    }
    return {};
}

void SessionThreads::stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    for (auto& t : threads_)
        t.request_stop();
}

void SessionThreads::join() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lk(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else if (t.joinable())
            t.join();
    }
}

PeerSession::PeerSession(asio::any_io_executor ex)
    : ex_(ex), chat_fifo_(asio::make_strand(ex)), meta_fifo_(asio::make_strand(ex)),
      voice_fifo_(asio::make_strand(ex)), auth_fifo_(asio::make_strand(ex)) {}

std::shared_ptr<PeerSession> PeerSession::make(asio::any_io_executor ex,
                                               std::shared_ptr<webrtc::PeerConnection> pc, std::string peer,
                                               SignalTx signal_tx, std::optional<HostVerify> expected_host) {
    std::shared_ptr<PeerSession> s(new PeerSession(ex));
    s->pc = std::move(pc);
    s->peer = std::move(peer);
    s->signal_tx = std::move(signal_tx);
    s->closed = std::make_shared<std::atomic<bool>>(false);
    s->expected_host = std::move(expected_host);
    s->files = std::make_shared<ChannelSlot>();
    s->file_consent = std::make_shared<std::atomic<FileConsent>>(FileConsent::Undecided);
    s->file_send_lock = std::make_shared<AsyncMutex>(std::move(ex));
    s->auth = std::make_shared<ChannelSlot>();
    s->need_password = std::make_shared<std::atomic<bool>>(false);
    s->chat = std::make_shared<ChannelSlot>();
    s->voice = std::make_shared<ChannelSlot>();
    s->meta = std::make_shared<ChannelSlot>();
    s->threads = std::make_shared<SessionThreads>();
    return s;
}

FileSlots PeerSession::file_slots() const {
    return FileSlots{files, file_consent, closed, file_send_lock};
}

bool PeerSession::send_signal(const util::json::Json& data) {
    return signal_tx->send(signaling::ClientMsg::Signal{peer, data});
}

asio::awaitable<Result<>> PeerSession::handle_signal(util::json::Json payload) {
    auto self = shared_from_this();
    std::optional<std::string> kind;
    if (payload.is_object())
        if (auto it = payload.find("kind"); it != payload.end() && it->is_string())
            kind = it->get<std::string>();

    if (kind == "sdp") {
        auto d = payload.find("desc");
        if (d == payload.end()) co_return util::fail("no desc");
        auto desc = read_desc(*d);
        if (!desc) co_return std::unexpected(desc.error());
        bool offer = desc->type == webrtc::SdpType::Offer;
        if (offer && expected_host) {
            if (auto v = verify_host(*expected_host, desc->sdp, payload); !v) {
                rtc_log()->warn("host verification failed: {}", v.error().message());
                co_await pc->close();
                co_return std::unexpected(v.error());
            }
        }
        // A description the two sides could not have negotiated ends the session before the stack,
        // which trusts its structure, sees it.
        if (auto c = pc->check_remote_description(*desc); !c) {
            rtc_log()->warn("session {} refused: the peer's {} does not fit: {}", peer,
                            webrtc::to_string(desc->type), c.error().message());
            co_await pc->close();
            co_return std::unexpected(c.error());
        }
        // An answer that names no certificate can never pass the certificate check: its controller is
        // refused now, not left waiting until its handshake's bound.
        if (!offer && desc->type != webrtc::SdpType::Rollback && !crypto::sdp_fingerprint(desc->sdp)) {
            rtc_log()->warn("session {} refused: the peer's {} carries no DTLS fingerprint", peer,
                            webrtc::to_string(desc->type));
            co_await pc->close();
            co_return util::fail("no DTLS fingerprint in answer");
        }
        if (auto r = co_await pc->set_remote_description(*desc); !r) co_return r;
        if (!offer) co_return Result<>{};
        auto answer = co_await pc->create_answer();
        if (!answer) co_return std::unexpected(answer.error());
        if (auto r = co_await pc->set_local_description(*answer); !r) co_return r;
        if (!send_signal(to_json(AnswerSignal{std::move(*answer)})))
            co_return std::unexpected(signal_send_error());
        co_return Result<>{};
    }
    if (kind == "candidate") {
        auto c = payload.find("candidate");
        if (c == payload.end()) co_return util::fail("no candidate");
        auto cand = read_candidate(*c);
        if (!cand) co_return std::unexpected(cand.error());
        co_return pc->add_remote_candidate(static_cast<unsigned>(cand->sdp_mline_index.value_or(0)),
                                           cand->candidate);
    }
    rtc_log()->warn("unknown signal kind: {}", kind_debug(payload));
    co_return Result<>{};
}

asio::awaitable<void> PeerSession::close() {
    auto self = shared_from_this();
    closed->store(true);
    threads->stop();
    co_await pc->close();
    // Each thread was woken by its stop token and is past its last wait.
    threads->join();
}

namespace {

struct ClosingHandle {
    explicit ClosingHandle(std::shared_ptr<PeerSession> s) : session(std::move(s)) {}
    ClosingHandle(const ClosingHandle&) = delete;
    ClosingHandle& operator=(const ClosingHandle&) = delete;
    ~ClosingHandle() {
        // The stop is immediate; the connection's close and the joins wait on the run time, so the
        // owner's last release never blocks, whatever thread it happens on.
        session->closed->store(true);
        session->threads->stop();
        asio::co_spawn(
            session->executor(), [s = session]() -> asio::awaitable<void> { co_await s->close(); },
            asio::detached);
    }
    std::shared_ptr<PeerSession> session;
};

} // namespace

std::shared_ptr<PeerSession> closing_handle(std::shared_ptr<PeerSession> session) {
    auto handle = std::make_shared<ClosingHandle>(std::move(session));
    return std::shared_ptr<PeerSession>(handle, handle->session.get());
}

asio::awaitable<Result<>> PeerSession::send_offer(const crypto::DeviceKey* given) {
    auto self = shared_from_this();
    auto offer = co_await pc->create_offer();
    if (!offer) co_return std::unexpected(offer.error());
    if (auto r = co_await pc->set_local_description(*offer); !r) co_return r;
    auto key = given ? Result<crypto::DeviceKey>(*given) : crypto::DeviceKey::load_or_create();
    if (!key) co_return std::unexpected(key.error());
    auto line = crypto::sdp_fingerprint(offer->sdp);
    std::string sig = line ? key->sign_b64(*line) : std::string();
    OfferSignal s{std::move(*offer), key->pubkey_b64(), std::move(sig)};
    if (!send_signal(to_json(s))) co_return std::unexpected(signal_send_error());
    co_return Result<>{};
}

bool PeerSession::send_chat(std::string line) const {
    return rtc::send_chat(chat_fifo_, chat, chat_gate, std::move(line));
}

void PeerSession::send_meta(std::string bytes) const {
    rtc::send_meta(meta_fifo_, meta, std::move(bytes));
}

void PeerSession::send_voice(std::vector<std::uint8_t> bytes) const {
    rtc::send_voice(voice_fifo_, voice, voice_gate, std::move(bytes));
}

bool PeerSession::voice_ready() const {
    return rtc::voice_ready(*voice, voice_gate);
}

void PeerSession::submit_password(std::string password) const {
    rtc::submit_password(auth_fifo_, auth, *need_password, std::move(password));
}

void PeerSession::send_files(std::vector<std::string> paths, bool clip, PushSink report) const {
    rtc::send_files(file_slots(), ex_, std::move(paths), clip, std::move(report));
}

void PeerSession::send_file(std::string path) const {
    rtc::send_file(file_slots(), ex_, std::move(path));
}

void PeerSession::respond_file_consent(bool accept) const {
    rtc::respond_file_consent(file_slots(), accept);
}

} // namespace rtc
