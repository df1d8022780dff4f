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

namespace {

// Whether the area last captured is another than the output's. The caller's last picture then shows
// something this duplication would never tell a change of: a layout that changed after that picture
// was taken (the refresh before a rebuild races the user's display settings), or another monitor.
// Nothing captured yet is no other area.
bool shows_another_area(const OutputDesc& out) {
    const int32_t left = capture::CAP.left.load(std::memory_order_relaxed);
    const int32_t top = capture::CAP.top.load(std::memory_order_relaxed);
    const int32_t width = capture::CAP.width.load(std::memory_order_relaxed);
    const int32_t height = capture::CAP.height.load(std::memory_order_relaxed);
    if (width <= 0 || height <= 0) return false;
    return left != out.left || top != out.top || width != out.right - out.left ||
           height != out.bottom - out.top;
}

} // namespace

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

    bool owed = false;
    if (auto desc = output->desc()) {
        owed = shows_another_area(*desc);
        capture::store_cap(desc->left, desc->top, desc->right - desc->left, desc->bottom - desc->top);
    }

    for (int attempt = 1;; ++attempt) {
        DuplicateResult r = output->duplicate();
        if (r.duplication) {
            if (owed) r.duplication->owe_picture();
            output.reset();
            return DxgiCapturer(std::move(*device), std::move(r.duplication));
        }
        if (!r.busy) return util::fail("DuplicateOutput: {}", r.error);
        std::this_thread::sleep_for(DUPLICATE_RETRY_PAUSE);
        if (attempt >= DUPLICATE_ATTEMPTS) return util::fail("DuplicateOutput: still busy after retries");
    }
}

namespace {

// The failures of an acquisition; nothing for a picture or a wait that expired.
std::optional<util::Error> acquisition_error(const Acquired& a) {
    switch (a.outcome) {
    case Acquired::Outcome::Timeout:
    case Acquired::Outcome::Frame:
        return std::nullopt;
    case Acquired::Outcome::AccessLost:
        return util::fail("access lost").error();
    case Acquired::Outcome::Failed:
        return util::fail("AcquireNextFrame: {}", a.error).error();
    }
    return std::nullopt;
}

} // namespace

Result<> DxgiCapturer::check_size(std::uint32_t width, std::uint32_t height) {
    // The capture target is sized by the first picture and kept; a picture of another size would not
    // fit it, so a resized output counts as a lost duplication and the caller builds a new one.
    std::pair<uint32_t, uint32_t> size{width, height};
    if (!staging_) staging_ = size;
    if (*staging_ != size) return util::fail("access lost");
    return {};
}

Result<std::optional<RgbaFrame>> DxgiCapturer::next_frame(std::chrono::milliseconds wait) {
    duplication_->use_views(false);
    Acquired a = duplication_->acquire_next_frame(wait);
    if (auto e = acquisition_error(a)) return std::unexpected(*e);
    if (a.outcome == Acquired::Outcome::Timeout) return std::optional<RgbaFrame>();
    if (auto ok = check_size(a.frame.width, a.frame.height); !ok) return std::unexpected(ok.error());
    return std::optional<RgbaFrame>(std::move(a.frame));
}

Result<std::optional<BgrxView>> DxgiCapturer::next_view(std::chrono::milliseconds wait) {
    duplication_->use_views(true);
    Acquired a = duplication_->acquire_next_frame(wait);
    if (auto e = acquisition_error(a)) return std::unexpected(*e);
    if (a.outcome == Acquired::Outcome::Timeout) return std::optional<BgrxView>();
    if (!a.view) return util::fail("AcquireNextFrame: the picture was not left in place");
    if (auto ok = check_size(a.view->width, a.view->height); !ok) return std::unexpected(ok.error());
    return a.view;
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
