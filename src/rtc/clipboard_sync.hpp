#pragma once
// Clipboard sync over a session's "clipboard" data channel: every message is the whole clipboard text.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/clipboard.hpp"
#include "webrtc/data_channel.hpp"

namespace clipboard {

// The channel side of a sync, for an owner that keeps the poll thread (clipboard::run_clipboard_poll):
// the channel's message handler and the forward task on `ex`.
std::shared_ptr<clipboard::Sync> attach_clipboard(boost::asio::any_io_executor ex,
                                       std::shared_ptr<webrtc::DataChannel> channel, clipboard::Flag stop, clipboard::Flag enabled,
                                       std::shared_ptr<clipboard::TextClipboard> clipboard = clipboard::system_clipboard());

// Both halves with a detached poll thread; returns at once. A poll thread that cannot start leaves
// the session without sync (logged).
void spawn_clipboard(boost::asio::any_io_executor ex, std::shared_ptr<webrtc::DataChannel> channel, clipboard::Flag stop,
                     clipboard::Flag enabled, std::shared_ptr<clipboard::TextClipboard> clipboard = clipboard::system_clipboard());

} // namespace clipboard
