// The encoder thread on the real captures: the one-shot monitor capture, desktop duplication and the
// pointer of the X display.
#include "media/codec_encoder.hpp"

#include <thread>

#include "media/capture_dxgi.hpp"
#include "platform/x11/cursor.hpp"

namespace codec {

namespace {

class RealDuplication final : public Duplication {
public:
    explicit RealDuplication(capture_dxgi::DxgiCapturer c) : cap_(std::move(c)) {}
    Result<std::optional<RgbaFrame>> next_frame() override { return cap_.next_frame(); }
    Result<std::optional<RgbaFrame>> poll_frame() override {
        return cap_.next_frame(std::chrono::milliseconds(0));
    }
    bool offers_views() const override { return cap_.offers_views(); }
    Result<std::optional<BgrxView>> next_view(bool wait) override {
        return cap_.next_view(wait ? capture_dxgi::ACQUIRE_TIMEOUT : std::chrono::milliseconds(0));
    }

private:
    capture_dxgi::DxgiCapturer cap_;
};

class RealScreen final : public Screen {
public:
    Result<RgbaFrame> grab() override { return capture::grab(); }
    Result<capture::Monitor> primary_monitor() override { return capture::primary_monitor(); }
    capture::MonitorRect monitor_rect(const capture::Monitor& m) override { return capture::current_rect(m); }
    Result<RgbaFrame> grab_monitor(const capture::Monitor& m) override { return capture::grab_monitor(m); }
    Result<std::unique_ptr<Duplication>> open_duplication() override {
        auto c = capture_dxgi::DxgiCapturer::create();
        if (!c) return std::unexpected(c.error());
        return std::make_unique<RealDuplication>(std::move(*c));
    }
    std::optional<Pointer> pointer() override {
        if (!cursor_.visible()) return std::nullopt;
        auto p = platform::x11::pointer_position();
        if (!p) return std::nullopt;
        return Pointer{p->x, p->y};
    }

private:
    platform::x11::CursorVisibility cursor_;
};

} // namespace

std::unique_ptr<Screen> system_screen() { return std::make_unique<RealScreen>(); }

void spawn_encoder(bool use_h264, util::ChannelPtr<CapturedUnit> tx,
                   std::shared_ptr<std::atomic<bool>> closed,
                   std::shared_ptr<std::atomic<bool>> authenticated, QualityProfile profile,
                   std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate,
                   std::shared_ptr<std::atomic<bool>> keyframe_request) {
    EncoderParams p{use_h264, std::move(tx), std::move(closed), std::move(authenticated), profile,
                    std::move(target_bitrate), std::move(keyframe_request)};
    std::thread([p = std::move(p)]() mutable {
        auto tx = p.tx;
        auto screen = system_screen();
        run_encoder(std::move(p), *screen, system_clock(), openh264_factory());
        // The sending half goes with the thread: the video pump sees the channel end once drained.
        tx->close();
    }).detach();
}

} // namespace codec
