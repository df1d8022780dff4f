#pragma once
// The desktop-duplication facility as the capturer sees it: a device with outputs, each of which can
// be duplicated, and a duplication that waits for the next change. The X11 body and test fakes
// implement it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/frame.hpp"
#include "util/planes.hpp"

namespace capture_dxgi {

// An output's rectangle on the virtual desktop.
struct OutputDesc {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// One acquisition of the duplication layer.
struct Acquired {
    enum class Outcome { Frame, Timeout, AccessLost, Failed };
    Outcome outcome = Outcome::Timeout;
    RgbaFrame frame;   // Frame only, unless `view` is set
    std::string error; // Failed only
    // Frame only, with views in use: the picture where it was captured, valid until the next
    // acquisition; `frame` is then empty.
    std::optional<BgrxView> view;
};

class Duplication {
public:
    virtual ~Duplication() = default;
    // Waits at most `timeout` for a change of the output (or a pointer move).
    virtual Acquired acquire_next_frame(std::chrono::milliseconds timeout) = 0;
    // Whether use_views can be turned on: the pictures are captured into a buffer of the
    // duplication's own in the screen's B,G,R order.
    virtual bool offers_views() const { return false; }
    // With views on, acquisitions hand out views instead of copying the picture out.
    virtual void use_views(bool) {}
    // The next acquisition hands out the output as it is, changed or not.
    virtual void owe_picture() {}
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
} // namespace capture_dxgi
