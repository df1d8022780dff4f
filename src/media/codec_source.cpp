#include "media/codec_source.hpp"

#include "media/codec_log.hpp"
#include "util/log.hpp"

namespace codec {

namespace {

using Answer = CaptureSource::Answer;
using Kind = Answer::Kind;

} // namespace

CaptureSource::CaptureSource(Screen& screen, std::uint32_t max_width, bool duplication)
    : screen_(screen), max_width_(max_width) {
    if (duplication) {
        // Duplication answers only changes, so the first picture comes from a one-shot capture. It is
        // taken once the duplication watches: a change between the two is then in the picture or
        // reported, never in neither.
        auto d = screen_.open_duplication();
        if (auto g = screen_.grab()) {
            keep(fit(std::move(*g)));
        } else {
            log()->warn("initial prime grab failed: {}", g.error().chain());
        }
        if (d) {
            dup_ = std::move(*d);
            log()->info("capture backend: DXGI Desktop Duplication (hardware-accelerated)");
        } else {
            log()->warn("DXGI capture unavailable ({}); using GDI (CPU) capture", d.error().chain());
        }
    }
    if (!dup_) find_monitor();
}

void CaptureSource::find_monitor() {
    auto m = screen_.primary_monitor();
    monitor_ = m ? std::optional(std::move(*m)) : std::nullopt;
}

void CaptureSource::switch_monitor() {
    if (dup_) {
        if (auto d = screen_.open_duplication()) {
            dup_ = std::move(*d);
        } else {
            dup_.reset();
            find_monitor();
        }
    } else {
        find_monitor();
    }
    keep(std::nullopt);
    owed_ = false;
    log()->info("switched capture to monitor index {}",
                capture::SELECTED_MONITOR.load(std::memory_order_relaxed));
}

void CaptureSource::delivered(bool shown) {
    if (shown)
        owed_ = false;
    else if (last_fresh_)
        owed_ = true;
}

Answer CaptureSource::next(const std::function<bool()>& repeat_due) {
    if (recovering_) {
        recovering_ = false;
        return after_loss(repeat_due);
    }
    if (dup_) return from_duplication(repeat_due);
    return from_monitor();
}

Answer CaptureSource::from_duplication(const std::function<bool()>& repeat_due) {
    // An owed change goes at this pass, as the monitor capture would send it: no wait for another.
    auto r = owed_ && kept_ ? dup_->poll_frame() : dup_->next_frame();
    if (r && *r) return fresh(std::move(**r));
    if (r) return owed_ && kept_ ? repeat() : unchanged(repeat_due);
    log()->warn("DXGI capture lost ({}); refreshing + rebuilding", r.error().chain());
    dup_.reset();
    // The new duplication watches before the refresh is taken, as at the start.
    auto d = screen_.open_duplication();
    if (auto g = screen_.grab()) keep(fit(std::move(*g)));
    if (d) {
        dup_ = std::move(*d);
    } else {
        find_monitor();
    }
    // The refresh reaches the viewer with the repeat after the loss, or with the next change.
    owed_ = false;
    recovering_ = true;
    return {Kind::Lost, nullptr, LOST_PAUSE};
}

Answer CaptureSource::after_loss(const std::function<bool()>& repeat_due) {
    if (dup_) return unchanged(repeat_due);
    // Duplication could not be rebuilt: a one-shot capture answers this time, the monitor capture
    // from the next pass on.
    if (auto g = screen_.grab())
        return fresh(std::move(*g));
    else
        log()->warn("keep-alive grab failed: {}", g.error().chain());
    if (!kept_) return {Kind::Nothing, nullptr, REFRESH_FAILED_PAUSE};
    return repeat();
}

Answer CaptureSource::unchanged(const std::function<bool()>& repeat_due) {
    if (!kept_) return {Kind::Nothing, nullptr, NOTHING_KEPT_PAUSE};
    if (!repeat_due()) return {Kind::Nothing, nullptr, UNCHANGED_PAUSE};
    return repeat();
}

Answer CaptureSource::from_monitor() {
    if (!monitor_) {
        find_monitor();
        return {Kind::Nothing, nullptr, NO_MONITOR_PAUSE};
    }
    const capture::MonitorRect rect = screen_.monitor_rect(*monitor_);
    auto g = screen_.grab_monitor(*monitor_);
    if (!g) {
        log()->warn("capture error: {}", g.error().chain());
        return {Kind::Nothing, nullptr, CAPTURE_ERROR_PAUSE};
    }
    capture::store_cap(rect.x, rect.y, static_cast<std::int32_t>(g->width),
                       static_cast<std::int32_t>(g->height));
    return fresh(std::move(*g));
}

Answer CaptureSource::fresh(RgbaFrame frame) {
    last_fresh_ = true;
    // Kept with the pointer drawn in: a repeat draws it again where the pointer is then.
    keep(fit(std::move(frame)));
    draw_cursor(*kept_, screen_.pointer(), load_cap());
    return {Kind::Picture, &*kept_, {}};
}

void CaptureSource::keep(std::optional<RgbaFrame> frame) {
    if (kept_) capture::recycle(std::move(*kept_));
    kept_ = std::move(frame);
}

Answer CaptureSource::repeat() {
    last_fresh_ = false;
    repeat_ = *kept_;
    draw_cursor(repeat_, screen_.pointer(), load_cap());
    return {Kind::Picture, &repeat_, {}};
}

} // namespace codec
