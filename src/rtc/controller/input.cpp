// The controller's input pump: local input events onto the host's "input" channel.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/config.hpp"
#include "rtc/controller/controller.hpp"
#include "util/log.hpp"
#include "util/env.hpp"

namespace rtc {

namespace asio = boost::asio;

namespace {
constexpr auto OPEN_POLL = std::chrono::milliseconds(50);
} // namespace

InputLink input_link(std::shared_ptr<webrtc::DataChannel> channel, Flag closed) {
    InputLink link;
    link.opened = [channel, closed]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto state = util::make_channel<bool>(ex);
        channel->on_open([state] { state->send(true); });
        channel->on_close([state] { state->send(false); });
        // Checked after the handlers are in place, so an opening in between is not missed.
        if (channel->is_open()) state->send(true);
        // A channel may neither open nor close (the stack never reports some ends): the session's
        // close ends the wait then.
        asio::steady_timer timer(ex);
        for (;;) {
            if (auto first = state->try_recv()) co_return *first;
            if (closed->load()) co_return false;
            timer.expires_after(OPEN_POLL);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    };
    link.send = [channel](std::string_view bytes) { return channel->send_binary(bytes).has_value(); };
    return link;
}

InputSenderSlot::~InputSenderSlot() {
    if (tx_) tx_->close();
}

bool InputSenderSlot::deliver(InputLink link) {
    InputReady tx;
    {
        std::lock_guard lk(mu_);
        tx = std::exchange(tx_, nullptr);
    }
    if (!tx) return false;
    bool sent = tx->send(std::move(link));
    tx->close();
    return sent;
}

bool send_ev(const InputLink& link, const input::InputEvent& ev) {
    if (!link.send(input::write_event(ev))) return false;
    INPUT_SENT.fetch_add(1);
    return true;
}

asio::awaitable<void> input_pump(InputReady input_ready, util::ChannelPtr<input::InputEvent> queue) {
    auto link = co_await input_ready->recv();
    // A channel announced before it opened would fail the first send and with it all input.
    if (!link || !co_await link->opened()) {
        queue->close();
        co_return;
    }
    if (util::env_text("QLM_AUTOINPUT")) {
        (void)link->send(input::write_event(input::MouseMove{32767, 32767}));
        rtc_log()->info("sent synthetic test input event");
    }

    std::optional<input::InputEvent> pending_move;
    auto handle = [&](input::InputEvent ev) {
        if (std::holds_alternative<input::MouseMove>(ev)) {
            pending_move = std::move(ev);
            return true;
        }
        if (pending_move) {
            bool ok = send_ev(*link, *pending_move);
            pending_move.reset();
            if (!ok) return false;
        }
        return send_ev(*link, ev);
    };

    for (bool ok = true; ok;) {
        auto ev = co_await queue->recv();
        if (!ev) break;
        ok = handle(std::move(*ev));
        while (ok) {
            auto more = queue->try_recv();
            if (!more) break;
            ok = handle(std::move(*more));
        }
        if (ok && pending_move) {
            ok = send_ev(*link, *pending_move);
            pending_move.reset();
        }
    }
    queue->close();
}

} // namespace rtc
