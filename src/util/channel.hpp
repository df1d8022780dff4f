#pragma once
// Unbounded multi-producer channel: senders never block (OS threads and coroutines alike), receivers
// either await on the run time or block on an OS thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

namespace detail {

// Boost's channels, when their run time ends, drop the receivers that wait but not the note that
// someone waits: a send after that hands a value to a receiver that is no more. Threads the run
// time does not own (a session's encoder) can still send then, until their owner goes. So every
// ring passes its run time's gate, which shuts, after any ring in flight, before the channels drop
// their receivers: the gate is a service of the run time made after its channels' own, and a run
// time's services end newest first.
struct RingState {
    std::shared_mutex mu;
    bool shut = false;
};

class RingGate : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit RingGate(boost::asio::execution_context& ctx)
        : service(ctx), state_(std::make_shared<RingState>()) {}
    std::shared_ptr<RingState> state() const { return state_; }

private:
    void shutdown() override {
        std::unique_lock lk(state_->mu);
        state_->shut = true;
    }
    std::shared_ptr<RingState> state_;
};

} // namespace detail

// One wake-up shared by several channels, so a loop can wait for "any of them has something" and then
// poll each with try_recv. A ring while nobody waits is kept (one is enough), so none is lost between
// the poll and the wait. Each channel wakes its own receivers with one too.
class Doorbell {
public:
    // The gate is asked for after the bell, so that it is made after the channels' service.
    explicit Doorbell(boost::asio::any_io_executor ex)
        : bell_(std::move(ex), 1),
          gate_(boost::asio::use_service<detail::RingGate>(
                    boost::asio::query(bell_.get_executor(), boost::asio::execution::context))
                    .state()) {}
    void ring() {
        std::shared_lock lk(gate_->mu);
        if (!gate_->shut) bell_.try_send(boost::system::error_code{});
    }
    auto wait() { return bell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)); }
    // Every wait from now on ends at once.
    void close() { bell_.close(); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
    std::shared_ptr<detail::RingState> gate_;
};

template <class T> class Channel {
public:
    explicit Channel(boost::asio::any_io_executor ex) : bell_(std::move(ex)) {}

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues the value; false once the channel is closed (the value is dropped).
    bool send(T value) {
        std::shared_ptr<Doorbell> door;
        {
            std::lock_guard lk(mu_);
            if (closed_) return false;
            queue_.push_back(std::move(value));
            door = door_;
        }
        cv_.notify_one();
        ring();
        if (door) door->ring();
        return true;
    }

    // The next value, or nullopt once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (!queue_.empty()) {
                    T v = std::move(queue_.front());
                    queue_.pop_front();
                    // Another receiver may be waiting for what is left.
                    if (!queue_.empty()) ring();
                    co_return std::optional<T>(std::move(v));
                }
                if (closed_) co_return std::nullopt;
            }
            co_await bell_.wait();
        }
    }

    // For OS threads: waits at most `timeout`; nullopt on time-out or when closed and drained.
    template <class Rep, class Period>
    std::optional<T> recv_blocking(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

    std::optional<T> try_recv() {
        std::lock_guard lk(mu_);
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

    // Pending values stay readable; further sends are refused.
    void close() {
        std::shared_ptr<Doorbell> door;
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            closed_ = true;
            door = door_;
        }
        cv_.notify_all();
        bell_.close();
        if (door) door->ring();
    }

    // Every later send and the close also ring `door`.
    void watch(std::shared_ptr<Doorbell> door) {
        std::lock_guard lk(mu_);
        door_ = std::move(door);
    }

    bool is_closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lk(mu_);
        return queue_.size();
    }

private:
    void ring() { bell_.ring(); }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool closed_ = false;
    std::shared_ptr<Doorbell> door_;
    Doorbell bell_;
};

template <class T> using ChannelPtr = std::shared_ptr<Channel<T>>;

template <class T> ChannelPtr<T> make_channel(boost::asio::any_io_executor ex) {
    return std::make_shared<Channel<T>>(std::move(ex));
}

// A sending end that closes the channel when its last copy goes, for channels whose receiver must learn
// that every sender is gone.
template <class T> class Sender {
public:
    Sender() = default;
    explicit Sender(ChannelPtr<T> ch) : end_(std::make_shared<End>(std::move(ch))) {}
    // False once the channel is closed or this sender is empty.
    bool send(T value) const { return end_ && end_->ch->send(std::move(value)); }
    explicit operator bool() const { return static_cast<bool>(end_); }

private:
    struct End {
        explicit End(ChannelPtr<T> c) : ch(std::move(c)) {}
        ~End() {
            if (ch) ch->close();
        }
        End(const End&) = delete;
        End& operator=(const End&) = delete;
        ChannelPtr<T> ch;
    };
    std::shared_ptr<End> end_;
};

} // namespace util
