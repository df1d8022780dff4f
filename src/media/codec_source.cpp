#include "media/codec_source.hpp"

#include "media/codec_log.hpp"
#include "platform/x11/image.hpp"
#include "util/buffer_pool.hpp"
#include "util/log.hpp"

namespace codec {

namespace {

using Answer = CaptureSource::Answer;
using Kind = Answer::Kind;

} // namespace

CaptureSource::CaptureSource(Screen& screen, std::uint32_t max_width, bool duplication, bool i420)
    : screen_(screen), max_width_(max_width), i420_(i420) {
    if (duplication) {
        // Duplication answers only changes, so the first picture comes from a one-shot capture. The
        // capturer is opened after it: the capture rectangle the pointer is mapped through is then the
        // duplicated output's, not the one-shot capture's monitor.
        if (auto g = screen_.grab()) {
            keep(fit(std::move(*g)));
        } else {
            log()->warn("initial prime grab failed: {}", g.error().chain());
        }
        auto d = screen_.open_duplication();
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
    const bool owed = owed_ && kept();
    if (i420_ && dup_->offers_views()) {
        auto r = dup_->next_view(!owed);
        if (!r) return lost(r.error());
        if (!*r) return owed ? repeat() : unchanged(repeat_due);
        if (max_width_ == 0 || (*r)->width <= max_width_) return fresh_view(**r);
        // Scaled down first: through RGBA, as any other picture.
        RgbaFrame f{util::thread_picture_pool().take(std::size_t{(*r)->width} * (*r)->height * 4),
                    (*r)->width, (*r)->height};
        platform::x11::bgrx_to_rgba((*r)->data, (*r)->stride, (*r)->width, (*r)->height, f.rgba.data());
        return fresh(std::move(f));
    }
    auto r = owed ? dup_->poll_frame() : dup_->next_frame();
    if (!r) return lost(r.error());
    if (*r) return fresh(std::move(**r));
    return owed ? repeat() : unchanged(repeat_due);
}

Answer CaptureSource::lost(const util::Error& why) {
    log()->warn("DXGI capture lost ({}); refreshing + rebuilding", why.chain());
    dup_.reset();
    // The refresh first, then the new capturer, as at the start.
    if (auto g = screen_.grab()) keep(fit(std::move(*g)));
    auto d = screen_.open_duplication();
    if (d) {
        dup_ = std::move(*d);
    } else {
        find_monitor();
    }
    // The refresh reaches the viewer with the repeat after the loss, or with the next change.
    owed_ = false;
    recovering_ = true;
    return {Kind::Lost, nullptr, LOST_PAUSE, nullptr};
}

Answer CaptureSource::after_loss(const std::function<bool()>& repeat_due) {
    if (dup_) return unchanged(repeat_due);
    // Duplication could not be rebuilt: a one-shot capture answers this time, the monitor capture
    // from the next pass on.
    if (auto g = screen_.grab())
        return fresh(std::move(*g));
    else
        log()->warn("keep-alive grab failed: {}", g.error().chain());
    if (!kept()) return {Kind::Nothing, nullptr, REFRESH_FAILED_PAUSE, nullptr};
    return repeat();
}

Answer CaptureSource::unchanged(const std::function<bool()>& repeat_due) {
    if (!kept()) return {Kind::Nothing, nullptr, NOTHING_KEPT_PAUSE, nullptr};
    if (!repeat_due()) return {Kind::Nothing, nullptr, UNCHANGED_PAUSE, nullptr};
    return repeat();
}

Answer CaptureSource::from_monitor() {
    if (!monitor_) {
        find_monitor();
        return {Kind::Nothing, nullptr, NO_MONITOR_PAUSE, nullptr};
    }
    const capture::MonitorRect rect = screen_.monitor_rect(*monitor_);
    auto g = screen_.grab_monitor(*monitor_);
    if (!g) {
        log()->warn("capture error: {}", g.error().chain());
        return {Kind::Nothing, nullptr, CAPTURE_ERROR_PAUSE, nullptr};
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
    return {Kind::Picture, &*kept_, {}, nullptr};
}

Answer CaptureSource::fresh_view(const BgrxView& view) {
    last_fresh_ = true;
    // The planar picture is converted into the buffer of the one before: a new one per change would
    // be zeroed and faulted in, a few megabytes each time.
    if (kept_) {
        capture::recycle(std::move(*kept_));
        kept_.reset();
    }
    if (!kept_yuv_) kept_yuv_.emplace();
    kept_pointer_ = screen_.pointer();
    kept_cap_ = load_cap();
    kept_w_ = view.width;
    kept_h_ = view.height;
    bgrx_to_i420(view, kept_pointer_, kept_cap_, *kept_yuv_, MIN_ENCODED_SIDE);
    kept_content_ = ++contents_;
    return {Kind::Picture, nullptr, {}, &*kept_yuv_, kept_content_};
}

void CaptureSource::keep(std::optional<RgbaFrame> frame) {
    if (kept_) capture::recycle(std::move(*kept_));
    kept_ = std::move(frame);
    kept_yuv_.reset();
}

Answer CaptureSource::repeat() {
    last_fresh_ = false;
    const std::optional<Pointer> pointer = screen_.pointer();
    const CapRect cap = load_cap();
    if (kept_yuv_) {
        // Drawing the pointer again where it was drawn changes nothing, and that is the rule: a
        // pointer move is a change the duplication reports.
        if (pointer == kept_pointer_ && cap == kept_cap_)
            return {Kind::Picture, nullptr, {}, &*kept_yuv_, kept_content_};
        repeat_yuv_ = *kept_yuv_;
        draw_cursor_i420(repeat_yuv_, kept_w_, kept_h_, pointer, cap);
        return {Kind::Picture, nullptr, {}, &repeat_yuv_, ++contents_};
    }
    repeat_ = *kept_;
    draw_cursor(repeat_, pointer, cap);
    return {Kind::Picture, &repeat_, {}, nullptr};
}

} // namespace codec
