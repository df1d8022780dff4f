// The peer's DTLS certificate against the fingerprint of its signed description. The stack never
// compares the two, so nothing of the peer's is handed on before this check has passed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "webrtc/fingerprint.hpp"
#include "webrtc/impl/glue.hpp"
#include "webrtc/impl/peer.hpp"

namespace webrtc {

using detail::GRef;

std::optional<std::string> PcImpl::remote_certificate() {
    GRef<GObject> dtls;
    GObject* sctp = nullptr;
    g_object_get(gst->wb.get(), "sctp-transport", &sctp, nullptr);
    if (sctp) {
        GObject* t = nullptr;
        g_object_get(sctp, "transport", &t, nullptr);
        dtls = GRef<GObject>::adopt(t);
        g_object_unref(sctp);
    }
    if (!dtls) {
        GstWebRTCRTPTransceiver* tr = nullptr;
        g_signal_emit_by_name(gst->wb.get(), "get-transceiver", 0, &tr);
        if (tr) {
            GObject* sender = nullptr;
            g_object_get(tr, "sender", &sender, nullptr);
            if (sender) {
                GObject* t = nullptr;
                g_object_get(sender, "transport", &t, nullptr);
                dtls = GRef<GObject>::adopt(t);
                g_object_unref(sender);
            }
            g_object_unref(tr);
        }
    }
    if (!dtls) return std::nullopt;
    gchar* pem = nullptr;
    g_object_get(dtls.get(), "remote-certificate", &pem, nullptr);
    if (!pem) return std::nullopt;
    return detail::take_string(pem);
}

void PcImpl::check_certificate() {
    if (closing || admitted) return;
    // Read off the stack's thread: property reads from its callbacks can stop it.
    auto pem = remote_certificate();
    if (!pem) {
        if (++cert_attempts > 40) return refuse_peer("the peer presented no DTLS certificate");
        auto t = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(25));
        t->async_wait([w = weak_from_this(), t](boost::system::error_code ec) {
            if (auto self = w.lock(); self && !ec) self->check_certificate();
        });
        return;
    }
    std::optional<Fingerprint> expected;
    {
        std::lock_guard lk(mu);
        expected = expected_fp;
    }
    if (!expected) return refuse_peer("the remote description carries no DTLS fingerprint");
    auto actual = certificate_fingerprint(*pem, expected->algorithm);
    if (!actual) return refuse_peer(actual.error().message());
    if (*actual != *expected)
        return refuse_peer("the peer's DTLS certificate does not match its fingerprint");
    {
        std::lock_guard lk(mu);
        admitted_fp = actual.value();
    }
    admitted = true;
    gate->open();
    report(ConnectionState::Connected);
}

void PcImpl::refuse_peer(const std::string& why) {
    detail::log()->warn("closing connection: {}", why);
    gate->refuse();
    report(ConnectionState::Failed);
    asio::co_spawn(ex, close(), asio::detached);
}

} // namespace webrtc
