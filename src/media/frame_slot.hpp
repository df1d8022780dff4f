#pragma once
// The newest decoded picture of a controller session. Copies share one slot: the decoder thread stores
// into it, the window that draws it reads from it.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "media/capture.hpp"

class FrameSlot {
public:
    FrameSlot() : cell_(std::make_shared<Cell>()) {}

    // Replaces the picture; the previous one is freed inside the lock.
    void store(RgbaFrame frame) {
        std::lock_guard lk(cell_->mu);
        cell_->frame = std::move(frame);
    }

    // Replaces the picture and hands the previous one back (empty if there was none), so a writer
    // can reuse its buffer for the next picture instead of allocating one per picture.
    RgbaFrame exchange(RgbaFrame frame) {
        std::lock_guard lk(cell_->mu);
        RgbaFrame old = cell_->frame ? std::move(*cell_->frame) : RgbaFrame{};
        cell_->frame = std::move(frame);
        return old;
    }

    // Runs f(const std::optional<RgbaFrame>&) under the lock; f should copy what it needs and return.
    template <class F> decltype(auto) read(F&& f) const {
        std::lock_guard lk(cell_->mu);
        return std::forward<F>(f)(std::as_const(cell_->frame));
    }

    // A copy of the picture, if there is one.
    std::optional<RgbaFrame> snapshot() const {
        std::lock_guard lk(cell_->mu);
        return cell_->frame;
    }

private:
    struct Cell {
        std::mutex mu;
        std::optional<RgbaFrame> frame;
    };
    std::shared_ptr<Cell> cell_;
};
