#include "media/jitter.hpp"

#include <algorithm>
#include <utility>

namespace jitter {

namespace {
// Forward distance from `from` to `to` modulo 65536.
std::uint16_t forward(std::uint16_t from, std::uint16_t to) {
    return static_cast<std::uint16_t>(to - from);
}
} // namespace

void Reorder::push(std::uint16_t seq, SharedBytes payload, bool marker) {
    if (!next_seq_) next_seq_ = seq;
    if (forward(*next_seq_, seq) >= 32768) {
        const bool in_run = last_late_ && forward(*last_late_, seq) != 0 && forward(*last_late_, seq) <= 64;
        late_run_ = in_run ? late_run_ + 1 : 1;
        last_late_ = seq;
        if (late_run_ < kResyncRun) return;
        queue_.clear();
        gone_.clear();
        next_seq_ = seq;
        gap_since_.reset();
        mark_gap_ = true;
    }
    late_run_ = 0;
    last_late_.reset();
    queue_.insert_or_assign(seq, Queued{std::move(payload), marker, std::nullopt});
    unseen_.push_back(seq);
}

void Reorder::give_up(std::uint16_t seq) {
    if (next_seq_ && forward(*next_seq_, seq) >= 32768) return;
    if (std::find(gone_.begin(), gone_.end(), seq) != gone_.end()) return;
    // The oldest go first: far ahead of the stream, they are the least likely to be reached.
    if (gone_.size() >= kGoneLimit) gone_.erase(gone_.begin());
    gone_.push_back(seq);
}

bool Reorder::take_gone(std::uint16_t seq) {
    auto it = std::find(gone_.begin(), gone_.end(), seq);
    if (it == gone_.end()) return false;
    gone_.erase(it);
    return true;
}

std::optional<Reorder::Clock::time_point> Reorder::oldest_seen() const {
    std::optional<Clock::time_point> oldest;
    for (const auto& [_, q] : queue_)
        if (q.seen && (!oldest || *q.seen < *oldest)) oldest = q.seen;
    return oldest;
}

std::vector<Emitted> Reorder::drain(Clock::time_point now) {
    std::vector<Emitted> out;
    for (std::uint16_t seq : unseen_)
        if (auto it = queue_.find(seq); it != queue_.end() && !it->second.seen) it->second.seen = now;
    unseen_.clear();
    if (!next_seq_) return out;
    for (;;) {
        if (auto it = queue_.find(*next_seq_); it != queue_.end()) {
            out.push_back(
                Emitted{std::move(it->second.payload), it->second.marker, std::exchange(mark_gap_, false)});
            queue_.erase(it);
            next_seq_ = static_cast<std::uint16_t>(*next_seq_ + 1);
            gap_since_.reset();
            continue;
        }
        if (take_gone(*next_seq_)) {
            next_seq_ = static_cast<std::uint16_t>(*next_seq_ + 1);
            mark_gap_ = true;
            gap_since_.reset();
            continue;
        }
        if (queue_.empty()) break;
        // Packets that waited behind the gap just given up have waited that long behind this one too.
        if (!gap_since_) gap_since_ = oldest_seen().value_or(now);
        auto waited = now > *gap_since_ ? now - *gap_since_ : Clock::duration::zero();
        if (waited < kGapWait && queue_.size() < kGapQueueLimit) break;

        std::uint16_t best = queue_.begin()->first;
        for (const auto& [seq, _] : queue_) {
            if (forward(*next_seq_, seq) < forward(*next_seq_, best)) best = seq;
        }
        next_seq_ = best;
        mark_gap_ = true;
        gap_since_.reset();
    }
    // What the stack gave up and the buffer has passed meanwhile will not be reached.
    std::erase_if(gone_, [this](std::uint16_t seq) { return forward(*next_seq_, seq) >= 32768; });
    return out;
}

} // namespace jitter
