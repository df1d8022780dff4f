#pragma once
// The newest decoded picture of a controller session. Copies share one slot: the decoder thread stores
// into it, the window that draws it reads from it.
//
// A slot made to keep planes takes the decoder's H.264 pictures in their planar form, for a reader
// that converts and scales in one pass (the viewer); readers of the RGBA form get it converted on
// first demand. The slot counts the changes of its content; a planar picture equal to the one it
// replaces (a still screen's repeat) is no change, so the reader can tell it shows nothing new.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "media/capture.hpp"
#include "media/codec_prepare.hpp"

class FrameSlot {
public:
    FrameSlot() : FrameSlot(false) {}
    explicit FrameSlot(bool keep_planes) : cell_(std::make_shared<Cell>()) {
        cell_->keep_planes = keep_planes;
    }

    // Whether the decoder should store planar pictures here.
    bool keeps_planes() const { return cell_->keep_planes; }

    // Replaces the picture; the previous one is freed inside the lock.
    void store(RgbaFrame frame) { (void)exchange(std::move(frame)); }

    // Replaces the picture and hands the previous one back (empty if there was none), so a writer
    // can reuse its buffer for the next picture instead of allocating one per picture.
    RgbaFrame exchange(RgbaFrame frame) {
        std::lock_guard lk(cell_->mu);
        Cell& c = *cell_;
        ++c.changes; // not compared: its readers follow every picture
        RgbaFrame old = c.frame && !c.planes ? std::move(*c.frame) : RgbaFrame{};
        c.frame = std::move(frame);
        c.planes.reset();
        return old;
    }

    // The same for a planar picture; the planar picture handed back is empty when the slot held none.
    // Comparing costs less than a thousandth of what converting and scaling the picture again would.
    YuvFrame exchange(YuvFrame planes) {
        std::lock_guard lk(cell_->mu);
        Cell& c = *cell_;
        if (!(c.planes && same(*c.planes, planes))) ++c.changes;
        YuvFrame old = c.planes ? std::move(*c.planes) : YuvFrame{};
        c.planes = std::move(planes);
        c.frame.reset(); // converted again when a reader asks for it
        return old;
    }

    // Runs f(const std::optional<RgbaFrame>&) under the lock; f should copy what it needs and return.
    template <class F> decltype(auto) read(F&& f) const {
        std::lock_guard lk(cell_->mu);
        Cell& c = *cell_;
        if (c.planes && !c.frame) c.frame = codec::i420_to_rgba(view(*c.planes));
        return std::forward<F>(f)(std::as_const(c.frame));
    }

    // Runs f(const RgbaFrame*, const YuvFrame*, std::uint64_t changes) under the lock with the
    // picture in the form it was stored (at most one of the two is set) and the count of content
    // changes so far.
    template <class F> decltype(auto) read_stored(F&& f) const {
        std::lock_guard lk(cell_->mu);
        const Cell& c = *cell_;
        const RgbaFrame* rgba = c.frame && !c.planes ? &*c.frame : nullptr;
        const YuvFrame* yuv = c.planes ? &*c.planes : nullptr;
        return std::forward<F>(f)(rgba, yuv, c.changes);
    }

    // A copy of the picture, if there is one.
    std::optional<RgbaFrame> snapshot() const {
        return read([](const std::optional<RgbaFrame>& f) { return f; });
    }

    static codec::PlanesView view(const YuvFrame& p) {
        return {p.y(), p.u(), p.v(), p.width, p.chroma_width(), p.width, p.height};
    }

private:
    static bool same(const YuvFrame& a, const YuvFrame& b) {
        return a.width == b.width && a.height == b.height && a.data.size() == b.data.size() &&
               std::memcmp(a.data.data(), b.data.data(), a.data.size()) == 0;
    }

    struct Cell {
        std::mutex mu;
        bool keep_planes = false;
        std::uint64_t changes = 0;
        std::optional<YuvFrame> planes;
        // The RGBA picture: as stored, or converted from `planes` for a reader of this form.
        std::optional<RgbaFrame> frame;
    };
    std::shared_ptr<Cell> cell_;
};
