#pragma once
// Byte buffers handed out and taken back by size. A picture-sized buffer freed after every frame goes
// back to the kernel, and the next one page-faults in again at many times the cost of the work done on
// it; a pool keeps a few per size instead. Safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace util {

class BufferPool {
public:
    // Keeps at most `max_kept` buffers; the one given back longest ago goes first.
    explicit BufferPool(std::size_t max_kept) : max_kept_(max_kept) {}

    // A buffer of exactly `size` bytes: a kept one of that size with whatever it held, else a new
    // zeroed one.
    std::vector<std::uint8_t> take(std::size_t size) {
        {
            std::lock_guard lk(mu_);
            for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
                if (it->size() != size) continue;
                std::vector<std::uint8_t> buf = std::move(*it);
                kept_.erase(std::next(it).base());
                return buf;
            }
        }
        return std::vector<std::uint8_t>(size);
    }

    // Keeps `buf` for a later take of its size; an empty one is dropped.
    void give(std::vector<std::uint8_t> buf) {
        if (buf.empty() || max_kept_ == 0) return;
        std::vector<std::uint8_t> evicted; // freed outside the lock
        std::lock_guard lk(mu_);
        if (kept_.size() >= max_kept_) {
            evicted = std::move(kept_.front());
            kept_.pop_front();
        }
        kept_.push_back(std::move(buf));
    }

    std::size_t kept() const {
        std::lock_guard lk(mu_);
        return kept_.size();
    }

private:
    const std::size_t max_kept_;
    mutable std::mutex mu_;
    std::deque<std::vector<std::uint8_t>> kept_;
};

// The calling thread's pool of picture buffers: captures, scaled pictures and the encoder thread's
// kept picture come from it and go back to it, so a stream allocates no picture per frame. It ends
// with its thread.
inline BufferPool& thread_picture_pool() {
    // Enough for a capture, its scaled picture and the kept picture of a stream, with one to spare.
    thread_local BufferPool pool(4);
    return pool;
}

} // namespace util
