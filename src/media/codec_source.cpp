#include "media/codec_source.hpp"

#include "util/log.hpp"

namespace codec {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto l = util::logger("quillmaren::codec");
    return l;
}

using Answer = CaptureSource::Answer;
using Kind = Answer::Kind;

} // namespace

CaptureSource::CaptureSource(Screen& screen, std::uint32_t max_width, bool duplication)
    : screen_(screen), max_width_(max_width) {
    if (duplication) {
        // Duplication answers only changes, so the first picture comes from a one-shot capture.
        if (auto g = screen_.grab()) {
            keep(fit(std::move(*g)));
        } else {
            log()->warn("initial prime grab failed: {}", g.error().chain());
        }
        if (auto d = screen_.open_duplication()) {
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
    log()->info("switched capture to monitor index {}",
                capture::SELECTED_MONITOR.load(std::memory_order_relaxed));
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
    auto r = dup_->next_frame();
    if (r && *r) return fresh(std::move(**r));
    if (r) return unchanged(repeat_due);
    log()->warn("DXGI capture lost ({}); refreshing + rebuilding", r.error().chain());
    dup_.reset();
    if (auto g = screen_.grab()) keep(fit(std::move(*g)));
    if (auto d = screen_.open_duplication()) {
        dup_ = std::move(*d);
    } else {
        find_monitor();
    }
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
    repeat_ = *kept_;
    draw_cursor(repeat_, screen_.pointer(), load_cap());
    return {Kind::Picture, &repeat_, {}};
}

} // namespace codec
