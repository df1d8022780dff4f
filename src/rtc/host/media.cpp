// The host's media: the pump from the encoder thread into the video track, and the reaction to the
// controller's RTCP.

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "rtc/host/host.hpp"
#include "webrtc/h264_depacketizer.hpp"

namespace rtc {

namespace asio = boost::asio;

std::uint32_t adapt(std::uint32_t current, std::uint8_t fraction_lost, std::uint32_t max, std::uint32_t min) {
    const float loss = static_cast<float>(fraction_lost) / 256.0f;
    std::uint64_t next = current;
    if (loss > 0.02f)
        next = static_cast<std::uint64_t>(static_cast<float>(current) * 0.85f);
    else if (loss < 0.01f)
        next = std::uint64_t{current} + 300'000;
    // Not std::clamp: a maximum below the minimum must not be undefined behaviour.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(next, min), max));
}

void RtcpFeedback::at(const webrtc::RtcpEvent& ev, std::chrono::steady_clock::time_point now) const {
    if (closed->load()) return;
    {
        std::lock_guard lock(window->mutex);
        auto& w = *window;
        for (const auto& rr : ev.receiver_reports) {
            if (rr.blocks.empty()) continue;
            w.lost_sum += rr.blocks.front().fraction_lost;
            ++w.reports;
            if (w.last_move && now - *w.last_move < ADAPT_PERIOD) continue;
            const auto mean = static_cast<std::uint8_t>((w.lost_sum + w.reports / 2) / w.reports);
            const std::uint32_t was = target_bitrate->load();
            target_bitrate->store(adapt(was, mean, max, min));
            rtc_log()->debug("bitrate target {} -> {} bit/s: {}/256 lost, the mean of {} reports", was,
                             target_bitrate->load(), mean, w.reports);
            w.last_move = now;
            w.lost_sum = w.reports = 0;
        }
    }
    if (ev.pli || ev.fir) keyframe_request->store(true);
}

std::optional<std::span<const std::uint8_t>> h264_payload(const EncodedFrame& unit) {
    // A tag byte with nothing behind it would be an empty sample: nothing for the payloader.
    if (unit.size() < 2 || unit[0] != 2) return std::nullopt;
    return std::span<const std::uint8_t>(unit).subspan(1);
}

asio::awaitable<void> video_pump(std::chrono::milliseconds duration, util::ChannelPtr<CapturedUnit> rx,
                                 VideoOut out, Flag closed, Flag keyframe_request) {
    std::uint64_t dropped = 0;
    bool to_keyframe = false; // a unit was dropped: the ones that depend on it go too
    const std::size_t most = send_backlog_units(duration);
    while (auto unit = co_await rx->recv()) {
        auto payload = h264_payload(unit->bytes);
        if (!payload) continue;
        const bool full = out.waiting && out.waiting() >= most;
        if (full || (to_keyframe && !webrtc::holds_keyframe(*payload))) {
            if (!to_keyframe)
                rtc_log()->debug("video send path behind ({} units wait): dropping to the next keyframe "
                                 "({} dropped before)",
                                 most, dropped);
            to_keyframe = true;
            ++dropped;
            // Asked for only once it has room: one that came while the path is full would go as well.
            if (!full) keyframe_request->store(true);
            continue;
        }
        to_keyframe = false;
        if (auto r = out.write(*payload, unit->captured, duration); !r) {
            closed->store(true);
            rtc_log()->warn("video track write failed, stopping the stream: {}", r.error().message());
            co_return;
        }
    }
}

} // namespace rtc
