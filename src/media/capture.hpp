#pragma once
// Picture records of the video path, the process-wide capture state, and the one-shot ("GDI") capture
// of a monitor with its monitor choice. Nothing here pulls in X11 headers: consumers of the records
// and statics (codec, inject, rtc) include this without the screen layer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/frame.hpp"

// One encoded video unit: byte 0 is the codec tag, the rest the payload. A tag-2 unit may be the tag
// byte alone (the encoder skipped the picture).
using EncodedFrame = std::vector<uint8_t>;

// A unit as the encoder thread hands it on: with the instant its picture was captured, on the steady
// clock. The video track's time stamps follow these instants, whenever the units leave.
struct CapturedUnit {
    EncodedFrame bytes;
    std::chrono::steady_clock::time_point captured{};
};

inline constexpr uint8_t FRAME_TAG_JPEG = 1;
inline constexpr uint8_t FRAME_TAG_H264 = 2; // one Annex-B access unit

// Stream settings of one host session, passed by value.
struct QualityProfile {
    uint64_t frame_interval_ms = 0;
    uint32_t bitrate = 0; // bit/s
    float fps = 0.0f;
    uint32_t max_width = 0; // 0 = no limit
    uint8_t jpeg_quality = 0;
    bool hardware_accel = false;
};

namespace capture {

// Process-wide capture state. Every access is a single relaxed load, store, exchange or increment.
// A negative SELECTED_MONITOR means the controller has chosen nothing; it is stored without a range
// check and every reader has its own fallback.
inline std::atomic<int32_t> SELECTED_MONITOR{-1};
// Only changes matter; readers compare for inequality, so wrapping is harmless.
inline std::atomic<uint32_t> MON_GEN{0};

// Rectangle of the area last captured (virtual-screen coordinates). The four values are written one
// after another without a lock: a reader may see values of two different captures.
struct CaptureRect {
    std::atomic<int32_t> left{0};
    std::atomic<int32_t> top{0};
    std::atomic<int32_t> width{0};
    std::atomic<int32_t> height{0};
};
inline CaptureRect CAP;

inline void store_cap(int32_t left, int32_t top, int32_t width, int32_t height) {
    CAP.left.store(left, std::memory_order_relaxed);
    CAP.top.store(top, std::memory_order_relaxed);
    CAP.width.store(width, std::memory_order_relaxed);
    CAP.height.store(height, std::memory_order_relaxed);
}

// All monitors in the order the display server lists them; the index in this list is the monitor
// index of SELECTED_MONITOR and QLM_MONITOR. Fails with the screen layer's text (no display, ...).
Result<std::vector<Monitor>> list_monitors();

// Index of the monitor to capture in a non-empty list: SELECTED_MONITOR when inside the list, then
// QLM_MONITOR (read at every call), then the primary monitor, then 0.
size_t monitor_index(const std::vector<Monitor>& monitors);

// The monitor to capture: the one monitor_index chooses, which is the primary only when nothing else
// was chosen.
Result<Monitor> primary_monitor();

// The monitor's rectangle in the layout of now, so that a change of resolution or layout reaches the
// picture: a monitor keeps its name across such changes. Without a name, when the name is gone, or
// when the layout cannot be read, the rectangle it was listed with.
MonitorRect current_rect(const Monitor& m);

// The capture step shared with the encoder thread: the whole image of one monitor as it is now
// (current_rect), alpha 255, in a buffer of the calling thread's picture pool. Fails with
// "capture failed: {}".
Result<RgbaFrame> grab_monitor(const Monitor& m);

// Hands a picture's buffer back to the calling thread's pool (util::thread_picture_pool) once nothing
// reads it any more.
void recycle(RgbaFrame&& frame);

// One picture of the chosen monitor; updates CAP. Enumerates the monitors anew at every call.
Result<RgbaFrame> grab();

// Writes the picture in the format the extension names (png, jpg/jpeg, bmp; case-insensitive), not
// only PNG. An unknown extension fails before any file is created.
Result<> save_png(const RgbaFrame& frame, const std::filesystem::path& path);

} // namespace capture
