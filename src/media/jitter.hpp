#pragma once
// Puts the RTP packets of one video track back into sequence order, waits a bounded time for a
// missing one and then gives it up, marking the first packet released after the gap.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace jitter {

// A payload held by reference to the buffer it arrived in: `owner` keeps that buffer alive, `bytes`
// points into it. Copying a view never copies the bytes.
struct SharedBytes {
    std::shared_ptr<const void> owner;
    std::span<const std::uint8_t> bytes;

    static SharedBytes from_vector(std::shared_ptr<const std::vector<std::uint8_t>> buf) {
        std::span<const std::uint8_t> s(*buf);
        return {std::move(buf), s};
    }
};

struct Emitted {
    SharedBytes payload;
    bool marker = false;
    bool after_gap = false;
};

class Reorder {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kGapWait{300};
    static constexpr std::size_t kGapQueueLimit = 256;
    // Numbers given up by the stack that are kept until the buffer reaches them.
    static constexpr std::size_t kGoneLimit = 64;
    // Late packets that follow one another this many times in a row are a stream that jumped behind
    // (a sender's restart, or numbers thrown about): the buffer starts over on it.
    static constexpr int kResyncRun = 16;

    Reorder() = default;

    // Stores the packet under its number (a repeated number replaces the earlier copy). A packet
    // behind the next expected number is late and dropped: released already or given up, it could
    // only come out of order later. A run of late packets in sequence resynchronises the buffer on
    // them; the first one released after that is marked as after a gap.
    void push(std::uint16_t seq, SharedBytes payload, bool marker);

    // The packet under `seq` will not come: the stack ahead, which asks for lost packets again, gave it
    // up. Once it is the next expected, the buffer goes on past it without waiting, and marks the first
    // packet released after it as after a gap. Ignored for a number behind the next expected.
    void give_up(std::uint16_t seq);

    // Releases what can go out now, in sequence order. A gap is given up once the oldest packet
    // waiting behind it has waited kGapWait since the first drain after its push, so a run of gaps
    // (a burst of losses) costs that wait once, not once for each gap.
    std::vector<Emitted> drain(Clock::time_point now);

    std::size_t queued() const { return queue_.size(); }
    // How long the packets held behind a missing one have waited by `now`; nothing while none is
    // missing. Known from the drain that finds the gap on.
    std::optional<Clock::duration> gap_waited(Clock::time_point now) const {
        if (!gap_since_) return std::nullopt;
        return now > *gap_since_ ? now - *gap_since_ : Clock::duration::zero();
    }

private:
    struct Queued {
        SharedBytes payload;
        bool marker;
        std::optional<Clock::time_point> seen; // the first drain after its push
    };

    // When the packet that has waited longest of those queued was first seen.
    std::optional<Clock::time_point> oldest_seen() const;
    // Whether the stack gave `seq` up; forgets it.
    bool take_gone(std::uint16_t seq);

    std::unordered_map<std::uint16_t, Queued> queue_;
    std::optional<std::uint16_t> next_seq_;
    std::optional<Clock::time_point> gap_since_;
    std::vector<std::uint16_t> unseen_; // pushed since the last drain
    std::vector<std::uint16_t> gone_;   // given up by the stack, not yet reached
    std::optional<std::uint16_t> last_late_;
    int late_run_ = 0;
    bool mark_gap_ = false; // the next packet released comes after a gap
};

} // namespace jitter
