#pragma once
// Internal to src/webrtc: the body of a data channel and the admission gate its events pass.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "webrtc/data_channel.hpp"
#include "webrtc/impl/gst_ptr.hpp"

namespace webrtc {

// Holds channel events back until the peer's certificate has been checked.
struct Gate {
    enum class State { Pending, Open, Refused };
    std::mutex mu;
    State state = State::Pending;
    std::vector<std::weak_ptr<DataChannel::Impl>> channels;

    void add(const std::shared_ptr<DataChannel::Impl>& ch);
    void open();
    void refuse();
    State current() {
        std::lock_guard lk(mu);
        return state;
    }
};

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
    enum class Kind { Open, Message, Close, BufferedLow };
    struct Event {
        Kind kind;
        Message msg;
    };

    Impl(boost::asio::any_io_executor ex, detail::GRef<GstWebRTCDataChannel> ch, std::shared_ptr<Gate> gate);
    ~Impl();

    // Connects the stack's signals; called once the Impl is owned by a shared_ptr.
    void attach();
    // From any thread: queues the event behind the gate, in order.
    void deliver(Event ev);
    // Hands on what waited at the gate (gate open) or drops it (gate refused).
    void release_pending(bool admit);
    void run(Event ev);
    // Runs an open's or a close's handler, or marks the event unheard while the slot is empty.
    void call_or_keep(const std::function<void()>& slot, bool& unheard);
    // Sets an open's or a close's handler; one set after its event ran is called at once.
    void set_state_handler(std::function<void()>& slot, bool& unheard, std::function<void()> fn);
    void clear_handlers();
    bool stack_open() const;

    boost::asio::strand<boost::asio::any_io_executor> strand;
    detail::GRef<GstWebRTCDataChannel> ch;
    std::shared_ptr<Gate> gate;
    std::string label;
    DataChannelOptions options;

    std::mutex mu; // guards the handlers and the pending queue
    std::function<void()> on_open;
    std::function<void(Message)> on_message;
    std::function<void()> on_close;
    std::function<void()> on_low;
    std::deque<Event> pending;
    // Set when an open or a close ran before its handler was set: a channel we create can open, and
    // even close, on the stack's threads before its creator has set its handlers.
    bool open_unheard = false;
    bool close_unheard = false;

    std::atomic<bool> open_seen{false};
    std::atomic<bool> close_seen{false};
    std::atomic<bool> closed_locally{false};
    // Told (from a stack thread) when the channel has closed; the flag says whether we closed it.
    std::function<void(bool)> closed_hook;
    std::vector<unsigned long> signal_ids;
};

} // namespace webrtc
