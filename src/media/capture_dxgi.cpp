#include "media/capture_dxgi.hpp"

#include <thread>

#include "platform/x11/duplication.hpp"

namespace capture_dxgi {

DxgiCapturer::DxgiCapturer(std::unique_ptr<Device> device, std::unique_ptr<Duplication> duplication)
    : device_(std::move(device)), duplication_(std::move(duplication)) {}
DxgiCapturer::DxgiCapturer(DxgiCapturer&&) noexcept = default;
DxgiCapturer& DxgiCapturer::operator=(DxgiCapturer&&) noexcept = default;
// The duplication goes before the device it was made on.
DxgiCapturer::~DxgiCapturer() {
    duplication_.reset();
}

Result<DxgiCapturer> DxgiCapturer::create() {
    return create(platform::x11::open_duplication_device);
}

Result<DxgiCapturer> DxgiCapturer::create(const DeviceFactory& open_device) {
    auto device = open_device();
    if (!device) return util::fail("D3D11CreateDevice: {}", device.error().chain());
    if (!*device) return util::fail("no D3D11 device");

    int32_t sel = capture::SELECTED_MONITOR.load(std::memory_order_relaxed);
    uint32_t index = sel > 0 ? static_cast<uint32_t>(sel) : 0;
    auto output = (*device)->enum_output(index);
    if (!output && index != 0) output = (*device)->enum_output(0);
    if (!output) return util::fail("EnumOutputs: no output found");

    if (auto desc = output->desc())
        capture::store_cap(desc->left, desc->top, desc->right - desc->left, desc->bottom - desc->top);

    for (int attempt = 1;; ++attempt) {
        DuplicateResult r = output->duplicate();
        if (r.duplication) {
            output.reset();
            return DxgiCapturer(std::move(*device), std::move(r.duplication));
        }
        if (!r.busy) return util::fail("DuplicateOutput: {}", r.error);
        std::this_thread::sleep_for(DUPLICATE_RETRY_PAUSE);
        if (attempt >= DUPLICATE_ATTEMPTS) return util::fail("DuplicateOutput: still busy after retries");
    }
}

Result<std::optional<RgbaFrame>> DxgiCapturer::next_frame(std::chrono::milliseconds wait) {
    Acquired a = duplication_->acquire_next_frame(wait);
    switch (a.outcome) {
    case Acquired::Outcome::Timeout:
        return std::optional<RgbaFrame>();
    case Acquired::Outcome::AccessLost:
        return util::fail("access lost");
    case Acquired::Outcome::Failed:
        return util::fail("AcquireNextFrame: {}", a.error);
    case Acquired::Outcome::Frame:
        break;
    }
    // The capture target is sized by the first picture and kept; a picture of another size would not
    // fit it, so a resized output counts as a lost duplication and the caller builds a new one.
    std::pair<uint32_t, uint32_t> size{a.frame.width, a.frame.height};
    if (!staging_) staging_ = size;
    if (*staging_ != size) return util::fail("access lost");
    return std::optional<RgbaFrame>(std::move(a.frame));
}

Result<RgbaFrame> grab_one() {
    return grab_one(platform::x11::open_duplication_device);
}

Result<RgbaFrame> grab_one(const DeviceFactory& open_device) {
    auto cap = DxgiCapturer::create(open_device);
    if (!cap) return std::unexpected(cap.error());
    for (int i = 0; i < GRAB_ONE_POLLS; ++i) {
        auto f = cap->next_frame();
        if (!f) return std::unexpected(f.error());
        if (*f) return std::move(**f);
    }
    return util::fail("no changed frame captured within timeout");
}

} // namespace capture_dxgi
