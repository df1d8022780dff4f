#include "rtc/clipboard_sync.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"

namespace clipboard {

namespace asio = boost::asio;

namespace {

constexpr char PIECE = '\xff';
constexpr char MORE = 0, LAST = 1;

// A large text is queued in the stack all at once otherwise; the file sender keeps the same marks.
constexpr std::uint64_t HIGH_MARK = 4 * 1024 * 1024;
constexpr auto DRAIN_POLL = std::chrono::milliseconds(10);
constexpr auto STALL_LIMIT = std::chrono::seconds(30);

// False when a piece was refused, the session closed, or the stack drained nothing for too long.
asio::awaitable<bool> send_text(webrtc::DataChannel& channel, const std::string& text, const Flag& stop) {
    auto messages = text_messages(text);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (const auto& m : messages) {
        const auto since = std::chrono::steady_clock::now();
        while (messages.size() > 1 && channel.buffered_amount() > HIGH_MARK) {
            if (stop->load() || std::chrono::steady_clock::now() - since > STALL_LIMIT) co_return false;
            timer.expires_after(DRAIN_POLL);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!channel.send_binary(m)) co_return false;
    }
    co_return true;
}

} // namespace

std::vector<std::string> text_messages(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return {std::string(text)};
    const std::size_t chunk = std::max<std::size_t>(limit, 3) - 2;
    std::vector<std::string> out;
    out.reserve(text.size() / chunk + 1);
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        const std::size_t n = std::min(chunk, text.size() - at);
        std::string m;
        m.reserve(n + 2);
        m += PIECE;
        m += at + n < text.size() ? MORE : LAST;
        m.append(text.substr(at, n));
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<std::string> TextJoiner::push(std::string message) {
    if (message.empty() || message[0] != PIECE) {
        drop();
        return message;
    }
    // A text in pieces has two at least: a last piece without a first would be the tail of a text.
    const bool more = message.size() >= 2 && message[1] == MORE;
    const bool last = message.size() >= 2 && message[1] == LAST && in_pieces_;
    if (!more && !last) {
        drop();
        return std::nullopt;
    }
    if (overflowed_) {
        if (last) drop();
        return std::nullopt;
    }
    if (partial_.size() + (message.size() - 2) > limit_) {
        util::logger("quillmaren::clipboard")
            ->warn("clipboard text over {} MiB dropped: the peer sent more than a clipboard holds",
                   limit_ >> 20);
        drop();
        // The rest of this text is dropped as it comes; its last piece ends that.
        overflowed_ = more;
        in_pieces_ = more;
        return std::nullopt;
    }
    partial_.append(message, 2);
    in_pieces_ = true;
    if (more) return std::nullopt;
    in_pieces_ = false;
    return std::exchange(partial_, {});
}

std::shared_ptr<Sync> attach_clipboard(boost::asio::any_io_executor ex,
                                       std::shared_ptr<webrtc::DataChannel> channel, Flag stop, Flag enabled,
                                       std::shared_ptr<TextClipboard> clipboard) {
    auto sync = std::make_shared<Sync>(ex, std::move(clipboard), stop, std::move(enabled));
    std::weak_ptr<Sync> weak = sync;
    // Messages of one channel arrive one at a time, in order: the joiner needs no lock.
    channel->on_message([weak, joiner = std::make_shared<TextJoiner>()](webrtc::Message m) {
        auto text = joiner->push(std::move(m.data));
        if (!text) return;
        if (auto s = weak.lock()) s->on_message(std::move(*text));
    });
    boost::asio::co_spawn(
        ex,
        [sync, channel, stop]() -> boost::asio::awaitable<void> {
            while (auto text = co_await sync->outgoing().recv()) sync->sent(co_await send_text(*channel, *text, stop));
        },
        boost::asio::detached);
    return sync;
}

void spawn_clipboard(boost::asio::any_io_executor ex, std::shared_ptr<webrtc::DataChannel> channel, Flag stop,
                     Flag enabled, std::shared_ptr<TextClipboard> clipboard) {
    auto sync = attach_clipboard(std::move(ex), std::move(channel), std::move(stop), std::move(enabled),
                                 std::move(clipboard));
    try {
        std::thread([sync] { run_clipboard_poll(sync, {}); }).detach();
    } catch (const std::system_error& e) {
        util::logger("quillmaren::clipboard")->warn("clipboard sync not started: {}", e.what());
        sync->finish();
    }
}

} // namespace clipboard
