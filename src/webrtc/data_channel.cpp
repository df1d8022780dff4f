#include "webrtc/data_channel.hpp"

#include <boost/asio/post.hpp>

#include "webrtc/impl/channel.hpp"
#include "webrtc/impl/glue.hpp"

namespace asio = boost::asio;

namespace webrtc {

using detail::GRef;
using Impl = DataChannel::Impl;

// --- gate ---------------------------------------------------------------------------------------

void Gate::add(const std::shared_ptr<DataChannel::Impl>& ch) {
    std::lock_guard lk(mu);
    channels.push_back(ch);
}

void Gate::open() {
    std::vector<std::weak_ptr<DataChannel::Impl>> list;
    {
        std::lock_guard lk(mu);
        if (state != State::Pending) return;
        state = State::Open;
        list = channels;
    }
    for (auto& w : list)
        if (auto ch = w.lock()) ch->release_pending(true);
}

void Gate::refuse() {
    std::vector<std::weak_ptr<DataChannel::Impl>> list;
    {
        std::lock_guard lk(mu);
        if (state == State::Refused) return;
        state = State::Refused;
        list = channels;
    }
    for (auto& w : list)
        if (auto ch = w.lock()) ch->release_pending(false);
}

// --- stack signals (stack thread) ---------------------------------------------------------------

namespace {

void sig_open(GstWebRTCDataChannel*, gpointer ud) {
    if (auto self = detail::lock<Impl>(ud)) self->deliver({Impl::Kind::Open, {}});
}

void sig_close(GstWebRTCDataChannel*, gpointer ud) {
    if (auto self = detail::lock<Impl>(ud)) self->deliver({Impl::Kind::Close, {}});
}

void sig_error(GstWebRTCDataChannel*, GError* err, gpointer ud) {
    if (auto self = detail::lock<Impl>(ud))
        detail::log()->debug("data channel {} error: {}", self->label, err ? err->message : "unknown");
}

void sig_string(GstWebRTCDataChannel*, gchar* str, gpointer ud) {
    if (auto self = detail::lock<Impl>(ud)) self->deliver({Impl::Kind::Message, {false, str ? str : ""}});
}

void sig_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer ud) {
    auto self = detail::lock<Impl>(ud);
    if (!self) return;
    Message m{true, {}};
    if (bytes) {
        gsize n = 0;
        auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
        if (p) m.data.assign(p, n);
    }
    self->deliver({Impl::Kind::Message, std::move(m)});
}

void sig_low(GstWebRTCDataChannel*, gpointer ud) {
    if (auto self = detail::lock<Impl>(ud)) self->deliver({Impl::Kind::BufferedLow, {}});
}

} // namespace

Impl::Impl(asio::any_io_executor ex, GRef<GstWebRTCDataChannel> c, std::shared_ptr<Gate> g)
    : strand(asio::make_strand(std::move(ex))), ch(std::move(c)), gate(std::move(g)) {
    gchar* l = nullptr;
    gboolean ordered = TRUE;
    gint max_rtx = -1;
    g_object_get(ch.get(), "label", &l, "ordered", &ordered, "max-retransmits", &max_rtx, nullptr);
    label = detail::take_string(l);
    options.ordered = ordered;
    if (max_rtx >= 0) options.max_retransmits = max_rtx;
}

Impl::~Impl() {
    for (auto id : signal_ids) g_signal_handler_disconnect(ch.get(), id);
}

void Impl::attach() {
    std::weak_ptr<Impl> w = shared_from_this();
    auto* inst = ch.get();
    signal_ids.push_back(detail::connect_weak(inst, "on-open", G_CALLBACK(sig_open), w));
    signal_ids.push_back(detail::connect_weak(inst, "on-close", G_CALLBACK(sig_close), w));
    signal_ids.push_back(detail::connect_weak(inst, "on-error", G_CALLBACK(sig_error), w));
    signal_ids.push_back(detail::connect_weak(inst, "on-message-string", G_CALLBACK(sig_string), w));
    signal_ids.push_back(detail::connect_weak(inst, "on-message-data", G_CALLBACK(sig_data), w));
    signal_ids.push_back(detail::connect_weak(inst, "on-buffered-amount-low", G_CALLBACK(sig_low), w));
}

bool Impl::stack_open() const {
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch.get(), "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

void Impl::deliver(Event ev) {
    // A channel announced by the peer is open already and is still sent "on-open": hand on one.
    if (ev.kind == Kind::Open && open_seen.exchange(true)) return;
    if (ev.kind == Kind::Close) {
        if (close_seen.exchange(true)) return;
        if (closed_hook) closed_hook(closed_locally.load());
    }
    // The gate's state is read under the channel's lock, which its release also takes: an event
    // can neither slip past waiting ones nor wait behind a release that has already run.
    std::lock_guard lk(mu);
    auto gs = gate->current();
    if (gs == Gate::State::Refused) return;
    // Behind the gate, or behind events that are still waiting to be handed on.
    if (gs == Gate::State::Pending || !pending.empty()) {
        pending.push_back(std::move(ev));
        if (gs == Gate::State::Pending) return;
        // Open meanwhile: the gate's own release may already have passed this channel.
        std::deque<Event> all;
        all.swap(pending);
        for (auto& e : all)
            asio::post(strand, [w = weak_from_this(), e = std::move(e)]() mutable {
                if (auto self = w.lock()) self->run(std::move(e));
            });
        return;
    }
    asio::post(strand, [w = weak_from_this(), ev = std::move(ev)]() mutable {
        if (auto self = w.lock()) self->run(std::move(ev));
    });
}

void Impl::release_pending(bool admit) {
    std::lock_guard lk(mu);
    std::deque<Event> all;
    all.swap(pending);
    if (!admit) return;
    for (auto& e : all)
        asio::post(strand, [w = weak_from_this(), e = std::move(e)]() mutable {
            if (auto self = w.lock()) self->run(std::move(e));
        });
}

namespace {
// Copies the handler under the lock and calls it outside, so a handler may replace itself.
template <class Fn, class... A> void call(std::mutex& mu, const std::function<Fn>& slot, A&&... args) {
    std::function<Fn> fn;
    {
        std::lock_guard lk(mu);
        fn = slot;
    }
    if (fn) fn(std::forward<A>(args)...);
}
} // namespace

void Impl::call_or_keep(const std::function<void()>& slot, bool& unheard) {
    std::function<void()> fn;
    {
        std::lock_guard lk(mu);
        fn = slot;
        unheard = !fn;
    }
    if (fn) fn();
}

void Impl::set_state_handler(std::function<void()>& slot, bool& unheard, std::function<void()> fn) {
    std::lock_guard lk(mu);
    slot = std::move(fn);
    if (!unheard || !slot) return;
    // The event has run already: the new handler hears of it on the strand, as it would have.
    unheard = false;
    asio::post(strand, [w = weak_from_this(), &slot, &unheard] {
        if (auto self = w.lock()) self->call_or_keep(slot, unheard);
    });
}

void Impl::run(Event ev) {
    try {
        switch (ev.kind) {
        case Kind::Open: call_or_keep(on_open, open_unheard); break;
        case Kind::Message: call(mu, on_message, std::move(ev.msg)); break;
        case Kind::Close: call_or_keep(on_close, close_unheard); break;
        case Kind::BufferedLow: call(mu, on_low); break;
        }
    } catch (const std::exception& e) {
        detail::log()->warn("data channel {} handler failed: {}", label, e.what());
    }
}

void Impl::clear_handlers() {
    std::lock_guard lk(mu);
    on_open = nullptr;
    on_message = nullptr;
    on_close = nullptr;
    on_low = nullptr;
    pending.clear();
}

// --- public face --------------------------------------------------------------------------------

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const { return impl_->label; }
const DataChannelOptions& DataChannel::options() const { return impl_->options; }
bool DataChannel::is_open() const { return impl_->stack_open(); }

void DataChannel::on_open(std::function<void()> fn) {
    impl_->set_state_handler(impl_->on_open, impl_->open_unheard, std::move(fn));
}
void DataChannel::on_message(std::function<void(Message)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->on_message = std::move(fn);
}
void DataChannel::on_close(std::function<void()> fn) {
    impl_->set_state_handler(impl_->on_close, impl_->close_unheard, std::move(fn));
}
void DataChannel::on_buffered_amount_low(std::function<void()> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->on_low = std::move(fn);
}

Result<> DataChannel::send_text(std::string_view text) {
    // The stack crashes on a send over a channel that is not open.
    if (!impl_->stack_open()) return util::fail("data channel {} is not open", impl_->label);
    std::string s(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(impl_->ch.get(), s.c_str(), &err)) {
        detail::ErrorPtr e(err);
        return util::fail("send on {} failed: {}", impl_->label, e ? e->message : "unknown error");
    }
    return {};
}

Result<> DataChannel::send_binary(std::span<const std::uint8_t> bytes) {
    if (!impl_->stack_open()) return util::fail("data channel {} is not open", impl_->label);
    detail::BytesPtr b(g_bytes_new(bytes.data(), bytes.size()));
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_data_full(impl_->ch.get(), b.get(), &err)) {
        detail::ErrorPtr e(err);
        return util::fail("send on {} failed: {}", impl_->label, e ? e->message : "unknown error");
    }
    return {};
}

Result<> DataChannel::send_binary(std::string_view bytes) {
    return send_binary(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::uint64_t DataChannel::buffered_amount() const {
    guint64 n = 0;
    g_object_get(impl_->ch.get(), "buffered-amount", &n, nullptr);
    return n;
}

void DataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
    g_object_set(impl_->ch.get(), "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void DataChannel::close() {
    impl_->closed_locally = true;
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(impl_->ch.get(), "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED || st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) return;
    gst_webrtc_data_channel_close(impl_->ch.get());
}

} // namespace webrtc
