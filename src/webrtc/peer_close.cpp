// The end of a connection: the channels close first, the only end the peer sees, then the pipeline
// stops off the stack's threads.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime.hpp"
#include "webrtc/impl/peer.hpp"

namespace webrtc {

using detail::GRef;

namespace {

// Runs fn on a thread of its own (state changes may block for a while) and resumes afterwards.
template <class Fn> auto run_on_thread(Fn fn) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [](auto handler, Fn fn) {
            auto job = [fn = std::optional<Fn>(std::move(fn)), h = std::move(handler)]() mutable {
                (*fn)();
                // What it holds goes first: a last reference released after the resumption would
                // finalise stack objects here while their owner tears them down elsewhere.
                fn.reset();
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, std::move(h));
            };
            util::spawn_outside("a peer connection's state change", std::move(job));
        },
        asio::use_awaitable, std::move(fn));
}

GstPadProbeReturn drop_packet(GstPad*, GstPadProbeInfo*, gpointer) {
    return GST_PAD_PROBE_DROP;
}

// Calls fn on each sink pad of every element of the pipeline made by `factory`.
void for_each_sink_pad(GstElement* pipe, const char* factory, GstElementForeachPadFunc fn) {
    GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipe), factory);
    if (!it) return;
    const auto each = [](const GValue* element, gpointer f) {
        gst_element_foreach_sink_pad(GST_ELEMENT(g_value_get_object(element)),
                                     *static_cast<GstElementForeachPadFunc*>(f), nullptr);
    };
    // An element may be taken twice after a resync: both uses below bear that.
    while (gst_iterator_foreach(it, each, &fn) == GST_ITERATOR_RESYNC)
        gst_iterator_resync(it);
    gst_iterator_free(it);
}

// The pipelines of connections that still exist. A connection held by one of the stack's threads,
// inside its own work (a session half built when the program ends), outlives the run time; its
// pipeline is stopped before the process goes down under that thread.
struct LivePipelines {
    std::mutex mu;
    std::vector<GstElement*> pipes;
};

LivePipelines& live_pipelines() {
    static LivePipelines* l = new LivePipelines; // used until the very end of the process
    return *l;
}

} // namespace

void track_pipeline(GstElement* pipe) {
    auto& l = live_pipelines();
    std::lock_guard lk(l.mu);
    l.pipes.push_back(pipe);
}

std::size_t stop_stray_pipelines() {
    std::vector<GRef<GstElement>> left;
    {
        auto& l = live_pipelines();
        std::lock_guard lk(l.mu);
        for (GstElement* p : l.pipes)
            left.push_back(GRef<GstElement>::take_ref(p));
    }
    // Stopping waits for the stack's thread to finish what it is on.
    for (const auto& p : left)
        stop_pipeline(p.get());
    return left.size();
}

void stop_pipeline(GstElement* pipe) {
    for_each_sink_pad(pipe, "sctpdec", [](GstElement*, GstPad* sink, gpointer) -> gboolean {
        gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          drop_packet, nullptr, nullptr);
        // A packet already past the probe is handled under the pad's stream lock.
        GST_PAD_STREAM_LOCK(sink);
        GST_PAD_STREAM_UNLOCK(sink);
        return TRUE;
    });
    for_each_sink_pad(pipe, "sctpenc", [](GstElement*, GstPad* sink, gpointer) -> gboolean {
        gst_pad_send_event(sink, gst_event_new_flush_start());
        return TRUE;
    });
    gst_element_set_state(pipe, GST_STATE_NULL);
}

GstObjects::~GstObjects() {
    if (!pipeline) return;
    {
        auto& l = live_pipelines();
        std::lock_guard lk(l.mu);
        std::erase(l.pipes, pipeline.get());
    }
    stop_pipeline(pipeline.get());
}

void release_off_stack(std::unique_ptr<GstObjects> gst) {
    auto* raw = gst.release();
    try {
        util::spawn_outside("a peer connection's teardown", [raw] { delete raw; });
    } catch (const std::system_error&) {
        delete raw; // no thread to be had: better here than never
    }
}

std::vector<PcImpl::ChannelEntry> PcImpl::take_channels(bool clear_handlers) {
    std::lock_guard lk(mu);
    if (clear_handlers) {
        cand_fn = nullptr;
        state_fn = nullptr;
        dc_fn = nullptr;
        rtp_fn = nullptr;
        track_fn = nullptr;
        rtcp_fn = nullptr;
        for (auto& c : channels)
            c.impl->clear_handlers();
        // Handlers that captured a channel or the connection no longer keep them alive.
        return std::exchange(channels, {});
    }
    return channels;
}

namespace {

// True while a channel that opened has not yet seen its close: the peer's answer to ours is under way.
bool closes_pending(const std::vector<PcImpl::ChannelEntry>& list) {
    return std::ranges::any_of(list, [](const auto& c) { return c.impl->open_seen && !c.impl->close_seen; });
}

} // namespace

asio::awaitable<void> PcImpl::close() {
    auto self = shared_from_this();
    if (closing.exchange(true)) co_return;
    rtcp_dog.disarm();
    rtp_dog.disarm();
    auto list = take_channels(false);
    // Closing the channels is the only end the peer sees; give the closes a moment to go out.
    for (auto& c : list)
        c.dc->close();
    constexpr auto step = std::chrono::milliseconds(10);
    for (auto i = cfg.close_answer_wait / step; i > 0 && closes_pending(list); --i) {
        asio::steady_timer t(ex, step);
        co_await t.async_wait(asio::use_awaitable);
    }
    // Held by `gst` for as long as `self` is. No counted reference goes into the awaited call: one
    // copied into its closure was released twice (GCC 12), which finalised the pipeline under its owner.
    GstElement* pipe = gst->pipeline.get();
    co_await run_on_thread([pipe] { stop_pipeline(pipe); });
    // The stack never reports Closed itself.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            asio::post(strand, [this, h = std::move(handler)]() mutable {
                if (tick) tick->cancel();
                if (reported.exchange(ConnectionState::Closed) != ConnectionState::Closed)
                    call(&PcImpl::state_fn, ConnectionState::Closed);
                auto ex2 = asio::get_associated_executor(h);
                asio::post(ex2, std::move(h));
            });
        },
        asio::use_awaitable);
    take_channels(true);
}

void PcImpl::shutdown_detached() {
    if (closing.exchange(true)) return;
    auto list = take_channels(true);
    for (auto& c : list)
        c.dc->close();
    GRef<GstElement> pipe = gst->pipeline;
    try {
        util::spawn_outside("a peer connection's detached close", [pipe, list = std::move(list)]() mutable {
            // Stopping the pipeline releases the channels' encoder pads. A stream reset from the peer,
            // its answer to our closes, that arrives meanwhile flushes a pad being released, and the
            // stack then reads freed memory (a division by zero at exit, on a busy machine). So the
            // pipeline stops once the peer has answered, or after two seconds when it does not.
            for (int i = 0; i < 200 && closes_pending(list); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stop_pipeline(pipe.get());
            list.clear();
            pipe = {};
        });
    } catch (const std::system_error&) {
        stop_pipeline(pipe.get());
    }
}

} // namespace webrtc
