// The controller's video path: access-unit assembly behind the reorder buffer,
// keyframe requests and the receive statistics.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rtc/controller/controller.hpp"
#include "util/log.hpp"

namespace rtc {

namespace asio = boost::asio;

std::atomic<std::uint64_t> INPUT_SENT{0};

// ---- access units ---------------------------------------------------------------------------------

VideoRxCore::VideoRxCore(util::ChannelPtr<EncodedFrame> decoder, std::shared_ptr<VideoRxCounters> counters,
                         Flag need_keyframe)
    : decoder_(std::move(decoder)), counters_(std::move(counters)), need_keyframe_(std::move(need_keyframe)) {
}

void VideoRxCore::on_packet(std::uint16_t seq, jitter::SharedBytes payload, bool marker,
                            Clock::time_point now) {
    counters_->pkts.fetch_add(1, std::memory_order_relaxed);
    if (expected_seq_ && *expected_seq_ != seq) counters_->reordered.fetch_add(1, std::memory_order_relaxed);
    expected_seq_ = static_cast<std::uint16_t>(seq + 1);
    reorder_.push(seq, std::move(payload), marker);
    release(reorder_.drain(now));
    watch_gap(now);
}

void VideoRxCore::on_lost(std::uint16_t seq, Clock::time_point now) {
    reorder_.give_up(seq);
    release(reorder_.drain(now));
    watch_gap(now);
}

void VideoRxCore::on_tick(Clock::time_point now) {
    release(reorder_.drain(now));
    watch_gap(now);
}

void VideoRxCore::watch_gap(Clock::time_point now) {
    const auto waited = reorder_.gap_waited(now);
    if (!waited) {
        gap_reported_ = false;
    } else if (!gap_reported_ && *waited >= LOSS_SUSPECTED_AFTER) {
        // Once for a run of gaps: the keyframe asked for repairs them all.
        gap_reported_ = true;
        need_keyframe_->store(true);
    }
}

void VideoRxCore::release(std::vector<jitter::Emitted> out) {
    for (auto& e : out) {
        if (e.after_gap) au_broken_ = true;
        // A broken unit is thrown away at its marker, so nothing of it needs assembling.
        if (au_broken_) {
            depack_.reset();
            access_unit_.clear();
        } else if (!e.payload.bytes.empty()) {
            if (!depack_.push(e.payload.bytes, access_unit_)) {
                au_broken_ = true;
            } else if (access_unit_.size() > MAX_ACCESS_UNIT_BYTES) {
                // A sender that never sets the marker must not grow this without end.
                au_broken_ = true;
                access_unit_.clear();
                access_unit_.shrink_to_fit();
            }
        }
        if (e.marker) finish_unit();
    }
}

void VideoRxCore::finish_unit() {
    const bool whole = !au_broken_ && !access_unit_.empty();
    const bool keyframe = whole && webrtc::holds_keyframe(access_unit_);
    // What waits for the decoder is thrown away when it is full, and when a keyframe makes it obsolete:
    // the picture shown stays current.
    if (whole && (keyframe || decoder_->size() >= MAX_DECODER_BACKLOG)) {
        while (decoder_->try_recv())
            counters_->dropped.fetch_add(1, std::memory_order_relaxed);
        await_keyframe_ = true;
    }
    if (await_keyframe_ && whole) {
        if (keyframe)
            await_keyframe_ = false;
        else
            au_broken_ = true;
    }
    if (au_broken_) {
        counters_->dropped.fetch_add(1, std::memory_order_relaxed);
        need_keyframe_->store(true);
    } else if (!access_unit_.empty()) {
        EncodedFrame f;
        f.reserve(1 + access_unit_.size());
        f.push_back(FRAME_TAG_H264);
        f.insert(f.end(), access_unit_.begin(), access_unit_.end());
        (void)decoder_->send(std::move(f)); // a decoder that has gone is no reason to stop reading
        counters_->aus_decoded.fetch_add(1, std::memory_order_relaxed);
    }
    access_unit_.clear();
    au_broken_ = false;
    // NAL units never span access units; a fragment left open here can only be debris.
    depack_.reset();
}

// ---- keyframe requests ----------------------------------------------------------------------------

asio::awaitable<void> keyframe_requester(Flag closed, Flag need_keyframe, std::function<bool()> write_pli,
                                         KeyframeTiming timing) {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last_request = Clock::now() - std::chrono::milliseconds(500);
    for (;;) {
        timer.expires_after(timing.period);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed->load()) co_return;
        if (!need_keyframe->load()) continue;
        auto now = Clock::now();
        if (now < last_request || now - last_request < timing.spacing) continue;
        if (!write_pli()) co_return;
        need_keyframe->store(false);
        last_request = Clock::now();
    }
}

// ---- statistics -----------------------------------------------------------------------------------

std::optional<std::string> stats_line(const VideoRxCounters& c, std::uint32_t& last_pkts,
                                      std::uint64_t input_sent, std::uint64_t& last_input_sent) {
    const std::uint32_t p = c.pkts.load();
    if (p == last_pkts && p != 0 && input_sent == last_input_sent) return std::nullopt;
    last_pkts = p;
    last_input_sent = input_sent;
    return fmt::format("video rx: {} pkts ({} reordered), {} AUs decoded, {} dropped | input sent: {}", p,
                       c.reordered.load(), c.aus_decoded.load(), c.dropped.load(), input_sent);
}

asio::awaitable<void> video_rx_stats(Flag closed, std::shared_ptr<VideoRxCounters> counters,
                                     std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint32_t last_pkts = 0;
    std::uint64_t last_input = 0;
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed->load()) co_return;
        if (auto line = stats_line(*counters, last_pkts, INPUT_SENT.load(), last_input))
            rtc_log()->info("{}", *line);
    }
}

} // namespace rtc
