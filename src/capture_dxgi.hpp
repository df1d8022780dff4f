#pragma once
// Change-driven capture of one output ("desktop duplication"): a picture only when the output changed
// or the pointer moved, nothing after a short wait otherwise. The duplication layer below it is an
// interface so the X11 body (platform/x11_duplication) and a test fake can both stand under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture.hpp"
#include "util/error.hpp"

namespace capture_dxgi {

// An output's rectangle on the virtual desktop.
struct OutputDesc {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// One acquisition of the duplication layer.
struct Acquired {
    enum class Outcome { Frame, Timeout, AccessLost, Failed };
    Outcome outcome = Outcome::Timeout;
    RgbaFrame frame;   // Frame only
    std::string error; // Failed only
};

class Duplication {
public:
    virtual ~Duplication() = default;
    // Waits at most `timeout` for a change of the output (or a pointer move).
    virtual Acquired acquire_next_frame(std::chrono::milliseconds timeout) = 0;
};

// The outcome of a request to duplicate an output: a duplication, "busy" (try again later), or an
// error text.
struct DuplicateResult {
    std::unique_ptr<Duplication> duplication;
    bool busy = false;
    std::string error;
};

class Output {
public:
    virtual ~Output() = default;
    virtual Result<OutputDesc> desc() = 0;
    virtual DuplicateResult duplicate() = 0;
};

// The graphics device: the outputs it can duplicate, by index.
class Device {
public:
    virtual ~Device() = default;
    // Nothing when there is no output at that index.
    virtual std::unique_ptr<Output> enum_output(uint32_t index) = 0;
};

// Opens the platform's device; its error is the reason ("cannot open display :1").
using DeviceFactory = std::function<Result<std::unique_ptr<Device>>()>;

inline constexpr int DUPLICATE_ATTEMPTS = 12;
inline constexpr std::chrono::milliseconds DUPLICATE_RETRY_PAUSE{50};
inline constexpr std::chrono::milliseconds ACQUIRE_TIMEOUT{16};
inline constexpr int GRAB_ONE_POLLS = 60;

class DxgiCapturer {
public:
    // Duplicates the output SELECTED_MONITOR names when it is above 0, else (or when that output does
    // not exist) output 0, and stores the output's rectangle into capture::CAP.
    static Result<DxgiCapturer> create();
    static Result<DxgiCapturer> create(const DeviceFactory& open_device);

    DxgiCapturer(DxgiCapturer&&) noexcept;
    DxgiCapturer& operator=(DxgiCapturer&&) noexcept;
    ~DxgiCapturer();

    // A new picture, nothing when the output did not change within 16 ms, or an error ("access lost"
    // once the layout changed or the display went away). After an error the capturer is discarded.
    Result<std::optional<RgbaFrame>> next_frame();

private:
    DxgiCapturer(std::unique_ptr<Device> device, std::unique_ptr<Duplication> duplication);

    std::unique_ptr<Device> device_;
    std::unique_ptr<Duplication> duplication_;
    // Size of the first picture; the capture target is made for it once and never re-made.
    std::optional<std::pair<uint32_t, uint32_t>> staging_;
};

// One picture through a fresh capturer: up to 60 waits for a change, about one second.
Result<RgbaFrame> grab_one();
Result<RgbaFrame> grab_one(const DeviceFactory& open_device);

} // namespace capture_dxgi
