#include "rtc/clipboard_sync.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "util/log.hpp"

namespace clipboard {

std::shared_ptr<Sync> attach_clipboard(boost::asio::any_io_executor ex,
                                       std::shared_ptr<webrtc::DataChannel> channel, Flag stop, Flag enabled,
                                       std::shared_ptr<TextClipboard> clipboard) {
    auto sync = std::make_shared<Sync>(ex, std::move(clipboard), std::move(stop), std::move(enabled));
    std::weak_ptr<Sync> weak = sync;
    channel->on_message([weak](webrtc::Message m) {
        if (auto s = weak.lock()) s->on_message(std::move(m.data));
    });
    boost::asio::co_spawn(
        ex,
        [sync, channel]() -> boost::asio::awaitable<void> {
            while (auto text = co_await sync->outgoing().recv()) (void)channel->send_binary(*text);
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
