// The connection's data channels: those this side creates and those the peer opens, which are
// admitted by label and number.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>

#include "webrtc/impl/glue.hpp"
#include "webrtc/impl/peer.hpp"

namespace webrtc {

using detail::GRef;
using detail::StructurePtr;

void sig_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer ud) {
    auto self = detail::lock<PcImpl>(ud);
    if (!self || !ch || self->closing) return;
    gchar* raw_label = nullptr;
    g_object_get(ch, "label", &raw_label, nullptr);
    const std::string label = detail::take_string(raw_label);
    const auto& allowed = self->cfg.peer_channel_labels;
    const bool known = !allowed || std::find(allowed->begin(), allowed->end(), label) != allowed->end();
    if (!known || self->peer_channels.fetch_add(1) >= self->cfg.max_peer_channels) {
        detail::log()->debug("data channel {} of the peer closed: {}", label,
                             known ? "too many channels" : "unknown label");
        // Closed off the stack's thread, which is inside its own announcement now.
        self->post([c = GRef<GstWebRTCDataChannel>::take_ref(ch)](PcImpl&) {
            gst_webrtc_data_channel_close(c.get());
        });
        return;
    }
    self->adopt_channel(ch);
}

std::shared_ptr<DataChannel> PcImpl::adopt_channel(GstWebRTCDataChannel* raw) {
    auto impl = std::make_shared<DataChannel::Impl>(ex, GRef<GstWebRTCDataChannel>::take_ref(raw), gate);
    std::weak_ptr<PcImpl> w = weak_from_this();
    impl->closed_hook = [w](bool local) {
        if (auto self = w.lock()) self->post([local](PcImpl& s) { s.on_channel_closed(local); });
    };
    auto dc = std::make_shared<DataChannel>(impl);
    {
        std::lock_guard lk(mu);
        channels.push_back({dc, impl});
    }
    gate->add(impl);
    // The announcement goes first on the channel's strand, so its handlers are in place before any
    // of its events run.
    asio::post(impl->strand, [w, dc] {
        if (auto self = w.lock()) self->call(&PcImpl::dc_fn, dc);
    });
    impl->attach();
    if (impl->stack_open()) impl->deliver({DataChannel::Impl::Kind::Open, {}});
    return dc;
}

void PcImpl::on_channel_closed(bool local) {
    if (closing) return;
    if (!local) remote_closed_channel = true;
    if (!remote_closed_channel) return;
    // The stack never reports the end of a connection; a peer that closed every channel has left.
    {
        std::lock_guard lk(mu);
        for (auto& c : channels)
            if (!c.impl->close_seen) return;
    }
    detail::log()->debug("the peer closed every data channel");
    report(ConnectionState::Closed);
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label,
                                                                         const DataChannelOptions& opts) {
    if (impl_->closing) return util::fail("peer connection closed");
    StructurePtr o(
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, opts.ordered ? TRUE : FALSE, nullptr));
    if (opts.max_retransmits)
        gst_structure_set(o.get(), "max-retransmits", G_TYPE_INT, *opts.max_retransmits, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(impl_->gst->wb.get(), "create-data-channel", label.c_str(), o.get(), &ch);
    if (!ch) return util::fail("could not create data channel {}", label);
    auto dc = impl_->adopt_channel(ch);
    g_object_unref(ch);
    return dc;
}

} // namespace webrtc
