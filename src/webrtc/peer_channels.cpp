// The connection's data channels: those this side creates and those the peer opens, which are
// admitted by label and number.

#include <algorithm>
#include <atomic>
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
    self->stop_source_once_unreachable(ch);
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

// The stack gives every channel a source element with a streaming thread of its own, and keeps it
// running until the connection ends, whether the channel has closed or not: a peer that opens and
// closes channels without end would cost a thread each. So a closed channel's source is stopped, but
// only once nothing can reach the channel any more: a message the stack hands to a stopped source
// fails the whole receiving side. The stack hands a closed channel nothing new (a stream of its id
// opened later makes a channel of its own), except through a decoder output made before the close,
// which a peer that reuses the id at once can leave linked to it.
namespace {

struct ChannelSource {
    std::weak_ptr<PcImpl> pc;
    guint id = 0;
    GRef<GstElement> src;
    std::atomic<bool> stopped{false};

    void stop() {
        auto self = pc.lock();
        if (!self || stopped.exchange(true)) return;
        // A state change must not run on the stack's thread, inside its own announcement.
        self->post([src = src](PcImpl& s) { s.stop_channel_source(src); });
    }
};
using SourcePtr = std::shared_ptr<ChannelSource>;

gulong connect_source(gpointer instance, const char* signal, GCallback cb, SourcePtr source) {
    return g_signal_connect_data(
        instance, signal, cb, new SourcePtr(std::move(source)),
        [](gpointer data, GClosure*) { delete static_cast<SourcePtr*>(data); }, GConnectFlags(0));
}

// The stack's one element that `factory` made.
GRef<GstElement> stack_element(GstElement* wb, const char* factory) {
    GRef<GstElement> found;
    GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(wb), factory);
    if (!it) return found;
    GValue item = G_VALUE_INIT;
    GstIteratorResult r;
    while ((r = gst_iterator_next(it, &item)) == GST_ITERATOR_RESYNC)
        gst_iterator_resync(it);
    if (r == GST_ITERATOR_OK) found = GRef<GstElement>::take_ref(GST_ELEMENT(g_value_get_object(&item)));
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

GRef<GstPad> stack_pad(GstElement* wb, const char* factory, const std::string& name) {
    GRef<GstElement> e = stack_element(wb, factory);
    return e ? GRef<GstPad>::adopt(gst_element_get_static_pad(e.get(), name.c_str())) : GRef<GstPad>();
}

void sig_decoder_pad_unlinked(GstPad*, GstPad*, gpointer ud) {
    (*static_cast<SourcePtr*>(ud))->stop();
}

void sig_source_channel_closed(GstWebRTCDataChannel*, gpointer ud) {
    const SourcePtr& source = *static_cast<SourcePtr*>(ud);
    auto self = source->pc.lock();
    if (!self || self->closing) return;
    GRef<GstPad> out = stack_pad(self->gst->wb.get(), "sctpdec", "src_" + std::to_string(source->id));
    if (out) {
        connect_source(out.get(), "unlinked", G_CALLBACK(sig_decoder_pad_unlinked), source);
        if (gst_pad_is_linked(out.get())) return;
    }
    source->stop();
}

void sig_source_channel_open(GstWebRTCDataChannel* ch, gpointer ud) {
    if (auto self = detail::lock<PcImpl>(ud)) self->stop_source_once_unreachable(ch);
}

} // namespace

void PcImpl::stop_source_once_unreachable(GstWebRTCDataChannel* ch) {
    // Once per channel (its opening may be seen twice).
    if (closing || g_object_get_data(G_OBJECT(ch), "qlm-source-watched")) return;
    gint id = -1;
    g_object_get(ch, "id", &id, nullptr);
    if (id < 0) return;
    GRef<GstPad> in = stack_pad(gst->wb.get(), "sctpenc", "sink_" + std::to_string(id));
    GRef<GstPad> peer = in ? GRef<GstPad>::adopt(gst_pad_get_peer(in.get())) : GRef<GstPad>();
    if (!peer) return;
    auto source = std::make_shared<ChannelSource>();
    source->pc = weak_from_this();
    source->id = static_cast<guint>(id);
    source->src = GRef<GstElement>::adopt(gst_pad_get_parent_element(peer.get()));
    if (!source->src) return;
    g_object_set_data(G_OBJECT(ch), "qlm-source-watched", GINT_TO_POINTER(1));
    connect_source(ch, "on-close", G_CALLBACK(sig_source_channel_closed), std::move(source));
}

void PcImpl::stop_channel_source(const GRef<GstElement>& src) {
    // The source is a child of the stack's own with no input: nothing else feeds the encoder.
    if (closing || GST_OBJECT_PARENT(src.get()) != GST_OBJECT(gst->wb.get()) || src->numsinkpads != 0) return;
    // Locked, so that the pipeline's own state changes pass it by.
    gst_element_set_locked_state(src.get(), TRUE);
    gst_element_set_state(src.get(), GST_STATE_NULL);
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
    // Its source is linked once the association is up, before the channel opens; on an association
    // that is up already, the channel may have opened meanwhile.
    detail::connect_weak(ch, "on-open", G_CALLBACK(sig_source_channel_open), impl_->weak_from_this());
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) impl_->stop_source_once_unreachable(ch);
    auto dc = impl_->adopt_channel(ch);
    g_object_unref(ch);
    return dc;
}

} // namespace webrtc
