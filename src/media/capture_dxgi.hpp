#pragma once
// Change-driven capture of one output ("desktop duplication"): a picture only when the output changed
// or the pointer moved, nothing after a short wait otherwise. The duplication layer below it is an
// interface (platform/duplication) so the X11 body and a test fake can both stand under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/capture.hpp"
#include "platform/duplication.hpp"
#include "util/error.hpp"

namespace capture_dxgi {

using DeviceFactory = std::function<Result<std::unique_ptr<Device>>()>;

inline constexpr int DUPLICATE_ATTEMPTS = 12;
inline constexpr std::chrono::milliseconds DUPLICATE_RETRY_PAUSE{50};
inline constexpr std::chrono::milliseconds ACQUIRE_TIMEOUT{16};
inline constexpr int GRAB_ONE_POLLS = 60;

class DxgiCapturer {
public:
    // Duplicates the output SELECTED_MONITOR names when it is above 0, else (or when that output does
    // not exist) output 0, and stores the output's rectangle into capture::CAP. When CAP held another
    // area before, the first acquisition is a picture whether or not the output changed.
    static Result<DxgiCapturer> create();
    static Result<DxgiCapturer> create(const DeviceFactory& open_device);

    DxgiCapturer(DxgiCapturer&&) noexcept;
    DxgiCapturer& operator=(DxgiCapturer&&) noexcept;
    ~DxgiCapturer();

    // A new picture, nothing when the output did not change within 16 ms, or an error ("access lost"
    // once the layout changed or the display went away). After an error the capturer is discarded.
    Result<std::optional<RgbaFrame>> next_frame() { return next_frame(ACQUIRE_TIMEOUT); }
    // The same with a wait of its own; 0 only looks at what has been reported already.
    Result<std::optional<RgbaFrame>> next_frame(std::chrono::milliseconds wait);

    // Whether next_view can be used: the duplication captures into a buffer of its own.
    bool offers_views() const { return duplication_->offers_views(); }
    // As next_frame, with the picture left where it was captured: valid until the next call.
    Result<std::optional<BgrxView>> next_view(std::chrono::milliseconds wait);

private:
    DxgiCapturer(std::unique_ptr<Device> device, std::unique_ptr<Duplication> duplication);
    // The capture target's size rule: a picture of another size than the first is access lost.
    Result<> check_size(std::uint32_t width, std::uint32_t height);

    std::unique_ptr<Device> device_;
    std::unique_ptr<Duplication> duplication_;
    // Size of the first picture; the capture target is made for it once and never re-made.
    std::optional<std::pair<uint32_t, uint32_t>> staging_;
};

// One picture through a fresh capturer: up to 60 waits for a change, about one second.
Result<RgbaFrame> grab_one();
Result<RgbaFrame> grab_one(const DeviceFactory& open_device);

} // namespace capture_dxgi
