#pragma once
// Clipboard sync over a session's "clipboard" data channel: every message is the whole clipboard text.
// A text above the stack's message limit goes out in pieces instead: the byte 0xFF (which never starts
// UTF-8), then 0 while more pieces follow or 1 for the last one, then the next bytes of the text. Texts
// within the limit stay one plain message.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/clipboard.hpp"
#include "webrtc/data_channel.hpp"

namespace clipboard {

// The messages that carry `text`, none larger than `limit` (at least 3).
std::vector<std::string> text_messages(std::string_view text, std::size_t limit = webrtc::MAX_MESSAGE_SIZE);

// The longest text a peer's pieces may join into; clipboards hold what people copy, not disk images.
inline constexpr std::size_t MAX_JOINED_TEXT = 64u << 20;

// Joins the messages of one channel, in arrival order, back into texts.
class TextJoiner {
public:
    explicit TextJoiner(std::size_t limit = MAX_JOINED_TEXT) : limit_(limit) {}

    // A whole text when `message` completes one. A plain message drops a text still in pieces; so
    // does a piece with a flag other than 0 or 1, or a last piece without a first, which are dropped
    // themselves. A text that grows past the limit is dropped with one warning, and so is the rest of
    // it, up to its last piece.
    std::optional<std::string> push(std::string message);

private:
    // Gives the memory back too: a dropped text may have been large.
    void drop() {
        std::string().swap(partial_);
        in_pieces_ = false;
        overflowed_ = false;
    }
    std::size_t limit_;
    std::string partial_;
    bool in_pieces_ = false;
    bool overflowed_ = false;
};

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
